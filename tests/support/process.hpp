#pragma once
// Real processes for end-to-end tests: run to completion, or talk to them line by line.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  std::vector<std::string> lines() const;  // out split at line feeds
};

using Environment = std::map<std::string, std::string>;  // set on top of the test's own

// Runs argv[0] (a path) with argv, environment additions and standard input text.
ProcessResult run_process(const std::vector<std::string>& argv, const Environment& env = {},
                          const std::string& input = {});

// A running process with pipes on its standard streams.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Environment& env = {});
  ~Child();  // kills a process that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output without its line feed; nullopt at end or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void write(const std::string& text);
  void close_input();
  // Waits for the end; the rest of standard output lands in rest_of_output.
  int wait();
  std::string rest_of_output;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  bool waited_ = false;
  int status_ = -1;
};

std::filesystem::path bin(const std::string& name);  // an executable of this build

}  // namespace vesk::test
