#pragma once
// What the Win32 implementations share: UTF-16 at the system calls, UTF-8 everywhere else.

#include <windows.h>

#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace vesk::platform::win {

// ERROR_STOPPED_ON_SYMLINK, which the mingw headers do not name: an open refused a link.
inline constexpr DWORD LINK_REFUSED = 681;

std::wstring wide_of(std::string_view utf8);
std::string utf8_of_wide(std::wstring_view wide);

// The calling thread's last Win32 error as a launcher error.
LauncherError last_error();

// Closes a handle when dropped.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace vesk::platform::win
