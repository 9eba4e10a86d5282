#pragma once
// What the shell backends share around the application handle: the folder picker's calls,
// which wait on a worker until the window thread answers them or the window has gone, and
// the application data folder.

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/app.hpp"
#include "core/errors.hpp"

namespace vesk::shell {

using PickResult = Result<std::optional<std::filesystem::path>>;

extern const LocalizedText WINDOW_CLOSED_TEXT;

// One waiting call of the picker; the first answer counts.
class PickerWait {
 public:
  void answer(PickResult result);

 private:
  friend class PickerWaits;
  std::promise<PickResult> promise_;
  std::atomic<bool> answered_{false};
};

class PickerWaits {
 public:
  // From a worker: post hands the wait to the window thread (false when the window is gone)
  // and the answer comes back once the window thread gives it.
  PickResult wait(const std::function<bool(std::shared_ptr<PickerWait>)>& post);
  // The window has ended: every open wait is answered so, and every later one at once.
  void close();

 private:
  std::mutex mutex_;
  bool open_ = true;
  std::vector<std::shared_ptr<PickerWait>> waits_;
};

// The application handle's part that is the same on every backend.
class ShellApp : public AppHandle {
 public:
  explicit ShellApp(std::function<Result<std::filesystem::path>()> app_data_folder)
      : app_data_folder_(std::move(app_data_folder)) {}
  Result<std::filesystem::path> app_data_folder() override;

 private:
  std::function<Result<std::filesystem::path>()> app_data_folder_;
};

}  // namespace vesk::shell
