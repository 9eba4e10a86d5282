#pragma once
// Operating-system error codes become text here, and nowhere else.

#include <string>

#include "core/errors.hpp"

namespace vesk::platform {

// A bare error: the system's description of an OS error code followed by " (os error N)".
LauncherError os_error(int code);

// Whether error says that a name to be created exists already.
bool is_already_exists(const LauncherError& error);
// Whether error says that an open refused a link at the last component.
bool is_link_refused(const LauncherError& error);
// Whether error says that a path, or a folder on the way to it, does not exist.
bool is_not_found(const LauncherError& error);

}  // namespace vesk::platform
