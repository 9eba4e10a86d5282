#pragma once
// The launcher's one error type and the bilingual text that every failure becomes.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk {

struct LocalizedText {
  std::string en;
  std::string ru;
  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

class [[nodiscard]] LauncherError {
 public:
  enum class Kind { described, explained, bare };

  // A condition the launcher detected itself.
  static LauncherError described(LocalizedText text);
  // A lower-level failure wrapped with the text the user sees; the cause stays inside.
  static LauncherError explained(LocalizedText text, LauncherError cause);
  // A lower-level failure passed on with its own one-line message.
  static LauncherError bare(std::string message);
  // An operating-system failure: "<system description> (os error N)". The platform layer
  // supplies the description of its own codes.
  static LauncherError os(int code, std::string_view description);
  static LauncherError os(const std::error_code& code);

  Kind kind() const { return kind_; }
  const std::optional<LocalizedText>& text() const { return text_; }
  // The cause's own message (bare), or the English text (described, explained).
  const std::string& message() const { return message_; }
  const LauncherError* cause() const { return cause_.get(); }
  // The OS error code of a bare OS failure, else 0.
  int os_code() const { return os_code_; }

 private:
  Kind kind_ = Kind::bare;
  std::optional<LocalizedText> text_;
  std::string message_;
  std::shared_ptr<const LauncherError> cause_;
  int os_code_ = 0;
};

// A value or the error that prevented it. Dropping one unread is a compile warning: every
// failure is either handled, passed on, or dropped with a (void) and a reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, LauncherError> {
 public:
  using std::expected<T, LauncherError>::expected;
};
using Status = Result<void>;

inline std::unexpected<LauncherError> fail(LauncherError error) {
  return std::unexpected<LauncherError>(std::move(error));
}
inline std::unexpected<LauncherError> fail(const LocalizedText& text) {
  return std::unexpected<LauncherError>(LauncherError::described(text));
}

// What the page shows for an error; never fails.
LocalizedText localize_error(const LauncherError& error);

}  // namespace vesk
