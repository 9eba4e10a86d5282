#pragma once
// What the launcher needs of the operating system's files beyond std::filesystem.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.hpp"

namespace vesk::platform {

namespace fs = std::filesystem;

// An open file; closed when dropped. The handle is the backend's own and stays inside.
// Every backend holds these rules:
// - read_at and write_at never move the file position that read and write_all use;
// - an open file never blocks another process from replacing, renaming or deleting its path;
// - a file is never inherited by a started process.
class File {
 public:
  File() = default;
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = CLOSED; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return handle_ != CLOSED; }
  void close();

  Result<std::uint64_t> size() const;
  // Reads up to buffer.size() bytes at offset; fewer only at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  // Reads exactly buffer.size() bytes at offset or fails.
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  // Reads from the current position; 0 at the end; interrupted reads are retried.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) const;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  // Writes at the current position.
  Status write_all(std::span<const std::uint8_t> bytes) const;
  Status truncate(std::uint64_t length) const;
  // Flushes data (and metadata needed to read it) to the storage device.
  Status flush() const;
  // Starts writing the bytes [offset, offset + length) to the device without waiting for
  // them, so that the flush finds little left to do. Only a hint: nothing is reported. A range
  // that the caller is still writing into makes its next write wait for the device.
  void start_writeback(std::uint64_t offset, std::uint64_t length) const;
  // Whether start_writeback does anything on this host.
  static bool starts_writeback();
  // A second handle on the same open file, with the same access.
  Result<File> duplicate() const;

 private:
  friend struct FileAccess;  // the backend's way in
  static constexpr std::intptr_t CLOSED = -1;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = CLOSED;
};

enum class OpenMode {
  read,                // existing file, read only
  read_write_create,   // create when missing, never truncate
  read_write_no_link,  // the same, but a link (or junction) as the last component is not
                       // followed: it fails with is_link_refused, and nothing is created
  write_truncate,      // create or truncate, write only
  create_exclusive,    // a new file; an existing name fails with "already exists"
  create_private,      // a new file only its owner may read or write, made so in one step;
                       // an existing name (a link included) fails with "already exists"
};
Result<File> open_file(const fs::path& path, OpenMode mode);

// A new folder; an existing name fails with "already exists".
Status create_folder(const fs::path& path);

// A path removed, with everything under it, when dropped, unless it was kept.
class ScopedPath {
 public:
  ScopedPath() = default;
  explicit ScopedPath(fs::path path) : path_(std::move(path)) {}
  ScopedPath(ScopedPath&& other) noexcept;
  ScopedPath& operator=(ScopedPath&& other) noexcept;
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath();

  const fs::path& path() const { return path_; }
  // The path outlives this object from now on.
  void keep() { kept_ = true; }
  // Removes the path now, unless it was kept.
  void remove();

 private:
  fs::path path_;
  bool kept_ = false;
};

enum class UniqueKind { file, folder };
struct UniqueEntry {
  ScopedPath path;
  File file;  // open for reading and writing when a file was made
};
// A new file or folder named prefix + random letters + suffix inside folder, made under a
// name that did not exist (taken names are skipped, never reused).
Result<UniqueEntry> create_unique(const fs::path& folder, std::string_view prefix,
                                  std::string_view suffix, UniqueKind kind);
// Moves from, in one rename, to a free name prefix + random letters beside it.
Result<ScopedPath> move_to_unique(const fs::path& from, std::string_view prefix);
// Whether name is one that create_unique or move_to_unique gives with prefix and suffix.
bool is_unique_name(std::string_view name, std::string_view prefix, std::string_view suffix = "");

// The per-user local application-data folder.
Result<fs::path> local_app_data();

// Takes an exclusive lock over the whole file without waiting; the lock belongs to this
// open file description. false: another handle holds a conflicting lock.
Result<bool> try_lock_exclusive(const File& file);

// The prefix of the temporary names that write_file_atomically gives.
inline constexpr std::string_view TEMPORARY_PREFIX = ".tmp";

// Replaces target in one step through an exclusive TEMPORARY_PREFIX file beside it, flushed
// before the move and marked temporary while it is written.
Status write_file_atomically(const fs::path& target, std::string_view bytes);

// Moves from onto to in one step, replacing to, and makes the rename durable.
Status replace_file(const fs::path& from, const fs::path& to);

// Makes the entries of a folder (names created, moved or removed in it) durable.
Status flush_folder(const fs::path& folder);

// Flushes an existing file by its path.
Status flush_file(const fs::path& path);

// Flushes every file and folder below root, and root itself, before a rename makes the tree
// visible under its final name. A few threads share the files, so the device sees them at once.
Status flush_tree(const fs::path& root);

// Every folder below root, and root itself; for a tree whose files were flushed as they were
// written.
Status flush_folders(const fs::path& root);

// Writes files back and flushes them on a few threads of its own, so that the thread writing
// them goes on while the device works. A flush handed over waits while a few are already
// waiting, so that only a few handles are held at once. Dropping it waits for what was
// handed to it.
class FlushPool {
 public:
  FlushPool();
  ~FlushPool();
  FlushPool(const FlushPool&) = delete;
  FlushPool& operator=(const FlushPool&) = delete;

  // File::start_writeback on a thread of the pool; the caller keeps the file and writes on.
  // Only a hint: one may be dropped when the threads lag.
  void start_writeback(const File& file, std::uint64_t offset, std::uint64_t length);
  // Flushes file and then closes it.
  void flush(File file);
  // Flushes the existing entry at path, a file or (folder) a folder.
  void flush(fs::path path, bool folder);
  // Waits until everything handed over so far is done and its handles closed; the first
  // failure among the flushes.
  Status wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Moves a folder to a name in the same folder that must be free; false when it is taken
// (nothing is replaced then).
Result<bool> rename_to_free_name(const fs::path& from, const fs::path& to);

// The temporary mark of a file being written (nothing on POSIX).
Status set_temporary_mark(const fs::path& path, bool on);

enum class EntryKind { none, file, directory, link, other };
// The kind of the entry itself, links not followed. "link" includes junctions.
Result<EntryKind> entry_kind(const fs::path& path);

// Bytes available to this user on the volume that holds path.
Result<std::uint64_t> free_space(const fs::path& path);

// The running executable and canonical (links resolved, absolute) paths.
Result<fs::path> executable_path();
Result<fs::path> canonical_path(const fs::path& path);

// n characters from A-Z, a-z, 0-9, from the system's random source.
std::string random_name(std::size_t n);

// Reads a whole file.
Result<std::string> read_file(const fs::path& path);

// Windows-style absoluteness is judged in the core; this is the host's own rule.
bool is_absolute_host_path(const fs::path& path);

}  // namespace vesk::platform
