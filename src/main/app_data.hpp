#pragma once
// Where the launcher keeps its own state.

#include <filesystem>

#include "core/errors.hpp"

namespace vesk {

// The platform's local application-data folder joined with APP_IDENTIFIER: what both entry
// points answer for app_data_folder, and where start-up looks for a newer launcher.
Result<std::filesystem::path> application_data_folder();

}  // namespace vesk
