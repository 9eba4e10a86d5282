#include "platform/errors.hpp"

#include <cstring>

namespace vesk::platform {

namespace {
std::string description(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may not live in the buffer.
  return strerror_r(code, buffer, sizeof buffer);
}
}  // namespace

std::string os_error_message(int code) {
  return description(code) + " (os error " + std::to_string(code) + ")";
}

LauncherError os_error(int code) { return LauncherError::os(code, description(code)); }

}  // namespace vesk::platform
