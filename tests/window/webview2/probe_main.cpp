// vesk-shell-probe on Windows: the web view runtime shell around the test pages, with the
// test pages' own commands (probe_calls.hpp). The runtime it finds is the tests' stand-in.
//
//   vesk-shell-probe checks [PORT]   the test page
//   vesk-shell-probe [launcher]      the launcher's own page files (so that it can stand in
//                                    for the launcher where that cannot be built yet)
//
// Standard output: the events of probe_calls.hpp, then "exit <status>". A shell that cannot
// be built: "Could not start: <description>" on standard error and status 101.

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "probe_calls.hpp"
#include "shell/shell.hpp"

namespace vesk::shell {
const PageTable& test_pages();
}  // namespace vesk::shell

namespace {

vesk::Result<std::filesystem::path> local_app_data() {
  PWSTR path = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
  std::filesystem::path folder = SUCCEEDED(result) ? std::filesystem::path(path) : std::filesystem::path();
  CoTaskMemFree(path);
  if (folder.empty()) return vesk::fail(vesk::LauncherError::bare("no LocalAppData folder"));
  return folder / "game.orvelvesk.launcher";
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "launcher";
  int port = argc > 2 ? std::atoi(argv[2]) : 0;
  const vesk::shell::PageTable* pages = nullptr;
  if (mode == "checks") pages = &vesk::shell::test_pages();
  else if (mode == "launcher") pages = &vesk::shell::launcher_pages();
  if (!pages) {
    std::fputs("usage: vesk-shell-probe checks [PORT] | launcher\n", stderr);
    return 2;
  }
  auto context = vesk::shell::prepare_context(*pages);
  context.app_data_folder = local_app_data;
  auto shell = vesk::shell::Shell::build(std::move(context));
  if (!shell) {
    std::fprintf(stderr, "Could not start: %s\n", shell.error().message().c_str());
    std::fflush(stderr);
    return 101;
  }
  vesk::test::TestPageCalls calls(**shell, port);
  (*shell)->set_call_handler([&calls](std::string_view command, const nlohmann::json& args,
                                      std::function<void(vesk::CommandAnswer)> done) {
    std::string name(command);
    vesk::test::print_event("call", name, args.dump());
    return calls.call(name, args, done);
  });
  calls.forward_standard_input();
  int status = (*shell)->run();
  vesk::test::print_event("exit", std::to_string(status));
  std::fflush(stdout);
  std::_Exit(status);
}
