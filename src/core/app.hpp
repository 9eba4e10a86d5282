#pragma once
// What the window shell (or the command-line twin) and the command surface offer each other.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/errors.hpp"
#include "core/records.hpp"

namespace vesk {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The per-user local application-data folder.
  virtual Result<std::filesystem::path> app_data_folder() = 0;
  // Shows the native folder picker with no starting folder and no owner window and waits
  // for the user; nullopt when the picker was cancelled. Called from a worker thread.
  virtual Result<std::optional<std::filesystem::path>> pick_folder(const std::string& title) = 0;
  // Asks the application to end with this exit code; the caller has released everything.
  virtual void exit_application(int code) = 0;
};

// How a call ended, as the page sees it.
struct CommandAnswer {
  enum class Kind { resolved, rejected, none } kind = Kind::none;
  // resolved: the answer JSON; rejected: the LocalizedText JSON; none: the process is
  // ending after a hand-over to a newer launcher and no answer is sent.
  std::string json;
};

// Turns the page's channel value (the "channel" member of the arguments) into a channel;
// nullptr when the value is not a channel.
using ChannelResolver = std::function<std::shared_ptr<ProgressChannel>(const nlohmann::json&)>;

}  // namespace vesk
