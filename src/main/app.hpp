#pragma once
// What the window shell (or the command-line twin) offers the command bodies.

#include <filesystem>
#include <optional>
#include <string>

#include "main/errors.hpp"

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

// The platform's local application-data folder joined with APP_IDENTIFIER: what both entry
// points answer for app_data_folder, and where start-up looks for a newer launcher.
Result<std::filesystem::path> application_data_folder();

}  // namespace vesk
