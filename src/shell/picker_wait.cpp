/*
 * Blocks a worker on a promise until the window thread answers its folder picker or the window
 * closes, and keeps a list of the open calls so that closing can release them.
 */
#include "shell/picker_wait.hpp"

namespace vesk::shell {

const LocalizedText WINDOW_CLOSED_TEXT{"The launcher window is closed.",
                                       "Окно лаунчера закрыто."};

void PickerWait::answer(PickResult result) {
  if (!answered_.exchange(true)) promise_.set_value(std::move(result));
}

PickResult PickerWaits::wait(const std::function<bool(std::shared_ptr<PickerWait>)>& post) {
  auto wait = std::make_shared<PickerWait>();
  auto answer = wait->promise_.get_future();
  {
    std::lock_guard lock(mutex_);
    if (!open_) return fail(WINDOW_CLOSED_TEXT);
    // Listed under the lock that guards the check, so close() either finds this wait or has
    // already made it fail.
    waits_.push_back(wait);
  }
  if (!post(wait)) wait->answer(fail(WINDOW_CLOSED_TEXT));
  PickResult result = answer.get();
  std::lock_guard lock(mutex_);
  std::erase(waits_, wait);
  return result;
}

void PickerWaits::close() {
  std::vector<std::shared_ptr<PickerWait>> waits;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    // Copied so that the answers are given without the lock, which the woken wait() takes again to
    // remove its entry.
    waits = waits_;
  }
  for (auto& wait : waits) wait->answer(fail(WINDOW_CLOSED_TEXT));
}

Result<std::filesystem::path> ShellApp::app_data_folder() {
  if (!app_data_folder_) return fail(LauncherError::bare("no application data folder"));
  return app_data_folder_();
}

}  // namespace vesk::shell
