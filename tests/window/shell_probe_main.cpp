// vesk-shell-probe: the real shell around page files made for the window tests, built
// without a release key (so the launcher's command surface never reaches a server).
//
//   vesk-shell-probe checks [PORT]   test page: policy, bridge, navigation, storage, picker
//   vesk-shell-probe blank           an empty page that reports once it has painted
//   vesk-shell-probe launcher        the launcher's page and command surface, plus probe.js
//   vesk-shell-probe bench           the launcher's page; ends at its first synchronize
//
// Standard output, one line per event: "call <command> <args JSON>" for each call of the
// page, "report <name> <JSON>" for the test pages' reports, "answer <kind> <JSON>" for the
// command surface's answers, "exit <status>" when the event loop has ended. Each line of
// standard input is a JSON message sent to the page on its control channel.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "main/app_data.hpp"
#include "main/commands.hpp"
#include "shell/shell.hpp"
#include "probe_calls.hpp"

namespace vesk::shell {
const PageTable& test_pages();
const PageTable& blank_pages();
const PageTable& probed_launcher_pages();
}  // namespace vesk::shell

namespace {

using vesk::CommandAnswer;
using nlohmann::json;

const auto started = std::chrono::steady_clock::now();
using vesk::test::print_event;

struct Probe {
  std::string mode;
  int port = 0;
  vesk::shell::Shell* shell = nullptr;
  std::shared_ptr<vesk::CommandSurface> surface;
  std::unique_ptr<vesk::test::TestPageCalls> tests;

  std::optional<std::string> call(std::string_view command, const json& args,
                                  std::function<void(CommandAnswer)> done);
};

std::optional<std::string> Probe::call(std::string_view command_view, const json& args,
                                       std::function<void(CommandAnswer)> done) {
  std::string command(command_view);
  if (mode == "bench" && command == "synchronize") {
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                        started);
    print_event("first-call", std::to_string(ms.count()));
    std::_Exit(0);
  }
  if (command == "report" || command == "control" || command == "quit")
    return tests->call(command, args, done);
  if (mode == "launcher" || mode == "bench") {
    print_event("call", command, args.dump());
    return surface->call(command, args, [done = std::move(done)](CommandAnswer answer) {
      const char* kind = answer.kind == CommandAnswer::Kind::resolved   ? "resolved"
                         : answer.kind == CommandAnswer::Kind::rejected ? "rejected"
                                                                        : "none";
      print_event("answer", kind, answer.json);
      done(std::move(answer));
    });
  }
  print_event("call", command, args.dump());
  return tests->call(command, args, done);
}

}  // namespace

int main(int argc, char** argv) {
  Probe probe;
  probe.mode = argc > 1 ? argv[1] : "";
  if (argc > 2) probe.port = std::atoi(argv[2]);

  const vesk::shell::PageTable* pages = nullptr;
  if (probe.mode == "checks") pages = &vesk::shell::test_pages();
  else if (probe.mode == "blank") pages = &vesk::shell::blank_pages();
  else if (probe.mode == "launcher") pages = &vesk::shell::probed_launcher_pages();
  else if (probe.mode == "bench") pages = &vesk::shell::launcher_pages();
  if (!pages) {
    std::fputs("usage: vesk-shell-probe checks [PORT] | blank | launcher | bench\n", stderr);
    return 2;
  }

  auto context = vesk::shell::prepare_context(*pages);
  context.app_data_folder = vesk::application_data_folder;
  auto shell = vesk::shell::Shell::build(std::move(context));
  if (!shell) {
    std::fprintf(stderr, "vesk-shell-probe: %s\n", shell.error().message().c_str());
    return 101;
  }
  probe.shell = shell->get();
  probe.tests = std::make_unique<vesk::test::TestPageCalls>(**shell, probe.port);
  probe.surface = std::make_shared<vesk::CommandSurface>((*shell)->app(),
                                                         (*shell)->channel_resolver());
  (*shell)->set_call_handler([&probe](std::string_view command, const json& args,
                                      std::function<void(CommandAnswer)> done) {
    return probe.call(command, args, std::move(done));
  });

  probe.tests->forward_standard_input();

  int status = (*shell)->run();
  print_event("exit", std::to_string(status));
  std::fflush(stdout);
  std::_Exit(status);
}
