/*
 * Carries out the commands a test page calls. An answer goes through done, at once or from a
 * detached thread, while a returned text is a refusal. The control command keeps its channel and
 * its done, and the thread that reads standard input delivers lines to that channel. mutex_ guards
 * the channel between the two.
 */
#include "probe_calls.hpp"

#include <cstdio>
#include <iostream>
#include <thread>

namespace vesk::test {

using nlohmann::json;

namespace {
std::mutex output_mutex;
}

void print_event(const std::string& kind, const std::string& name, const std::string& body) {
  std::lock_guard lock(output_mutex);
  std::string line = kind + " " + name;
  if (!body.empty()) line += " " + body;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output to a pipe is buffered, so without the flush a waiting test would not see the
  // event.
  std::fflush(stdout);
}

CommandAnswer resolved_answer(const json& value) {
  return {CommandAnswer::Kind::resolved, value.dump()};
}

// done is moved from only in branches that keep it for later; on a refusal the caller's function
// is untouched.
std::optional<std::string> TestPageCalls::call(const std::string& command, const json& args,
                                               std::function<void(CommandAnswer)>& done) {
  auto app = shell_.app();
  if (command == "report") {
    print_event("report", args.value("name", std::string("?")), args.value("value", json()).dump());
    done(resolved_answer(nullptr));
  } else if (command == "control") {
    auto channel = shell_.channel_resolver()(args.value("channel", json()));
    if (!channel) return "control needs a channel";
    std::lock_guard lock(mutex_);
    control_ = channel;
    control_done_ = std::move(done);
  } else if (command == "config") {
    done(resolved_answer({{"port", port_}}));
  } else if (command == "echo") {
    done(resolved_answer(args));
  } else if (command == "refuse") {
    return "refused by the test";
  } else if (command == "fail") {
    done({CommandAnswer::Kind::rejected, R"({"en":"A failure","ru":"Сбой"})"});
  } else if (command == "stream") {
    auto channel = shell_.channel_resolver()(args.value("channel", json()));
    if (!channel) return "stream needs a channel";
    int count = args.value("count", 0);
    // From a worker, as the command bodies send their progress.
    std::thread([channel, count, done = std::move(done)] {
      // A count of 3 delivers n = 0, 1 and 2 before the answer; zero or less goes straight to the
      // answer.
      for (int i = 0; i < count; ++i) channel->deliver(json{{"n", i}}.dump());
      done(resolved_answer("done"));
    }).detach();
  } else if (command == "pick") {
    std::string title = args.value("title", std::string());
    // The results differ: an error rejects, no folder resolves to null, a folder resolves to its
    // path.
    std::thread([app, title, done = std::move(done)] {
      auto picked = app->pick_folder(title);
      if (!picked)
        done({CommandAnswer::Kind::rejected, to_json(vesk::localize_error(picked.error()))});
      else if (!*picked)
        done(resolved_answer(nullptr));
      else
        done(resolved_answer((*picked)->string()));
    }).detach();
  } else if (command == "quit") {
    int code = args.value("code", 0);
    std::thread([app, code] { app->exit_application(code); }).detach();
  } else {
    return "command " + command + " not found";
  }
  return std::nullopt;
}

// The thread uses this object until the process ends, so it must not be destroyed earlier. Lines
// read before a control call are dropped.
void TestPageCalls::forward_standard_input() {
  std::thread([this] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(mutex_);
      if (control_) control_->deliver(line);
    }
  }).detach();
}

}  // namespace vesk::test
