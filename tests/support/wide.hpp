/*
 * Converts each way in two calls: the first, given no buffer, returns the length, and the second
 * fills a string of that length.
 */
#pragma once
// UTF-8 and UTF-16 for the Win32 calls of the test support.
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

namespace vesk::test {

inline std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  // The explicit size lets the view lack a terminator, and n counts none: the two bytes of "é"
  // give 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

inline std::string narrow(std::wstring_view text) {
  // The call rejects a length of zero.
  if (text.empty()) return {};
  // CP_UTF8 requires the last two arguments to be null.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace vesk::test

#endif
