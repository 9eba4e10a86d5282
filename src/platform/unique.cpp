/*
 * Creates files and folders under random names that nobody else holds, and deletes them again
 * through ScopedPath unless they are kept. take_free_name draws names and hands each to a callback
 * that tries to claim it, so create_unique and move_to_unique differ only in how they claim.
 * is_unique_name recognises names of the same shape afterwards.
 */
#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace vesk::platform {

ScopedPath::ScopedPath(ScopedPath&& other) noexcept
    : path_(std::move(other.path_)), kept_(other.kept_) {
  // A moved-from path has no guaranteed value; cleared, it makes the other destructor delete
  // nothing.
  other.path_.clear();
}

ScopedPath& ScopedPath::operator=(ScopedPath&& other) noexcept {
  if (this != &other) {
    // The entry held so far is deleted before the new one is taken over.
    remove();
    path_ = std::move(other.path_);
    kept_ = other.kept_;
    other.path_.clear();
  }
  return *this;
}

ScopedPath::~ScopedPath() { remove(); }

void ScopedPath::remove() {
  if (kept_ || path_.empty()) return;
  std::error_code ignored;
  // Takes a single file or a whole folder tree; a failure is dropped, since the destructor has
  // nobody to report it to.
  fs::remove_all(path_, ignored);
  path_.clear();
}

std::string random_name(std::size_t n) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < n) {
    std::uint8_t bytes[32];
    detail::fill_random(bytes);
    // Byte 247 gives index 61, the final '9'; 248 to 255 are skipped because they would favour the
    // first eight letters.
    for (std::uint8_t b : bytes)
      if (b < 248 && out.size() < n) out.push_back(alphabet[b % 62]);  // 248 = 4 * 62: no bias
  }
  return out;
}

namespace {

// Six letters of 62 leave a clash to a folder of millions of leftovers; the bound only ends a
// loop that a broken random source would never leave.
constexpr std::size_t LETTERS = 6;
constexpr int ATTEMPTS = 100;

// The one walk over random names: make tries to take a name and answers false when the name
// is taken already.
template <class Make>
Result<fs::path> take_free_name(const fs::path& folder, std::string_view prefix,
                                std::string_view suffix, Make make) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    fs::path candidate = folder / (std::string(prefix) + random_name(LETTERS) + std::string(suffix));
    Result<bool> taken = make(candidate);
    // Only a taken name earns another draw; a real failure, such as a missing folder, ends the
    // walk at once.
    if (!taken) return fail(taken.error());
    if (*taken) return candidate;
  }
  return fail(LauncherError::os(std::make_error_code(std::errc::file_exists)));
}

// Success, false for a taken name, or the failure.
Result<bool> taken_unless_exists(const Status& made) {
  if (made) return true;
  if (is_already_exists(made.error())) return false;
  return fail(made.error());
}

}  // namespace

Result<UniqueEntry> create_unique(const fs::path& folder, std::string_view prefix,
                                  std::string_view suffix, UniqueKind kind) {
  UniqueEntry entry;
  // Creating the entry is itself the test for a free name, so no other process can slip in between
  // a check and the creation.
  auto path = take_free_name(folder, prefix, suffix, [&](const fs::path& candidate) {
    if (kind == UniqueKind::folder) return taken_unless_exists(create_folder(candidate));
    auto opened = open_file(candidate, OpenMode::create_exclusive);
    if (!opened) return taken_unless_exists(fail(opened.error()));
    entry.file = std::move(*opened);
    return Result<bool>(true);
  });
  if (!path) return fail(path.error());
  // Ownership starts only after success, so a name found taken is never deleted here.
  entry.path = ScopedPath(std::move(*path));
  return entry;
}

Result<ScopedPath> move_to_unique(const fs::path& from, std::string_view prefix) {
  // The candidates lie in the entry's own folder, so the rename does not change folders.
  auto path = take_free_name(from.parent_path(), prefix, "", [&](const fs::path& candidate) {
    return rename_to_free_name(from, candidate);
  });
  if (!path) return fail(path.error());
  return ScopedPath(std::move(*path));
}

bool is_unique_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The exact length comes first: it keeps prefix and suffix from overlapping and the range below
  // valid. With prefix "a-" and suffix ".part", "a-Xy12Zz.part" has 2 + 6 + 5 = 13 characters and
  // passes.
  if (name.size() != prefix.size() + LETTERS + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return false;
  auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  return std::all_of(name.begin() + prefix.size(), name.end() - suffix.size(), letter);
}

}  // namespace vesk::platform
