#pragma once
// The test pages' own commands, shared by the shell probes of every backend: reports, the
// control channel the test talks to the page through, echo, refusals, failures, streams,
// the folder picker and the application's end. Events go to standard output, one line each.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "shell/shell.hpp"

namespace vesk::test {

// "<kind> <name>[ <body>]" on standard output, whole lines from any thread.
void print_event(const std::string& kind, const std::string& name, const std::string& body = {});

CommandAnswer resolved_answer(const nlohmann::json& value);

class TestPageCalls {
 public:
  TestPageCalls(shell::Shell& shell, int port) : shell_(shell), port_(port) {}
  // nullopt when answered through done (now or later), else the refusal; "not found" refuses
  // a command that is none of the test's.
  std::optional<std::string> call(const std::string& command, const nlohmann::json& args,
                                  std::function<void(CommandAnswer)>& done);
  // Each line of standard input goes to the page on the control channel, from a thread.
  void forward_standard_input();

 private:
  shell::Shell& shell_;
  int port_;
  std::mutex mutex_;
  std::shared_ptr<ProgressChannel> control_;
  std::function<void(CommandAnswer)> control_done_;  // the control call stays open
};

}  // namespace vesk::test
