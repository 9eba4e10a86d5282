/*
 * Starts a program by fork and execve and reports a failed start to the caller as an ordinary
 * error. The child in spawn_in either becomes the program or sends its errno through a pipe, which
 * the parent reads before it returns. run_and_wait then waits for the process and turns its status
 * into a number, while start_detached puts a short-lived child in between and leaves the program
 * running.
 */
#include "platform/process.hpp"
#include "platform/errors.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vesk::platform {

namespace {
// Whatever else the parent has open (the game lock, sockets, files opened by libraries
// without close-on-exec) ends at exec; the report pipe is close-on-exec already.
void close_inherited_at_exec() {
  // Marking instead of closing keeps the report pipe usable until exec; where the call fails, the
  // loop below marks descriptors one by one.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = 3; fd < limit; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// fork/exec; the child reports a failed chdir or exec through a close-on-exec pipe.
Result<pid_t> spawn_in(const std::filesystem::path& executable,
                       const std::filesystem::path& working_folder, bool detach) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since close may overwrite errno.
    int saved = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return fail(os_error(saved));
  }
  if (pid == 0) {
    if (detach) {
      ::setsid();
      // The grandchild runs on its own; the child ends at once so nobody has to wait.
      pid_t grandchild = ::fork();
      if (grandchild < 0) {
        int e = errno;
        (void)!::write(pipe_fds[1], &e, sizeof e);
        ::_exit(127);
      }
      if (grandchild > 0) ::_exit(0);
    }
    close_inherited_at_exec();
    int e = 0;
    if (::chdir(working_folder.c_str()) != 0) {
      e = errno;
    } else {
      char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
      ::execve(executable.c_str(), argv, environ);
      e = errno;
    }
    (void)!::write(pipe_fds[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent's own write end had to be closed first: the read ends with 0 bytes once exec has
  // closed the last copy, or with a whole int when the child reports a failure.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  // Reaps the middle child so that it leaves no zombie.
  if (detach) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    if (!detach) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return fail(os_error(child_errno));
  }
  // With detach this id belongs to the middle child, already reaped, so it must not be waited for
  // or signalled.
  return pid;
}
}  // namespace

Result<std::uint32_t> run_and_wait(const std::filesystem::path& executable,
                                   const std::filesystem::path& working_folder) {
  auto pid = spawn_in(executable, working_folder, false);
  if (!pid) return fail(pid.error());
  int status = 0;
  for (;;) {
    if (::waitpid(*pid, &status, 0) >= 0) break;
    if (errno != EINTR) return fail(os_error(errno));
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // SIGKILL is 9, so it gives 137.
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return static_cast<std::uint32_t>(status);
}

Status start_detached(const std::filesystem::path& executable) {
  auto pid = spawn_in(executable, executable.parent_path(), true);
  if (!pid) return fail(pid.error());
  return {};
}

}  // namespace vesk::platform
