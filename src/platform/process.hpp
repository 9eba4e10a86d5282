#pragma once
// Starting processes. A started process inherits the standard streams and no other handle:
// the game must never hold the game lock or a download's file.

#include <cstdint>
#include <filesystem>

#include "core/errors.hpp"

namespace vesk::platform {

// Starts executable with no arguments in working_folder, inheriting the environment and
// the standard streams, and waits for it. The 32-bit exit code; on POSIX a process killed
// by a signal reports 128 + the signal number.
Result<std::uint32_t> run_and_wait(const std::filesystem::path& executable,
                                   const std::filesystem::path& working_folder);

// Starts executable with no arguments in its own folder and does not wait for it.
Status start_detached(const std::filesystem::path& executable);

}  // namespace vesk::platform
