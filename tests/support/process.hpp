#pragma once
// Real processes for end-to-end tests: run to completion, or talk to them line by line.
// On Windows, output has its "\r\n" turned into "\n" as it is read, so tests compare the same
// text on both hosts.

#include <chrono>
#include <cstdint>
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

// Starts every command at one instant and runs them all to completion: each waits in a
// shell on one shared pipe until all have started, then execs the command. POSIX only.
std::vector<ProcessResult> run_together(const std::vector<std::vector<std::string>>& commands,
                                        const Environment& env = {});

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
  // Whether the process has not ended yet.
  bool running();
  // Ends the process at once (SIGKILL, TerminateProcess).
  void kill();
#ifndef _WIN32
  int pid() const { return static_cast<int>(process_); }
#endif

 private:
  // The first whole line of what has been read, without its line feed.
  std::optional<std::string> take_line();

  std::intptr_t process_ = -1;  // pid, or the process handle on Windows
  std::intptr_t in_ = -1, out_ = -1;
  std::string buffer_;
  bool waited_ = false;
  int status_ = -1;
};

// An executable of this build, by its name without the host's ".exe".
std::filesystem::path bin(const std::string& name);


}  // namespace vesk::test
