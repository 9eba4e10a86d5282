#pragma once
// Finding the web view runtime installed on the system and starting its environment, without
// the runtime's own loader library.

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "shell/webview2/webview2_abi.hpp"

namespace vesk::webview2 {

// Where a registration says the runtime is: its version ("pv") and the libraries to try.
struct RuntimeInstall {
  std::wstring version;
  std::vector<std::filesystem::path> libraries;  // embedded-browser DLLs, best first
};

// The registrations of the runtime, per machine first, then per user (a per-user install
// writes only the user's key). Empty when none is installed.
std::vector<RuntimeInstall> installed_runtimes();

// The runtime's embedded-browser library below one install folder of a version.
std::filesystem::path runtime_library(const std::filesystem::path& application_folder,
                                      const std::wstring& version);

// Starts creating the environment with the page's data in user_data_folder; the handler is
// called later from the window thread's message loop. Fails with the shell's own words when
// no runtime is installed or none of them can be started.
Status create_environment(const std::filesystem::path& user_data_folder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The description of a failed HRESULT: the system's text where it has one, and the code.
std::string describe_hresult(HRESULT result);

}  // namespace vesk::webview2
