/*
 * Both conversions ask the system for the output length, allocate exactly that, then convert.
 * Lengths are passed explicitly, so no terminator is counted.
 */
#pragma once
// UTF-8 and the system's UTF-16, both ways.

#include <string>
#include <string_view>

#include <windows.h>

namespace vesk::webview2 {

inline std::wstring wide(std::string_view text) {
  // With a length of 0 the system call fails, so empty input returns early.
  if (text.empty()) return {};
  // "é" is two UTF-8 bytes and gives a size of 1.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                 nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                 nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// Takes a string the runtime allocated with CoTaskMemAlloc.
inline std::string take_co_string(LPWSTR text) {
  std::string out = text ? narrow(text) : std::string();
  // Frees the caller's string; null is accepted.
  CoTaskMemFree(text);
  return out;
}

}  // namespace vesk::webview2
