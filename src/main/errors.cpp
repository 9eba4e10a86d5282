/*
 * Builds each kind of LauncherError and turns it into text for the user. An English message is set
 * in every factory, while only described and explained carry a translation; localize_error returns
 * that translation or wraps the plain message in a prefix for both languages.
 */
#include "main/errors.hpp"

#include <cstring>

namespace vesk {

LauncherError LauncherError::described(LocalizedText text) {
  LauncherError e;
  e.kind_ = Kind::described;
  // Copied before text is moved from; the other order could leave the message empty.
  e.message_ = text.en;
  e.text_ = std::move(text);
  return e;
}

LauncherError LauncherError::explained(LocalizedText text, LauncherError cause) {
  LauncherError e;
  e.kind_ = Kind::explained;
  e.message_ = text.en;
  e.text_ = std::move(text);
  e.cause_ = std::make_shared<const LauncherError>(std::move(cause));
  return e;
}

LauncherError LauncherError::bare(std::string message) {
  LauncherError e;
  e.kind_ = Kind::bare;
  e.message_ = std::move(message);
  return e;
}

LauncherError LauncherError::os(int code) {
  LauncherError e = bare(os_error_message(code));
  e.os_code_ = code;
  return e;
}

LauncherError LauncherError::os(const std::error_code& code) {
  // Numbers from other categories are not system codes, so only their message is kept.
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return os(code.value());
  return bare(code.message());
}

// Code 2 gives "No such file or directory (os error 2)".
std::string os_error_message(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may not live in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

LocalizedText localize_error(const LauncherError& error) {
  if (error.text()) return *error.text();
  return {"Launcher error: " + error.message(), "Ошибка лаунчера: " + error.message()};
}

}  // namespace vesk
