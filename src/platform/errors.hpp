#pragma once
// Operating-system error codes become text here, and nowhere else.

#include <string>

#include "core/errors.hpp"

namespace vesk::platform {

// The system's description of an OS error code followed by " (os error N)".
std::string os_error_message(int code);
// A bare error carrying that message and the code.
LauncherError os_error(int code);

}  // namespace vesk::platform
