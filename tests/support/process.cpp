/*
 * Starts programs with their standard streams on pipes and collects output and exit status.
 * run_process() runs one to its end, run_together() releases several at the same moment, and Child
 * keeps one running for a dialogue by lines. They share spawn(), drain() and decode(): spawn,
 * close the parent's copies of the child's pipe ends, drain until end of file, then reap. That
 * order matters, since a read ends only when the last write end is closed and a full pipe stops
 * the child.
 */
#include "support/process.hpp"

// Splits at line feeds without adding an empty line after a final one: "a\n\nb\n" gives "a", ""
// and "b", and empty output gives no lines.
std::vector<std::string> vesk::test::ProcessResult::lines() const {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < this->out.size()) {
    auto end = this->out.find('\n', start);
    if (end == std::string::npos) end = this->out.size();
    out.push_back(this->out.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::filesystem::path vesk::test::bin(const std::string& name) {
#ifdef _WIN32
  return std::filesystem::path(VESK_BIN_DIR) / (name + ".exe");
#else
  return std::filesystem::path(VESK_BIN_DIR) / name;
#endif
}

// Takes the first complete line out of buffer_; text without a line feed yet stays there for the
// next read.
std::optional<std::string> vesk::test::Child::take_line() {
  auto nl = buffer_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
#ifdef _WIN32
  if (!line.empty() && line.back() == '\r') line.pop_back();
#endif
  return line;
}

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vesk::test {

namespace {

// The map keeps one value per name, so an entry of extra replaces the inherited one instead of
// standing beside it.
std::vector<std::string> merged_environment(const Environment& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The result points into strings, which must outlive it unchanged; the null at the end is what the
// exec family requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The callers' pipes are close-on-exec while the copies made by dup2 are not, so the child keeps
// just streams 0 to 2 of them. argv[0] must be a path, as PATH is not searched.
pid_t spawn(const std::vector<std::string>& argv, const Environment& env, int in, int out,
            int err, std::vector<int> close_in_child) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = merged_environment(env);
  auto argp = pointers(args);
  auto envp = pointers(envs);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Follows the shell's convention for signals: an end by SIGSEGV, 11 on Linux, becomes 139.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Returns at end of file, that is once every process holding the write end has closed it,
// grandchildren included. An interrupted read is repeated.
void drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const Environment& env,
                          const std::string& input) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  pid_t pid = spawn(argv, env, in[0], out[1], err[1], {});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input is written on its own thread: a child that fills its output pipe before reading all its
  // input would otherwise block against this process.
  std::thread writer([fd = in[1], input] {
    // A child may end without reading everything. With SIGPIPE ignored, for the whole process,
    // write fails and the loop stops instead of the test program being killed.
    signal(SIGPIPE, SIG_IGN);
    std::size_t put = 0;
    while (put < input.size()) {
      ssize_t n = ::write(fd, input.data() + put, input.size() - put);
      if (n <= 0) break;
      put += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  ProcessResult result;
  // Both outputs are read at once, since a child blocked on a full error pipe would never end its
  // standard output.
  std::thread errors([&] { drain(err[0], result.err); });
  drain(out[0], result.out);
  errors.join();
  writer.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = decode(status);
  return result;
}

std::vector<ProcessResult> run_together(const std::vector<std::vector<std::string>>& commands,
                                        const Environment& env) {
  constexpr std::string_view ready = "ready\n";
  int gate[2];
  if (pipe2(gate, O_CLOEXEC)) throw std::runtime_error("pipe");
  struct Started {
    pid_t pid;
    int out, err;
  };
  std::vector<Started> started;
  for (const auto& command : commands) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    // Each shell reports ready and then blocks on the gate. End of file makes read fail, which "||
    // :" ignores, and exec keeps the pid, so the status reaped later is the command's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "printf 'ready\\n'; read _ || :; exec \"$@\"", "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    pid_t pid = spawn(argv, env, gate[0], out[1], err[1], {});
    ::close(out[1]);
    ::close(err[1]);
    started.push_back({pid, out[0], err[0]});
  }
  // Every shell is at its read once it has said so; closing the gate ends them all.
  for (const Started& s : started) {
    std::string line;
    char c;
    while (line.size() < ready.size() && ::read(s.out, &c, 1) == 1) line.push_back(c);
    if (line != ready) throw std::runtime_error("a gated process did not start");
  }
  ::close(gate[1]);
  ::close(gate[0]);

  // Sized before the threads start, because they hold references to its elements.
  std::vector<ProcessResult> results(commands.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < started.size(); ++i) {
    readers.emplace_back([&, i] { drain(started[i].out, results[i].out); });
    readers.emplace_back([&, i] { drain(started[i].err, results[i].err); });
  }
  for (auto& t : readers) t.join();
  for (std::size_t i = 0; i < started.size(); ++i) {
    ::close(started[i].out);
    ::close(started[i].err);
    int status = 0;
    while (waitpid(started[i].pid, &status, 0) < 0 && errno == EINTR) {
    }
    results[i].status = decode(status);
  }
  return results;
}

Child::Child(const std::vector<std::string>& argv, const Environment& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  // The child's error stream is this process's own, so its messages appear in the test's output.
  process_ = spawn(argv, env, in[0], out[1], 2, {});
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  // A child that was already reaped must not be signalled, since its pid may belong to another
  // process by now.
  if (!waited_ && process_ > 0) {
    ::kill(static_cast<pid_t>(process_), SIGKILL);
    waitpid(static_cast<pid_t>(process_), nullptr, 0);
  }
  if (in_ >= 0) ::close(static_cast<int>(in_));
  if (out_ >= 0) ::close(static_cast<int>(out_));
}

// A poll that also finishes the job: when the child has ended it is reaped here, its unread output
// goes to rest_of_output, and later calls answer from waited_.
bool Child::running() {
  if (waited_) return false;
  int status = 0;
  if (waitpid(static_cast<pid_t>(process_), &status, WNOHANG) != static_cast<pid_t>(process_))
    return true;
  rest_of_output = buffer_;
  buffer_.clear();
  drain(static_cast<int>(out_), rest_of_output);
  status_ = decode(status);
  waited_ = true;
  return false;
}

void Child::kill() {
  if (!waited_) ::kill(static_cast<pid_t>(process_), SIGKILL);
}

// Gives nothing both on timeout and at end of output; an unfinished last line then remains in
// buffer_ until wait() or running() moves it to rest_of_output.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto line = take_line()) return line;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{static_cast<int>(out_), POLLIN, 0};
    // Timeout and interruption both lead back to the top, where the time left is computed afresh,
    // so interruptions do not extend the deadline.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(static_cast<int>(out_), buf, sizeof buf);
    if (n == 0) return std::nullopt;
    if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::write(const std::string& text) {
  signal(SIGPIPE, SIG_IGN);
  (void)!::write(static_cast<int>(in_), text.data(), text.size());
}

void Child::close_input() {
  if (in_ >= 0) ::close(static_cast<int>(in_));
  // Keeps the destructor from closing the descriptor a second time.
  in_ = -1;
}

// Drains before reaping, so a child with much output can finish. The input stays open: a child
// that reads to end of file needs close_input() first. Further calls return the stored status.
int Child::wait() {
  if (!waited_) {
    rest_of_output = buffer_;
    buffer_.clear();
    drain(static_cast<int>(out_), rest_of_output);
    int status = 0;
    while (waitpid(static_cast<pid_t>(process_), &status, 0) < 0 && errno == EINTR) {
    }
    status_ = decode(status);
    waited_ = true;
  }
  return status_;
}

}  // namespace vesk::test

#endif
