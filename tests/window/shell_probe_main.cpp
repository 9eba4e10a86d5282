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

namespace vesk::shell {
const PageTable& test_pages();
const PageTable& blank_pages();
const PageTable& probed_launcher_pages();
}  // namespace vesk::shell

namespace {

using vesk::CommandAnswer;
using nlohmann::json;

const auto started = std::chrono::steady_clock::now();
std::mutex output_mutex;

void print(const std::string& kind, const std::string& name, const std::string& body = {}) {
  std::lock_guard lock(output_mutex);
  std::string line = kind + " " + name;
  if (!body.empty()) line += " " + body;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

CommandAnswer resolved(const json& value) {
  return {CommandAnswer::Kind::resolved, value.dump()};
}

struct Probe {
  std::string mode;
  int port = 0;
  vesk::shell::Shell* shell = nullptr;
  std::shared_ptr<vesk::CommandSurface> surface;
  std::mutex mutex;
  std::shared_ptr<vesk::ProgressChannel> control;
  std::function<void(CommandAnswer)> control_done;  // the control call stays open

  std::optional<std::string> call(std::string_view command, const json& args,
                                  std::function<void(CommandAnswer)> done);
  std::optional<std::string> test_call(const std::string& command, const json& args,
                                       std::function<void(CommandAnswer)>& done);
};

std::optional<std::string> Probe::call(std::string_view command_view, const json& args,
                                       std::function<void(CommandAnswer)> done) {
  std::string command(command_view);
  if (mode == "bench" && command == "synchronize") {
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                        started);
    print("first-call", std::to_string(ms.count()));
    std::_Exit(0);
  }
  if (command == "report" || command == "control" || command == "quit")
    return test_call(command, args, done);
  if (mode == "launcher" || mode == "bench") {
    print("call", command, args.dump());
    return surface->call(command, args, [done = std::move(done)](CommandAnswer answer) {
      const char* kind = answer.kind == CommandAnswer::Kind::resolved   ? "resolved"
                         : answer.kind == CommandAnswer::Kind::rejected ? "rejected"
                                                                        : "none";
      print("answer", kind, answer.json);
      done(std::move(answer));
    });
  }
  print("call", command, args.dump());
  return test_call(command, args, done);
}

std::optional<std::string> Probe::test_call(const std::string& command, const json& args,
                                            std::function<void(CommandAnswer)>& done) {
  auto app = shell->app();
  if (command == "report") {
    print("report", args.value("name", std::string("?")), args.value("value", json()).dump());
    done(resolved(nullptr));
  } else if (command == "control") {
    auto channel = shell->channel_resolver()(args.value("channel", json()));
    if (!channel) return "control needs a channel";
    std::lock_guard lock(mutex);
    control = channel;
    control_done = std::move(done);
  } else if (command == "config") {
    done(resolved({{"port", port}}));
  } else if (command == "echo") {
    done(resolved(args));
  } else if (command == "refuse") {
    return "refused by the test";
  } else if (command == "fail") {
    done({CommandAnswer::Kind::rejected, R"({"en":"A failure","ru":"Сбой"})"});
  } else if (command == "stream") {
    auto channel = shell->channel_resolver()(args.value("channel", json()));
    if (!channel) return "stream needs a channel";
    int count = args.value("count", 0);
    // From a worker, as the command bodies send their progress.
    std::thread([channel, count, done = std::move(done)] {
      for (int i = 0; i < count; ++i) channel->deliver(json{{"n", i}}.dump());
      done(resolved("done"));
    }).detach();
  } else if (command == "pick") {
    std::string title = args.value("title", std::string());
    std::thread([app, title, done = std::move(done)] {
      auto picked = app->pick_folder(title);
      if (!picked)
        done({CommandAnswer::Kind::rejected, to_json(vesk::localize_error(picked.error()))});
      else if (!*picked)
        done(resolved(nullptr));
      else
        done(resolved((*picked)->string()));
    }).detach();
  } else if (command == "quit") {
    int code = args.value("code", 0);
    std::thread([app, code] { app->exit_application(code); }).detach();
  } else {
    return "command " + command + " not found";
  }
  return std::nullopt;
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
  probe.surface = std::make_shared<vesk::CommandSurface>((*shell)->app(),
                                                         (*shell)->channel_resolver());
  (*shell)->set_call_handler([&probe](std::string_view command, const json& args,
                                      std::function<void(CommandAnswer)> done) {
    return probe.call(command, args, std::move(done));
  });

  std::thread([&probe] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(probe.mutex);
      if (probe.control) probe.control->deliver(line);
    }
  }).detach();

  int status = (*shell)->run();
  print("exit", std::to_string(status));
  std::fflush(stdout);
  std::_Exit(status);
}
