/*
 * Turns Windows error codes into LauncherError values with readable text, and converts strings
 * between UTF-8 and UTF-16. Other code asks the predicates at the end what an error means, so it
 * need not know the system's codes.
 */
#include "platform/errors.hpp"
#include "platform/windows/win.hpp"

#include <cwchar>

namespace vesk::platform {

namespace win {

std::wstring wide_of(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures and the second fills the string. Empty input has returned
  // already, because the API treats a length of 0 as an error.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8_of_wide(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// Call it straight after the failed call, as another API call may replace the thread's code.
LauncherError last_error() { return os_error(static_cast<int>(::GetLastError())); }

}  // namespace win

namespace {

// The system's text for a code, as Windows prints it: its own sentence, line break removed.
std::string description(int code) {
  // The system allocates the text, and inserts such as %1 stay as they are because no arguments
  // are passed.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  // The network library's codes live in its own message table.
  if (code >= 12000 && code < 13000) {
    // Finds the library only if it is already loaded and takes no reference; otherwise just the
    // system's table is searched.
    module = ::GetModuleHandleW(L"winhttp.dll");
    if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(flags, module, static_cast<DWORD>(code), 0,
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring_view view(text ? text : L"", text ? n : 0);
  while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' '))
    view.remove_suffix(1);
  std::string out = win::utf8_of_wide(view);
  // Freed only now, since view pointed into this buffer until out was copied from it.
  if (text) ::LocalFree(text);
  // Reached when no message was found: text stays null and the view empty.
  if (out.empty()) out = "Unknown error";
  return out;
}

}  // namespace

LauncherError os_error(int code) { return LauncherError::os(code, description(code)); }

bool is_already_exists(const LauncherError& error) {
  // Windows reports a taken name either way: CreateFileW with CREATE_NEW gives the first code,
  // CreateDirectoryW the second.
  return error.os_code() == ERROR_FILE_EXISTS || error.os_code() == ERROR_ALREADY_EXISTS;
}

bool is_link_refused(const LauncherError& error) {
  return error.os_code() == win::LINK_REFUSED;
}

bool is_not_found(const LauncherError& error) {
  return error.os_code() == ERROR_FILE_NOT_FOUND || error.os_code() == ERROR_PATH_NOT_FOUND;
}

}  // namespace vesk::platform
