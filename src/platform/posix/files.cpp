/*
 * Carries out the platform's file operations with Linux system calls and turns their errno codes
 * into LauncherError values. A File wraps one descriptor; FileAccess is the way in and out of it
 * for the code here. Reads and writes come in two kinds: those with an offset leave the file
 * position alone, the others move it. Durability is a separate step, through File::flush for an
 * open file or fsync_path for a path.
 */
#include "platform/files.hpp"
#include "platform/errors.hpp"
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

namespace vesk::platform {

struct FileAccess {
  static int fd(const File& file) { return static_cast<int>(file.handle_); }
  // The File takes over the descriptor, so the caller must not close it.
  static File adopt(int fd) { return File(fd); }
};

namespace {
// Call it straight after the failed call, before anything else can change errno.
LauncherError last_os_error() { return os_error(errno); }
int fd_of(const File& file) { return FileAccess::fd(file); }

Status fsync_path(const fs::path& path, int flags) {
  // An empty path means the current folder: replace_file passes the parent of a bare name such as
  // "a.txt", which is empty.
  int fd = ::open(path.empty() ? "." : path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  int rc = ::fsync(fd);
  // Kept because close may overwrite the errno of a failed fsync.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error(saved));
  return {};
}
}  // namespace

Status flush_folder(const fs::path& folder) { return fsync_path(folder, O_RDONLY | O_DIRECTORY); }

// O_NOFOLLOW makes a link in the last place fail with ELOOP, so the flush does not reach a file
// elsewhere.
Status flush_file(const fs::path& path) { return fsync_path(path, O_RDONLY | O_NOFOLLOW); }

// Gives true when moved and false when the name is taken. With RENAME_NOREPLACE the kernel tests
// and renames in one step; only the fallback needs the callers' lock.
Result<bool> rename_to_free_name(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return fail(last_os_error());
  // A file system without the flag: the callers hold the lock, so a free name stays free.
  struct stat st;
  // lstat, not stat, so a link whose target is gone still counts as a taken name.
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return fail(last_os_error());
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error());
  return true;
}

void File::close() {
  if (handle_ != CLOSED) ::close(fd_of(*this));
  handle_ = CLOSED;
}

Result<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_of(*this), &st) != 0) return fail(last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// Repeats pread until the buffer is full or the file ends; a short count is no failure. For a
// 100-byte file, offset 90 and a 64-byte buffer, the first call gives 10, the next 0, and the
// result is 10.
Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::pread(fd_of(*this), buffer.data() + got, buffer.size() - got,
                        static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Makes one successful read at the file position, so it may return less than the buffer holds
// before the end of the file.
Result<std::size_t> File::read(std::span<std::uint8_t> buffer) const {
  for (;;) {
    ssize_t n = ::read(fd_of(*this), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

// Goes on after a partial write: if pwrite takes 5000 of 8192 bytes at offset 4096, the next call
// writes 3192 bytes at 9096. After a failure, the bytes already written stay in the file.
Status File::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  std::size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = ::pwrite(fd_of(*this), bytes.data() + put, bytes.size() - put,
                         static_cast<off_t>(offset + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    put += static_cast<std::size_t>(n);
  }
  return {};
}

Status File::write_all(std::span<const std::uint8_t> bytes) const {
  std::size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = ::write(fd_of(*this), bytes.data() + put, bytes.size() - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    put += static_cast<std::size_t>(n);
  }
  return {};
}

Status File::truncate(std::uint64_t length) const {
  if (::ftruncate(fd_of(*this), static_cast<off_t>(length)) != 0) return fail(last_os_error());
  return {};
}

Status File::flush() const {
  if (::fsync(fd_of(*this)) != 0) return fail(last_os_error());
  return {};
}

// A hint only: it neither waits for the data nor makes it durable, so its result is ignored and a
// flush is still needed.
void File::start_writeback(std::uint64_t offset, std::uint64_t length) const {
  (void)::sync_file_range(fd_of(*this), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

// True makes FlushPool::start_writeback duplicate the handle and queue the hint; false would make
// it return at once.
bool File::starts_writeback() { return true; }

// The copy shares the file position and any lock from try_lock_exclusive, so closing just one of
// the two does not release that lock.
Result<File> File::duplicate() const {
  int fd = ::fcntl(fd_of(*this), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error());
  return FileAccess::adopt(fd);
}

Result<File> open_file(const fs::path& path, OpenMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::read: flags |= O_RDONLY; break;
    case OpenMode::read_write_create: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::read_write_no_link: flags |= O_RDWR | O_CREAT | O_NOFOLLOW; break;
    case OpenMode::write_truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::create_exclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case OpenMode::create_private: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  // A file readable by others even for a moment can be opened then and read later.
  mode_t permissions = mode == OpenMode::create_private ? 0600 : 0666;
  // The permissions matter only when the file is created, and the process umask is taken off them.
  int fd = ::open(path.c_str(), flags, permissions);
  if (fd < 0) return fail(last_os_error());
  return FileAccess::adopt(fd);
}

Status create_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return fail(last_os_error());
  return {};
}

Result<fs::path> local_app_data() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over in favour of HOME, so the result does not depend on
  // the current folder.
  if (xdg && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/')
    return fail(LauncherError::bare("the local application data folder is unknown"));
  return fs::path(home) / ".local" / "share";
}

Result<bool> try_lock_exclusive(const File& file) {
  // Zeroed because an open-file-description lock requires l_pid to be 0.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of every possible offset
  for (;;) {
    // The lock belongs to the open file, not the process, so a second open of the same file
    // conflicts even within this process. The file must be open for writing.
    if (::fcntl(fd_of(file), F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return fail(last_os_error());
  }
}

Status replace_file(const fs::path& from, const fs::path& to) {
  // The contents of from are not flushed here. If the folder flush below fails, the rename has
  // already taken place.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error());
  // The rename is only durable once the folder that records it is flushed.
  return flush_folder(to.parent_path());
}

Status set_temporary_mark(const fs::path&, bool) { return {}; }

Result<EntryKind> entry_kind(const fs::path& path) {
  struct stat st;
  // lstat reports a link as itself. ENOTDIR also means none: "a/b" cannot exist when "a" is a
  // file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::none;
    return fail(last_os_error());
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  return EntryKind::other;
}

Result<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return fail(last_os_error());
  // Widened before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000, more than 32
  // bits hold.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Result<fs::path> executable_path() {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n < 0) return fail(last_os_error());
  // readlink adds no terminating zero, so the length comes from n.
  return fs::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

Result<fs::path> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(last_os_error());
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

void detail::fill_random(std::span<std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    // getrandom may give fewer bytes than asked, so only the unfilled rest is asked for again.
    if (got > 0) bytes = bytes.subspan(static_cast<std::size_t>(got));
  }
}

bool is_absolute_host_path(const fs::path& path) { return path.native().starts_with('/'); }

}  // namespace vesk::platform
