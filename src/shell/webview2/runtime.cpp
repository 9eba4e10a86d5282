/*
 * Reads the registry for installed web view runtimes, loads the browser library of one of them and
 * calls its exported entry point directly. installed_runtimes turns each usable registration into
 * a version and a list of candidate DLL paths; create_environment walks those lists in order and
 * stops at the first library that accepts the call. Failures along the way are gathered as text
 * through describe_hresult, so that the final error names each library that was found but did not
 * start. Nothing is cached: each call reads the registry again.
 */
#include "shell/webview2/runtime.hpp"

#include <cstdio>

#include <shlobj.h>

#include "shell/webview2/text.hpp"

namespace vesk::webview2 {

namespace fs = std::filesystem;

namespace {

const LocalizedText runtime_missing_text{
    "The Microsoft Edge WebView2 Runtime is not installed. Install it from Microsoft and "
    "start the launcher again.",
    "Среда Microsoft Edge WebView2 Runtime не установлена. Установите её с сайта Microsoft "
    "и запустите лаунчер снова."};

// Gives an empty string when the key or value is absent, is not a REG_SZ, or does not fit in 1024
// wide characters with its terminator. RegGetValueW terminates what it returns, so the buffer
// converts directly.
std::wstring read_string(HKEY root, const std::wstring& key, const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  // 32-bit registry view for the machine key under WOW6432Node is spelled out in the path.
  LSTATUS status = RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size);
  if (status != ERROR_SUCCESS) return {};
  return buffer;
}

fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  fs::path result;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) result = path;
  // Freed on failure too: the shell API asks for that, and CoTaskMemFree accepts null.
  CoTaskMemFree(path);
  return result;
}

}  // namespace

fs::path runtime_library(const fs::path& application_folder, const std::wstring& version) {
  return application_folder / version / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

std::vector<RuntimeInstall> installed_runtimes() {
  struct Registration {
    HKEY root;
    std::wstring key;
    fs::path default_folder;  // where that kind of install puts the runtime
  };
  const std::wstring clients = std::wstring(L"Microsoft\\EdgeUpdate\\Clients\\") +
                               RUNTIME_CLIENT_GUID;
  const fs::path machine = known_folder(FOLDERID_ProgramFilesX86);
  const fs::path user = known_folder(FOLDERID_LocalAppData);
  const Registration registrations[] = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + clients,
       machine / L"Microsoft" / L"EdgeWebView" / L"Application"},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + clients,
       machine / L"Microsoft" / L"EdgeWebView" / L"Application"},
      {HKEY_CURRENT_USER, L"Software\\" + clients,
       user / L"Microsoft" / L"EdgeWebView" / L"Application"},
  };
  std::vector<RuntimeInstall> installs;
  for (const Registration& registration : registrations) {
    std::wstring version = read_string(registration.root, registration.key, L"pv");
    // The documented sign of an install: a version that is neither empty nor 0.0.0.0.
    if (version.empty() || version == L"0.0.0.0") continue;
    RuntimeInstall install{version, {}};
    std::wstring location = read_string(registration.root, registration.key, L"location");
    // The registered location goes before the default folder because create_environment tries the
    // libraries in list order. Both may name the same file, which is then tried twice if it fails.
    if (!location.empty()) install.libraries.push_back(runtime_library(location, version));
    if (!registration.default_folder.empty())
      install.libraries.push_back(runtime_library(registration.default_folder, version));
    installs.push_back(std::move(install));
  }
  return installs;
}

// E_ACCESSDENIED on an English system becomes "Access is denied (0x80070005)": the trailing full
// stop and line break are cut so that the code can follow. A code without system text becomes
// "error 0x...".
std::string describe_hresult(HRESULT result) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length ? std::wstring(text, length) : std::wstring();
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return message.empty() ? std::string("error ") + code : narrow(message) + " (" + code + ")";
}

Status create_environment(const fs::path& user_data_folder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  std::vector<RuntimeInstall> installs = installed_runtimes();
  if (installs.empty()) return fail(runtime_missing_text);
  // Stays empty when no candidate file exists on disk. Registrations left without their files are
  // therefore reported as a runtime that is not installed, not as one that failed to start.
  std::string tried;
  for (const RuntimeInstall& install : installs) {
    for (const fs::path& library : install.libraries) {
      if (GetFileAttributesW(library.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
      // The runtime's own folder first on the search path of what it loads in turn.
      HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (!module) {
        tried += "; " + narrow(library.wstring()) + ": " +
                 describe_hresult(HRESULT_FROM_WIN32(GetLastError()));
        continue;
      }
      auto create = reinterpret_cast<CreateEnvironmentInternal>(
          reinterpret_cast<void*>(GetProcAddress(module, CREATE_ENVIRONMENT_ENTRY)));
      if (!create) {
        tried += "; " + narrow(library.wstring()) + ": no environment entry point";
        FreeLibrary(module);
        continue;
      }
      // The installed runtime (type 0), no options of ours: the launcher names no browser
      // folder and no private copy of the runtime.
      HRESULT result = create(TRUE, 0, user_data_folder.c_str(), nullptr, handler);
      // Unloading it now would pull the code out from under the environment, which is still being
      // created.
      if (SUCCEEDED(result)) return {};  // the library stays loaded for the process
      tried += "; " + narrow(library.wstring()) + ": " + describe_hresult(result);
      FreeLibrary(module);
    }
  }
  if (tried.empty()) return fail(runtime_missing_text);
  return fail(LauncherError::bare("The Microsoft Edge WebView2 Runtime could not be started" +
                                  tried));
}

}  // namespace vesk::webview2
