// orvel-vesk-cli: the launcher's three commands without a window, one line per event.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/background.hpp"
#include "main/app_data.hpp"
#include "main/commands.hpp"
#include "core/json_text.hpp"
#include "core/paths.hpp"

namespace {

// Guards stdout, which progress deliveries, the picker prompt and the final answer share.
std::mutex output_mutex;

// Builds the whole line first and writes it under the lock, so lines from different threads do not
// mix. The flush lets a program reading through a pipe see each event at once.
void print_line(std::string_view kind, std::string_view json) {
  std::lock_guard lock(output_mutex);
  std::string line(kind);
  line += ' ';
  line += json;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class PrintingChannel : public vesk::ProgressChannel {
 public:
  void deliver(const std::string& json) override { print_line("progress", json); }
};

class CliApp : public vesk::AppHandle {
 public:
  vesk::Result<std::filesystem::path> app_data_folder() override {
    return vesk::application_data_folder();
  }

  // Stands in for the native picker: the title goes out as a line and the answer is one line from
  // stdin. End of input or an empty line counts as cancelled.
  vesk::Result<std::optional<std::filesystem::path>> pick_folder(
      const std::string& title) override {
    print_line("picker", "{\"title\":" + vesk::json_string(title) + "}");
    std::string line;
    if (!std::getline(std::cin, line) || line.empty()) return std::nullopt;
    // Input with CRLF endings keeps its '\r' after getline; a line of only '\r' becomes empty
    // here, hence the second test.
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty()) return std::nullopt;
    // A native picker always answers with an absolute folder.
    std::error_code ec;
    std::filesystem::path chosen = std::filesystem::absolute(vesk::path_from_utf8(line), ec);
    if (ec) return vesk::fail(vesk::LauncherError::os(ec));
    return chosen;
  }

  // Waits for the lock so the process does not end in the middle of a line. _Exit flushes nothing,
  // hence the fflush, and does not return, so after a handover no "ok" line follows.
  void exit_application(int code) override {
    std::lock_guard lock(output_mutex);
    std::fflush(stdout);
    std::_Exit(code);
  }
};

int usage() {
  std::fputs(
      "usage: orvel-vesk-cli synchronize [--requested] [--manual] [--count-install]\n"
      "       orvel-vesk-cli play\n"
      "       orvel-vesk-cli choose_folder [--lang LANG]\n",
      stderr);
  return 2;
}

int refuse(const std::string& message) {
  std::fprintf(stderr, "orvel-vesk-cli: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  nlohmann::json args = nlohmann::json::object();
  if (command == "synchronize") {
    args = {{"requested", false}, {"manual", false}, {"countInstall", false}, {"channel", 0}};
    for (int i = 2; i < argc; ++i) {
      std::string_view option = argv[i];
      if (option == "--requested") args["requested"] = true;
      else if (option == "--manual") args["manual"] = true;
      else if (option == "--count-install") args["countInstall"] = true;
      else return refuse("unknown option " + std::string(option));
    }
  } else if (command == "play") {
    if (argc > 2) return refuse("unknown option " + std::string(argv[2]));
  } else if (command == "choose_folder") {
    args["lang"] = "en";
    for (int i = 2; i < argc; ++i) {
      std::string_view option = argv[i];
      if (option != "--lang") return refuse("unknown option " + std::string(option));
      if (i + 1 >= argc) return refuse("--lang needs a value");
      // The increment consumes the value, so it is not read as an option; a repeated --lang
      // replaces the earlier one.
      args["lang"] = argv[++i];
    }
  } else {
    return refuse("unknown command " + command);
  }

  auto app = std::make_shared<CliApp>();
  vesk::CommandSurface surface(app, [](const nlohmann::json&) {
    return std::make_shared<PrintingChannel>();
  });
  std::promise<vesk::CommandAnswer> answered;
  auto answer = answered.get_future();
  // A returned text means the call was refused, which ends with status 2. Otherwise the answer
  // arrives through the callback, which refers to a local of main, so main has to wait for it
  // below.
  if (auto refusal = surface.call(command, args, [&answered](vesk::CommandAnswer a) {
        answered.set_value(std::move(a));
      }))
    return refuse(*refusal);

  vesk::CommandAnswer result = answer.get();
  // The exit status is 0 unless the command was rejected, which gives 1; refused arguments have
  // already returned 2.
  int status = 0;
  switch (result.kind) {
    case vesk::CommandAnswer::Kind::resolved: print_line("ok", result.json); break;
    case vesk::CommandAnswer::Kind::rejected: print_line("error", result.json); status = 1; break;
    case vesk::CommandAnswer::Kind::none: break;
  }
  // Has to come before _Exit, which would cut off background work still running.
  vesk::wait_background();
  // Worker threads may still be unwinding; end without tearing down what they might touch.
  std::fflush(stdout);
  std::_Exit(status);
}
