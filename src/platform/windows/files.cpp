#include "platform/files.hpp"
#include "platform/errors.hpp"
#include "platform/random.hpp"
#include "platform/windows/win.hpp"

#include <bcrypt.h>
#include <sddl.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <vector>

namespace vesk::platform {

using win::last_error;

struct FileAccess {
  static HANDLE handle(const File& file) { return reinterpret_cast<HANDLE>(file.handle_); }
  static File adopt(HANDLE h) { return File(reinterpret_cast<std::intptr_t>(h)); }
};

namespace {

HANDLE handle_of(const File& file) { return FileAccess::handle(file); }

// One ReadFile or WriteFile moves at most this much.
constexpr std::size_t MAX_CALL = std::size_t{1} << 30;

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// An OVERLAPPED offset on a synchronous handle also moves the handle's own position:
// it is put back afterwards, so that positional I/O leaves sequential I/O alone.
class KeptPosition {
 public:
  explicit KeptPosition(HANDLE h) : h_(h) {
    LARGE_INTEGER zero{};
    ok_ = ::SetFilePointerEx(h_, zero, &at_, FILE_CURRENT) != 0;
  }
  ~KeptPosition() {
    if (ok_) ::SetFilePointerEx(h_, at_, nullptr, FILE_BEGIN);
  }
  bool ok() const { return ok_; }

 private:
  HANDLE h_;
  LARGE_INTEGER at_{};
  bool ok_ = false;
};

// Runs call over total bytes in pieces of at most MAX_CALL, at offset onwards or at the current
// position, until all are done, a piece moves nothing (the end of the file) or a call fails.
template <class Call>
Result<std::size_t> in_pieces(std::size_t total, std::optional<std::uint64_t> offset, Call call) {
  std::size_t done = 0;
  while (done < total) {
    OVERLAPPED o{};
    if (offset) o = at_offset(*offset + done);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(total - done, MAX_CALL));
    if (!call(done, want, &n, offset ? &o : nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(last_error());
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

Status write_whole(HANDLE h, std::optional<std::uint64_t> offset,
                   std::span<const std::uint8_t> bytes) {
  auto put = in_pieces(bytes.size(), offset,
                       [&](std::size_t done, DWORD want, DWORD* n, OVERLAPPED* at) {
                         return ::WriteFile(h, bytes.data() + done, want, n, at);
                       });
  if (!put) return fail(put.error());
  if (*put != bytes.size()) return fail(LauncherError::bare("the file took no more bytes"));
  return {};
}

Result<FILE_ATTRIBUTE_TAG_INFO> attributes_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info))
    return fail(last_error());
  return info;
}

// Symbolic links and junctions are name surrogates; Wine shows a host link as a reparse point
// without a tag, which is no valid tag on Windows.
bool is_link_entry(const FILE_ATTRIBUTE_TAG_INFO& info) {
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (IsReparseTagNameSurrogate(info.ReparseTag) || info.ReparseTag == 0);
}

// Whether an entry opened without following links is one.
Result<bool> is_link(HANDLE h) {
  auto info = attributes_of(h);
  if (!info) return fail(info.error());
  return is_link_entry(*info);
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// A descriptor whose only entry gives the current user full access, none inherited from the
// folder: the file is private from the moment it exists.
Result<PSECURITY_DESCRIPTOR> owner_only_descriptor() {
  win::Handle token;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(last_error());
  token.reset(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
    return fail(last_error());
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
    return fail(last_error());
  std::wstring text = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return fail(last_error());
  return descriptor;
}

// A rename that a scanner or a reader holding the target for a moment may refuse; that is
// worth a short wait.
Status move_with_retry(const fs::path& from, const fs::path& to, DWORD flags) {
  constexpr DWORD waits_ms[] = {5, 10, 20, 40, 80, 160, 320, 500};
  for (std::size_t attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD code = ::GetLastError();
    bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    if (!held || attempt >= std::size(waits_ms)) return fail(os_error(static_cast<int>(code)));
    ::Sleep(waits_ms[attempt]);
  }
}

// Opens an existing entry itself, a link not followed, for flushing.
win::Handle open_for_flush(const fs::path& path) {
  return win::Handle(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
}

}  // namespace

void File::close() {
  if (is_open()) ::CloseHandle(handle_of(*this));
  handle_ = CLOSED;
}

Result<std::uint64_t> File::size() const {
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(handle_of(*this), &n)) return fail(last_error());
  return static_cast<std::uint64_t>(n.QuadPart);
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  HANDLE h = handle_of(*this);
  KeptPosition kept(h);
  if (!kept.ok()) return fail(last_error());
  return in_pieces(buffer.size(), offset, [&](std::size_t done, DWORD want, DWORD* n, OVERLAPPED* at) {
    return ::ReadFile(h, buffer.data() + done, want, n, at);
  });
}

Result<std::size_t> File::read(std::span<std::uint8_t> buffer) const {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min(buffer.size(), MAX_CALL));
  if (!::ReadFile(handle_of(*this), buffer.data(), want, &n, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail(last_error());
  }
  return static_cast<std::size_t>(n);
}

Status File::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  HANDLE h = handle_of(*this);
  KeptPosition kept(h);
  if (!kept.ok()) return fail(last_error());
  return write_whole(h, offset, bytes);
}

Status File::write_all(std::span<const std::uint8_t> bytes) const {
  return write_whole(handle_of(*this), std::nullopt, bytes);
}

Status File::truncate(std::uint64_t length) const {
  // Unlike SetEndOfFile this leaves the handle's position alone.
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(handle_of(*this), FileEndOfFileInfo, &info, sizeof info))
    return fail(last_error());
  return {};
}

Status File::flush() const {
  HANDLE h = handle_of(*this);
  if (::FlushFileBuffers(h)) return {};
  DWORD code = ::GetLastError();
  if (code != ERROR_ACCESS_DENIED) return fail(os_error(static_cast<int>(code)));
  // A handle opened for reading cannot be flushed; a second one for writing to the same file
  // can, as on POSIX any descriptor can.
  win::Handle writer(::ReOpenFile(h, GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (!writer.valid()) return fail(os_error(static_cast<int>(code)));
  if (!::FlushFileBuffers(writer.get())) return fail(last_error());
  return {};
}

// Windows has no call that starts the write-back without waiting for it.
void File::start_writeback(std::uint64_t, std::uint64_t) const {}

bool File::starts_writeback() { return false; }

Result<File> File::duplicate() const {
  HANDLE copy = nullptr;
  // Not inheritable, as every handle of ours.
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(*this), ::GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
    return fail(last_error());
  return FileAccess::adopt(copy);
}

Result<File> open_file(const fs::path& path, OpenMode mode) {
  struct Way {
    OpenMode mode;
    DWORD access;
    DWORD disposition;
  };
  static constexpr Way ways[] = {
      {OpenMode::read, GENERIC_READ, OPEN_EXISTING},
      {OpenMode::read_write_create, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS},
      {OpenMode::read_write_no_link, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS},
      {OpenMode::write_truncate, GENERIC_WRITE, CREATE_ALWAYS},
      {OpenMode::create_exclusive, GENERIC_READ | GENERIC_WRITE, CREATE_NEW},
      {OpenMode::create_private, GENERIC_WRITE, CREATE_NEW},
  };
  const Way* way = std::find_if(std::begin(ways), std::end(ways),
                                [&](const Way& w) { return w.mode == mode; });
  if (way == std::end(ways)) return fail(os_error(ERROR_INVALID_PARAMETER));
  const DWORD access = way->access;
  const DWORD disposition = way->disposition;
  SECURITY_ATTRIBUTES owner_only{};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (mode == OpenMode::create_private) {
    auto made = owner_only_descriptor();
    if (!made) return fail(made.error());
    descriptor = *made;
    owner_only.nLength = sizeof owner_only;
    owner_only.lpSecurityDescriptor = descriptor;
    owner_only.bInheritHandle = FALSE;
  }
  // Shared for delete too, so that an open file never stops another process replacing,
  // renaming or removing its name. Handles are never inheritable.
  // Without following a link the open reaches the link itself, which is then refused.
  const bool no_link = mode == OpenMode::read_write_no_link;
  HANDLE h = ::CreateFileW(path.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           descriptor ? &owner_only : nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | (no_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                           nullptr);
  DWORD code = ::GetLastError();
  if (descriptor) ::LocalFree(descriptor);
  if (h == INVALID_HANDLE_VALUE) return fail(os_error(static_cast<int>(code)));
  File file = FileAccess::adopt(h);
  if (no_link) {
    auto link = is_link(h);
    if (!link) return fail(link.error());
    if (*link) return fail(os_error(win::LINK_REFUSED));
  }
  return file;
}

Status create_folder(const fs::path& path) {
  if (!::CreateDirectoryW(path.c_str(), nullptr)) return fail(last_error());
  return {};
}

Result<fs::path> local_app_data() {
  wchar_t* folder = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(hr)) {
    if (folder) ::CoTaskMemFree(folder);
    return fail(os_error(static_cast<int>(HRESULT_CODE(hr))));
  }
  fs::path out(folder);
  ::CoTaskMemFree(folder);
  return out;
}

Result<bool> try_lock_exclusive(const File& file) {
  OVERLAPPED o{};
  if (::LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &o))
    return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return fail(os_error(static_cast<int>(code)));
}

// Written through, the move is durable when it returns.
Status replace_file(const fs::path& from, const fs::path& to) {
  return move_with_retry(from, to, MOVEFILE_REPLACE_EXISTING);
}

Result<bool> rename_to_free_name(const fs::path& from, const fs::path& to) {
  auto moved = move_with_retry(from, to, 0);
  if (moved) return true;
  if (is_already_exists(moved.error())) return false;
  return fail(moved.error());
}

Status flush_file(const fs::path& path) {
  win::Handle h = open_for_flush(path);
  if (!h.valid()) {
    DWORD code = ::GetLastError();
    // A running program's file refuses every writer, and only a writer may flush; it was
    // complete, and flushed by whoever wrote it, before it could be started.
    if (code == ERROR_SHARING_VIOLATION) return {};
    return fail(os_error(static_cast<int>(code)));
  }
  if (!::FlushFileBuffers(h.get())) return fail(last_error());
  return {};
}

Status flush_folder(const fs::path& folder) {
  win::Handle h = open_for_flush(folder.empty() ? fs::path(L".") : folder);
  if (!h.valid()) return fail(last_error());
  // Renames are written through and the file system journals its folders; where a folder
  // cannot be flushed by itself (FAT, shares), there is nothing more to make durable.
  if (!::FlushFileBuffers(h.get())) {
    DWORD code = ::GetLastError();
    if (code != ERROR_INVALID_FUNCTION && code != ERROR_ACCESS_DENIED &&
        code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED)
      return fail(os_error(static_cast<int>(code)));
  }
  return {};
}

Status set_temporary_mark(const fs::path& path, bool on) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_error());
  // Only these can be set; the others read back but are refused or ignored when written.
  constexpr DWORD settable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                             FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_TEMPORARY;
  DWORD wanted = attributes & settable;
  wanted = on ? (wanted | FILE_ATTRIBUTE_TEMPORARY) : (wanted & ~DWORD{FILE_ATTRIBUTE_TEMPORARY});
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileAttributesW(path.c_str(), wanted)) return fail(last_error());
  return {};
}

Result<EntryKind> entry_kind(const fs::path& path) {
  // The entry itself, never what a link or junction points at.
  win::Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    DWORD code = ::GetLastError();
    if (is_missing(code)) return EntryKind::none;
    return fail(os_error(static_cast<int>(code)));
  }
  auto info = attributes_of(h.get());
  if (!info) return fail(info.error());
  if (is_link_entry(*info)) return EntryKind::link;
  if (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return EntryKind::other;
  return EntryKind::file;
}

Result<std::uint64_t> free_space(const fs::path& path) {
  ULARGE_INTEGER available{};
  if (::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr))
    return static_cast<std::uint64_t>(available.QuadPart);
  // The call wants a folder; a file's own folder is on the same volume.
  if (::GetLastError() == ERROR_DIRECTORY && path.has_parent_path())
    return free_space(path.parent_path());
  return fail(last_error());
}

Result<fs::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(last_error());
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<fs::path> canonical_path(const fs::path& path) {
  win::Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(last_error());
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(last_error());
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n + 1);
  }
  // The answer is in the long-path form; people know the plain one.
  std::wstring_view view(buffer);
  if (view.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\\\" + std::wstring(view.substr(8)));
  if (view.starts_with(L"\\\\?\\")) return fs::path(std::wstring(view.substr(4)));
  return fs::path(buffer);
}

void detail::fill_random(std::span<std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), ULONG{1} << 30));
    if (BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, bytes.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      bytes = bytes.subspan(n);
  }
}

bool is_absolute_host_path(const fs::path& path) {
  const std::wstring& p = path.native();
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  auto letter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
  // A drive with a root: "C:\..."; "C:x" is relative to that drive's current folder.
  if (p.size() >= 3 && letter(p[0]) && p[1] == L':' && separator(p[2])) return true;
  // A share: "\\server\share", the server and share names not empty.
  if (p.size() < 5 || !separator(p[0]) || !separator(p[1]) || separator(p[2])) return false;
  std::size_t server_end = 2;
  while (server_end < p.size() && !separator(p[server_end])) ++server_end;
  std::size_t share = server_end + 1;
  return share < p.size() && !separator(p[share]);
}

}  // namespace vesk::platform
