/*
 * Checks how files and folders get names that are not yet taken, and how long such entries last.
 * Entries from create_unique and move_to_unique are owned by a scoped path that removes them at
 * the end of its scope unless keep() was called, so many tests act in an inner block and look at
 * the disk after it. Other tests cover the errors that tell a taken name from a missing folder,
 * the pattern by which generated names are recognised, and the permissions of private files.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "support/host.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using platform::UniqueKind;
using test::read_text;
using test::TempDir;
using test::write_text;

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CreateUnique, NamesAreNewAndFollowPrefixAndSuffix) {
  TempDir dir;
  for (UniqueKind kind : {UniqueKind::file, UniqueKind::folder}) {
    std::set<fs::path> seen;
    // Holding the entries keeps all of them on disk until the round ends. If each were removed at
    // once, a later name could rightly repeat an earlier one and the check for duplicates would
    // mean nothing.
    std::vector<platform::UniqueEntry> held;
    for (int i = 0; i < 20; ++i) {
      auto made = platform::create_unique(dir.path(), ".pre-", ".suf", kind);
      ASSERT_TRUE(made) << made.error().message();
      const fs::path& path = made->path.path();
      EXPECT_EQ(path.parent_path(), dir.path());
      std::string name = path.filename().string();
      EXPECT_TRUE(name.starts_with(".pre-") && name.ends_with(".suf")) << name;
      // Five characters of prefix, six generated ones and four of suffix make 15.
      EXPECT_EQ(name.size(), 5u + 6u + 4u) << name;
      EXPECT_EQ(fs::is_directory(path), kind == UniqueKind::folder);
      EXPECT_EQ(made->file.is_open(), kind == UniqueKind::file);
      EXPECT_TRUE(seen.insert(path).second) << name;
      // Moved last, because path refers into the entry being moved.
      held.push_back(std::move(*made));
    }
  }
}

// A file is open for writing; a folder goes with everything in it.
TEST(CreateUnique, EntryIsRemovedUnlessKept) {
  // One test body serves both kinds: fill writes through the open handle of a file, or into a
  // subfolder of a folder. An ASSERT inside fill only leaves the lambda, so the caller runs on and
  // the final read shows the loss.
  struct Case {
    UniqueKind kind;
    std::function<void(platform::UniqueEntry&, std::string_view)> fill;
    fs::path inside;  // where fill left the text, below the entry
  };
  auto write_open_file = [](platform::UniqueEntry& entry, std::string_view text) {
    ASSERT_TRUE(entry.file.write_all(bytes_of(text)));
  };
  auto write_below = [](platform::UniqueEntry& entry, std::string_view text) {
    write_text(entry.path.path() / "deep/file", text);
  };
  const Case cases[] = {
      {UniqueKind::file, write_open_file, ""},
      {UniqueKind::folder, write_below, "deep/file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path dropped, kept;
    {
      auto a = platform::create_unique(dir.path(), "a", "", c.kind);
      auto b = platform::create_unique(dir.path(), "b", "", c.kind);
      ASSERT_TRUE(a && b);
      c.fill(*a, "first");
      c.fill(*b, "second");
      // Both paths are copied out, since the entries that own them are gone when the disk is
      // checked.
      dropped = a->path.path();
      kept = b->path.path();
      // Only b is kept, so the end of the block must remove a and leave b with its text.
      b->path.keep();
    }
    EXPECT_FALSE(fs::exists(dropped));
    // An empty inside is not joined on, because appending an empty path adds a trailing separator,
    // which does not name a file.
    EXPECT_EQ(read_text(c.inside.empty() ? kept : kept / c.inside), "second");
  }
}

TEST(CreateUnique, OtherFailuresEndAtOnce) {
  TempDir dir;
  for (UniqueKind kind : {UniqueKind::file, UniqueKind::folder}) {
    // The parent folder is absent, so no other name could help. The error must come back as
    // not-found and must not pass for a taken name.
    auto made = platform::create_unique(dir / "missing", "x", "", kind);
    ASSERT_FALSE(made);
    EXPECT_TRUE(platform::is_not_found(made.error())) << made.error().message();
    EXPECT_FALSE(platform::is_already_exists(made.error()));
  }
}

TEST(ScopedPath, MovedFromOwnsNothingAndAssignmentRemovesTheOld) {
  TempDir dir;
  write_text(dir / "one", "1");
  write_text(dir / "two", "2");
  {
    platform::ScopedPath one(dir / "one");
    platform::ScopedPath moved(std::move(one));
    // An empty path is what keeps the moved-from object from removing the file its successor now
    // owns.
    EXPECT_TRUE(one.path().empty());
    platform::ScopedPath two(dir / "two");
    // Assignment removes the file "two" at once and takes over "one", which then lives until the
    // block ends.
    two = std::move(moved);
    EXPECT_FALSE(fs::exists(dir / "two"));
    EXPECT_TRUE(fs::exists(dir / "one"));
  }
  EXPECT_FALSE(fs::exists(dir / "one"));
}

TEST(AlreadyExists, CreationOfATakenNameSaysSo) {
  TempDir dir;
  write_text(dir / "file", "old");
  fs::create_directory(dir / "folder");
  // Where links cannot be made, only the link check is left out; the other cases still run.
  const auto no_links = test::links_unavailable();
  if (!no_links) fs::create_symlink(dir / "file", dir / "link");
  struct Case {
    const char* name;
    Status made;
  };
  // Reduces an open to its status, so that files and folders fit in one table. A file that did
  // open closes here.
  auto open_status = [](const fs::path& path, platform::OpenMode mode) -> Status {
    auto file = platform::open_file(path, mode);
    if (!file) return fail(file.error());
    return {};
  };
  // All the attempts run while this table is built; the loop further down only judges their
  // results.
  const Case cases[] = {
      {"exclusive file over a file", open_status(dir / "file", platform::OpenMode::create_exclusive)},
      {"private file over a file", open_status(dir / "file", platform::OpenMode::create_private)},
      {"exclusive file over a folder",
       open_status(dir / "folder", platform::OpenMode::create_exclusive)},
      {"folder over a folder", platform::create_folder(dir / "folder")},
      {"folder over a file", platform::create_folder(dir / "file")},
  };
  if (!no_links) {
    // The link leads to an existing file. Creation must refuse the link itself and not open what
    // it points to.
    Status over_link = open_status(dir / "link", platform::OpenMode::create_private);
    ASSERT_FALSE(over_link) << "private file over a link";
    EXPECT_TRUE(platform::is_already_exists(over_link.error())) << over_link.error().message();
  }
  for (const Case& c : cases) {
    ASSERT_FALSE(c.made) << c.name;
    EXPECT_TRUE(platform::is_already_exists(c.made.error())) << c.name << ": "
                                                             << c.made.error().message();
  }
  // A refused creation must not have emptied or changed the file that held the name.
  EXPECT_EQ(read_text(dir / "file"), "old");

  // With the parent missing, the failure is not-found, which also shows that create_folder makes
  // one level and not the folders above it.
  auto missing = platform::create_folder(dir / "none/inner");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(platform::is_already_exists(missing.error()));
  EXPECT_TRUE(platform::is_not_found(missing.error()));
}

TEST(CreatePrivate, OnlyTheOwnerMayReadOrWrite) {
  TempDir dir;
  auto file = platform::open_file(dir / "secret", platform::OpenMode::create_private);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->write_all(bytes_of("key")));
  file->close();
  EXPECT_EQ(read_text(dir / "secret"), "key");
#ifdef _WIN32
  // The content check has already run by now, so only the permission bits go unchecked on Windows.
  GTEST_SKIP() << "Windows keeps the owner-only rule in the file's access list, which "
                  "std::filesystem permissions do not show";
#else
  // Compares the whole set of bits, so any right for group or others fails as surely as a missing
  // owner right.
  EXPECT_EQ(fs::status(dir / "secret").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(CreateUnique, GivenNamesAreRecognisedAndOthersAreNot) {
  TempDir dir;
  for (UniqueKind kind : {UniqueKind::file, UniqueKind::folder}) {
    auto made = platform::create_unique(dir.path(), ".pre-", ".suf", kind);
    ASSERT_TRUE(made);
    std::string name = made->path.path().filename().string();
    EXPECT_TRUE(platform::is_unique_name(name, ".pre-", ".suf")) << name;
    // Without the suffix in the pattern, ten characters follow the prefix instead of six, so the
    // name must be refused.
    EXPECT_FALSE(platform::is_unique_name(name, ".pre-")) << name;
    EXPECT_FALSE(platform::is_unique_name(name, ".pr-", ".suf")) << name;
  }
  struct Case {
    const char* name;
    bool given;
  };
  // Exactly six ASCII letters or digits must follow the prefix. The last case has six bytes there,
  // but two of them form one accented letter, so the length fits and the characters do not. Its
  // literal is split because the 9 would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"x-Ab3dE9", true},    {"x-Ab3dE", false},   {"x-Ab3dE90", false},
      {"x-Ab3d-9", false},   {"y-Ab3dE9", false},  {"x-Ab3\xC3\xA9" "9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::is_unique_name(c.name, "x-"), c.given) << c.name;
}

TEST(MoveToUnique, MovesBesideAndRemovesUnlessKept) {
  TempDir dir;
  write_text(dir / "a/inner/file", "a");
  write_text(dir / "b/file", "b");
  fs::path kept;
  {
    // Both moves ask for the same prefix in the same folder, so the generated part has to keep
    // them apart.
    auto a = platform::move_to_unique(dir / "a", "aside-");
    auto b = platform::move_to_unique(dir / "b", "aside-");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(read_text(a->path() / "inner/file"), "a");
    EXPECT_EQ(a->path().parent_path(), dir.path());
    EXPECT_TRUE(platform::is_unique_name(a->path().filename().string(), "aside-"));
    kept = b->path();
    b->keep();
  }
  EXPECT_EQ(read_text(kept / "file"), "b");
  std::size_t left = 0;
  // Counts whatever is not the kept folder. Zero shows that a went with its whole tree and that
  // neither source remained.
  for (const auto& entry : fs::directory_iterator(dir.path())) left += entry.path() != kept;
  EXPECT_EQ(left, 0u);
  auto missing = platform::move_to_unique(dir / "none", "aside-");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::is_not_found(missing.error())) << missing.error().message();
}

}  // namespace
}  // namespace vesk
