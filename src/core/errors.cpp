/*
 * Builds errors in three forms, with operating-system failures as bare ones that also carry a
 * code, and turns any of them into text in two languages. An error with its own text is shown as
 * that text; a bare one gets a generic prefix around its message.
 */
#include "core/errors.hpp"

namespace vesk {

LauncherError LauncherError::described(LocalizedText text) {
  LauncherError e;
  e.kind_ = Kind::described;
  // Copied before text is moved from in the next line.
  e.message_ = text.en;
  e.text_ = std::move(text);
  return e;
}

LauncherError LauncherError::explained(LocalizedText text, LauncherError cause) {
  LauncherError e;
  e.kind_ = Kind::explained;
  e.message_ = text.en;
  e.text_ = std::move(text);
  // Shared and constant, so copies of an error refer to the same cause.
  e.cause_ = std::make_shared<const LauncherError>(std::move(cause));
  return e;
}

LauncherError LauncherError::bare(std::string message) {
  LauncherError e;
  e.kind_ = Kind::bare;
  e.message_ = std::move(message);
  return e;
}

LauncherError LauncherError::os(int code, std::string_view description) {
  LauncherError e = bare(std::string(description) + " (os error " + std::to_string(code) + ")");
  e.os_code_ = code;
  return e;
}

LauncherError LauncherError::os(const std::error_code& code) {
  // Only these two categories hold operating-system codes; the numbers of others would mislead as
  // an os error.
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return os(code.value(), code.message());
  return bare(code.message());
}

LocalizedText localize_error(const LauncherError& error) {
  if (error.text()) return *error.text();
  return {"Launcher error: " + error.message(), "Ошибка лаунчера: " + error.message()};
}

}  // namespace vesk
