#include "platform/errors.hpp"

#include <cerrno>
#include <cstring>

namespace vesk::platform {

namespace {
std::string description(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may not live in the buffer.
  return strerror_r(code, buffer, sizeof buffer);
}
}  // namespace

LauncherError os_error(int code) { return LauncherError::os(code, description(code)); }

// std::filesystem reports the same codes, so its errors answer here too.
bool is_already_exists(const LauncherError& error) { return error.os_code() == EEXIST; }

bool is_link_refused(const LauncherError& error) { return error.os_code() == ELOOP; }

bool is_not_found(const LauncherError& error) {
  return error.os_code() == ENOENT || error.os_code() == ENOTDIR;
}

}  // namespace vesk::platform
