// The platform's files: open modes, positional I/O, the lock between handles, replace in one
// step, entry kinds, free space and canonical paths.

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "contract.hpp"
#include "support/host.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {
namespace {

using platform::EntryKind;
using platform::File;
using platform::OpenMode;

// The helpers turn failures into values that a comparison can show. open records a failure and
// returns a closed File, and the two readers return the error's message in angle brackets, which
// matches no expected content.
class FileContract : public ::testing::Test {
 protected:
  File open(const fs::path& path, OpenMode mode) {
    auto file = platform::open_file(path, mode);
    if (!file) ADD_FAILURE() << utf8_of(path) << ": " << file.error().message();
    // ADD_FAILURE does not end the test, so the caller goes on with a File that is not open.
    return file ? std::move(*file) : File();
  }
  static std::string read_at(const File& file, std::uint64_t offset, std::size_t n) {
    std::string out(n, '\0');
    auto got = file.read_at(offset, {reinterpret_cast<std::uint8_t*>(out.data()), n});
    if (!got) return "<" + got.error().message() + ">";
    // Cut to the count really read, so a short read shows as a shorter string and not as trailing
    // zero bytes.
    out.resize(*got);
    return out;
  }
  // Reads from the handle's own position and moves it, unlike read_at. Tests mix the two to show
  // that they do not disturb each other.
  static std::string read_next(const File& file, std::size_t n) {
    std::string out(n, '\0');
    auto got = file.read({reinterpret_cast<std::uint8_t*>(out.data()), n});
    if (!got) return "<" + got.error().message() + ">";
    out.resize(*got);
    return out;
  }

  TempDir dir;
};

TEST_F(FileContract, OpenModesCreateTruncateOrRefuse) {
  const fs::path path = dir / "file";
  auto missing = platform::open_file(path, OpenMode::read);
  ASSERT_FALSE(missing) << "read needs an existing file";
  EXPECT_TRUE(platform::is_not_found(missing.error())) << missing.error().message();
  EXPECT_FALSE(fs::exists(path));

  { File f = open(path, OpenMode::create_exclusive); ASSERT_TRUE(f.write_all(bytes_of("first"))); }
  // The first handle was closed at the end of its block, so this refusal comes from the existing
  // name and not from an open handle.
  auto again = platform::open_file(path, OpenMode::create_exclusive);
  ASSERT_FALSE(again) << "an existing name fails";
  EXPECT_TRUE(platform::is_already_exists(again.error())) << again.error().message();
  EXPECT_EQ(contents(path), "first") << "and is left as it was";

  { File f = open(path, OpenMode::read_write_create); EXPECT_EQ(f.size().value(), 5u); }
  EXPECT_EQ(contents(path), "first") << "read_write_create never truncates";

  { File f = open(path, OpenMode::write_truncate); ASSERT_TRUE(f.write_all(bytes_of("2nd"))); }
  // The new text is shorter than "first" on purpose: without truncation the file would read
  // "2ndst".
  EXPECT_EQ(contents(path), "2nd");

  { File f = open(dir / "made", OpenMode::write_truncate); EXPECT_TRUE(f.is_open()); }
  { File f = open(dir / "made too", OpenMode::read_write_create); EXPECT_TRUE(f.is_open()); }
  EXPECT_TRUE(fs::is_regular_file(dir / "made"));
  EXPECT_TRUE(fs::is_regular_file(dir / "made too"));
  // The modes that create a file do not create its parent folder.
  EXPECT_FALSE(platform::open_file(dir / "absent" / "file", OpenMode::read_write_create));
}

TEST_F(FileContract, PositionalWritesNeverMoveThePosition) {
  const fs::path path = dir / "file";
  File f = open(path, OpenMode::read_write_create);
  ASSERT_TRUE(f.write_all(bytes_of("hello")));
  ASSERT_TRUE(f.write_at(0, bytes_of("J")));
  ASSERT_TRUE(f.write_at(2, bytes_of("LL")));
  ASSERT_TRUE(f.write_all(bytes_of("!")));  // lands where the plain write left off
  // "hello" leaves the position at 5. The positional writes change bytes 0, 2 and 3, and "!" still
  // lands at byte 5.
  EXPECT_EQ(contents(path), "JeLLo!");

  // Past the end the file grows, and the gap reads as zero bytes.
  ASSERT_TRUE(f.write_at(9, bytes_of("z")));
  // One byte at offset 9 makes the size 10, with bytes 6 to 8 as the gap. The position is still 6,
  // so the "?" written next fills the first byte of that gap.
  EXPECT_EQ(f.size().value(), 10u);
  // The length is given because the text contains NUL bytes, which would end a plain literal.
  EXPECT_EQ(contents(path), std::string("JeLLo!\0\0\0z", 10));
  ASSERT_TRUE(f.write_all(bytes_of("?")));
  EXPECT_EQ(read_at(f, 0, 10), std::string("JeLLo!?\0\0z", 10));
}

TEST_F(FileContract, PositionalReadsNeverMoveThePosition) {
  const fs::path path = dir / "file";
  ASSERT_TRUE(platform::write_file_atomically(path, "0123456789"));
  File f = open(path, OpenMode::read);
  EXPECT_EQ(read_next(f, 3), "012");
  EXPECT_EQ(read_at(f, 7, 2), "78");
  EXPECT_EQ(read_at(f, 0, 1), "0");
  // The first plain read left the position at 3, and the reads at 7 and 0 have not moved it.
  EXPECT_EQ(read_next(f, 3), "345");

  // Only bytes 8 and 9 are left, so two of the five come back and the read still succeeds. At or
  // past the end the result is empty, again without an error.
  EXPECT_EQ(read_at(f, 8, 5), "89") << "short only at the end";
  EXPECT_EQ(read_at(f, 10, 4), "");
  EXPECT_EQ(read_at(f, 1000, 4), "");
  std::array<std::uint8_t, 4> four{};
  EXPECT_TRUE(f.read_exact_at(6, four));
  EXPECT_EQ(std::string(four.begin(), four.end()), "6789");
  // From offset 7 only three bytes remain for a buffer of four. read_at would accept that as a
  // short read.
  EXPECT_FALSE(f.read_exact_at(7, four)) << "an exact read past the end fails";
  // The position is still 6, so the exact reads did not move it either, not even the failed one.
  EXPECT_EQ(read_next(f, 100), "6789");
  EXPECT_EQ(read_next(f, 100), "") << "0 at the end";
}

TEST_F(FileContract, SizeTruncateFlushAndClose) {
  const fs::path path = dir / "file";
  File f = open(path, OpenMode::read_write_create);
  EXPECT_EQ(f.size().value(), 0u);
  ASSERT_TRUE(f.write_at(0, bytes_of("abcdefgh")));
  EXPECT_EQ(f.size().value(), 8u);
  ASSERT_TRUE(f.truncate(3));
  EXPECT_EQ(f.size().value(), 3u);
  // truncate also grows a file: cut from 8 bytes to 3 and then set to 6, it ends in three zero
  // bytes, and the old "def" does not come back.
  ASSERT_TRUE(f.truncate(6));
  EXPECT_EQ(contents(path), std::string("abc\0\0\0", 6));
  EXPECT_TRUE(f.flush());

  File moved = std::move(f);
  // Moving hands the open handle over, so exactly one File is left to close it.
  EXPECT_FALSE(f.is_open());
  EXPECT_TRUE(moved.is_open());
  moved.close();
  EXPECT_FALSE(moved.is_open());
  moved.close();  // closing twice is harmless
  EXPECT_EQ(contents(path), std::string("abc\0\0\0", 6));
}

TEST_F(FileContract, LockExcludesASecondHandleUntilTheFirstIsDropped) {
  const fs::path path = dir / "game.lock";
  File first = open(path, OpenMode::read_write_create);
  File second = open(path, OpenMode::read_write_create);
  ASSERT_EQ(platform::try_lock_exclusive(first).value(), true);
  // false means that someone else holds the lock; an error would be a failed Result instead. The
  // lock belongs to the handle, not the process: POSIX record locks through fcntl would let this
  // second handle in.
  EXPECT_EQ(platform::try_lock_exclusive(second).value(), false)
      << "two handles of one process exclude each other";
  EXPECT_EQ(platform::try_lock_exclusive(second).value(), false) << "and the refusal never waits";
  first.close();
  // The handle that was refused can take the lock later without being opened again.
  EXPECT_EQ(platform::try_lock_exclusive(second).value(), true);
  File third = open(path, OpenMode::read_write_create);
  // The lock has passed to second, so closing first did not leave the file open to everyone.
  EXPECT_EQ(platform::try_lock_exclusive(third).value(), false);
}

TEST_F(FileContract, ReplaceTakesTheNewFileInOneStep) {
  const fs::path target = dir / "record.json";
  const fs::path next = dir / "record.json.tmp";
  ASSERT_TRUE(platform::write_file_atomically(target, "old"));
  ASSERT_TRUE(platform::write_file_atomically(next, "new"));
  ASSERT_TRUE(platform::replace_file(next, target));
  EXPECT_EQ(contents(target), "new");
  // The source is moved, not copied, so its name is gone afterwards.
  EXPECT_FALSE(fs::exists(next));

  ASSERT_TRUE(platform::write_file_atomically(dir / "fresh.tmp", "first"));
  ASSERT_TRUE(platform::replace_file(dir / "fresh.tmp", dir / "fresh")) << "no target yet";
  EXPECT_EQ(contents(dir / "fresh"), "first");

  auto missing = platform::replace_file(dir / "absent", target);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message().empty());
  EXPECT_EQ(contents(target), "new") << "a failed replace leaves the target alone";
}

TEST_F(FileContract, AnOpenFileNeverBlocksRenameOrDelete) {
  ASSERT_TRUE(platform::write_file_atomically(dir / "other", "x"));
  // Both handles are opened under the old name and kept through the rename and the delete, to show
  // that they belong to the file and not to its name.
  File writer = open(dir / "other", OpenMode::read_write_create);
  File reader = open(dir / "other", OpenMode::read);
  std::error_code ec;
  // On Windows this works only if the handles were opened with delete sharing.
  fs::rename(dir / "other", dir / "renamed", ec);
  EXPECT_FALSE(ec) << "rename of an open file: " << ec.message();
  ASSERT_TRUE(writer.write_at(0, bytes_of("still mine")));
  EXPECT_EQ(read_at(reader, 0, 32), "still mine") << "both handles follow the file";
  EXPECT_TRUE(fs::remove(dir / "renamed", ec)) << "delete of an open file: " << ec.message();
  EXPECT_EQ(read_at(reader, 0, 5), "still") << "an open handle outlives the name";
  // Placed after the checks that hold on each host, so that only the last one, about the name
  // being gone, is skipped.
  if (auto wine = test::wine_version())
    GTEST_SKIP() << "Wine " << *wine
                 << ": a file deleted while open keeps its name until its last handle closes";
  EXPECT_EQ(platform::entry_kind(dir / "renamed").value(), EntryKind::none);
}

TEST_F(FileContract, AnOpenReaderNeverBlocksReplace) {
  if (host.open_target_blocks_replace) GTEST_SKIP() << "this host refuses it; the backend retries";
  const fs::path target = dir / "target";
  ASSERT_TRUE(platform::write_file_atomically(target, "old"));
  File reader = open(target, OpenMode::read);
  ASSERT_TRUE(platform::write_file_atomically(dir / "next", "new"));
  auto replaced = platform::replace_file(dir / "next", target);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(read_at(reader, 0, 16), "old") << "the open handle keeps the file it opened";
  // target now names a different file from the one reader holds, and that older handle must not
  // get in the way of a further replace.
  ASSERT_TRUE(platform::write_file_atomically(target, "newer")) << "again while still open";
  EXPECT_EQ(contents(target), "newer");
}

TEST_F(FileContract, AtomicWriteLeavesNoTemporaryFile) {
  const fs::path target = dir / "folder.json";
  ASSERT_TRUE(platform::write_file_atomically(target, "one"));
  ASSERT_TRUE(platform::write_file_atomically(target, std::string(100'000, 'x')));
  EXPECT_EQ(contents(target), std::string(100'000, 'x'));
  // Collecting the names, rather than counting entries, makes a failure print the leftover file.
  std::set<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<fs::path>{"folder.json"});
  EXPECT_FALSE(platform::write_file_atomically(dir / "absent" / "x.json", "x"));
}

TEST_F(FileContract, FlushPoolReportsItsFirstFailureOnceAndClosesWhatItWasGiven) {
  platform::FlushPool pool;
  std::vector<fs::path> locks;
  for (int i = 0; i < 12; ++i) {
    locks.push_back(dir / ("file" + std::to_string(i)));
    File f = open(locks.back(), OpenMode::read_write_create);
    ASSERT_TRUE(f.write_all(bytes_of(std::string(300'000, 'a' + i))));
    // The lock serves as a probe. It lasts as long as the handle is open, so being able to take it
    // again later proves that the pool closed the handle.
    ASSERT_EQ(platform::try_lock_exclusive(f).value(), true);
    // Hints on handles that are flushed, and closed, while the hints may still be waiting.
    pool.start_writeback(f, 0, 100'000);
    pool.start_writeback(f, 100'000, 0);
    // The pool takes over the handle here, while the hints just given for it may still be queued.
    // f must not be used afterwards.
    pool.flush(std::move(f));
  }
  // The flag is true for folders and false for files. This entry exists; the next two do not, and
  // they supply the failures.
  pool.flush(dir.path(), true);
  pool.flush(dir / "absent", false);
  pool.flush(dir / "absent folder", true);
  // Two flushes fail but one error comes back. The second wait succeeds, so the other failure is
  // not kept for later.
  auto first = pool.wait();
  ASSERT_FALSE(first) << "a flush of a missing entry fails";
  EXPECT_TRUE(platform::is_not_found(first.error())) << first.error().message();
  EXPECT_TRUE(pool.wait()) << "a failure is reported once";

  // Every handle the pool was given, hints' included, is closed when wait returns.
  for (const fs::path& path : locks) {
    File again = open(path, OpenMode::read_write_create);
    // Would be refused if the pool, or a hint it had queued, still held a handle on this file.
    EXPECT_EQ(platform::try_lock_exclusive(again).value(), true) << utf8_of(path);
    EXPECT_EQ(contents(path).size(), 300'000u);
  }
  pool.flush(dir / "file0", false);
  EXPECT_TRUE(pool.wait()) << "the pool works on after a failure";
}

TEST_F(FileContract, EntryKindsSeeLinksThemselves) {
  ASSERT_TRUE(platform::write_file_atomically(dir / "file", "x"));
  fs::create_directory(dir / "folder");
  EXPECT_EQ(platform::entry_kind(dir / "absent").value(), EntryKind::none);
  EXPECT_EQ(platform::entry_kind(dir / "file" / "below").value(), EntryKind::none)
      << "below a file is nothing, not an error";
  EXPECT_EQ(platform::entry_kind(dir / "file").value(), EntryKind::file);
  EXPECT_EQ(platform::entry_kind(dir / "folder").value(), EntryKind::directory);

  std::error_code ec;
  fs::create_symlink(dir / "file", dir / "to-file", ec);
  // The checks above need no links and have already run, so a system without the right to make
  // links skips only the rest.
  if (ec) GTEST_SKIP() << "this system does not let the test make links: " << ec.message();
  fs::create_directory_symlink(dir / "folder", dir / "to-folder", ec);
  ASSERT_FALSE(ec) << ec.message();
  // A link to nothing still counts as a link. Following it would give none, as for "absent".
  fs::create_symlink(dir / "absent", dir / "dangling", ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const char* name : {"to-file", "to-folder", "dangling"})
    EXPECT_EQ(platform::entry_kind(dir / name).value(), EntryKind::link) << name;
}

TEST_F(FileContract, FreeSpaceIsWhatTheUserMayUse) {
  auto free = platform::free_space(dir.path());
  ASSERT_TRUE(free) << free.error().message();
  const fs::space_info space = fs::space(dir.path());
  EXPECT_GT(*free, 0u);
  EXPECT_LE(*free, space.capacity);
  // Others write to the volume meanwhile: near the standard library's figure, not equal.
  const std::uint64_t low = std::min<std::uint64_t>(*free, space.available);
  const std::uint64_t high = std::max<std::uint64_t>(*free, space.available);
  // The allowed gap is 5% of the larger figure or 256 MiB, whichever is more: 5 GiB at 100 GiB
  // free, but 256 MiB at 1 GiB, where 5% would be only about 51 MiB.
  EXPECT_LT(high - low, std::max<std::uint64_t>(high / 20, 256ull << 20));
  EXPECT_FALSE(platform::free_space(dir / "absent" / "deeper"));
}

TEST_F(FileContract, CanonicalPathsAreAbsoluteAndResolved) {
  fs::create_directories(dir / "a" / "b");
  ASSERT_TRUE(platform::write_file_atomically(dir / "a" / "b" / "f", "x"));
  // The temporary folder may itself lie behind a link, so expected paths are built from its
  // canonical form and not from dir.
  auto base = platform::canonical_path(dir.path());
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_TRUE(platform::is_absolute_host_path(*base));
  EXPECT_EQ(platform::canonical_path(*base).value(), *base) << "canonical is a fixed point";

  EXPECT_EQ(platform::canonical_path(dir / "a" / "." / "b" / ".." / "b" / "f").value(),
            *base / "a" / "b" / "f");
  EXPECT_FALSE(platform::canonical_path(dir / "absent"));

  // The working folder belongs to the whole process. It is put back before the result is looked
  // at, because value() on a failure could leave the test early and strand later tests in a folder
  // that gets deleted.
  const fs::path before = fs::current_path();
  fs::current_path(dir / "a");
  auto relative = platform::canonical_path(fs::path("b") / "f");
  fs::current_path(before);
  EXPECT_EQ(relative.value(), *base / "a" / "b" / "f") << "relative to the working folder";

  std::error_code ec;
  fs::create_directory_symlink(dir / "a" / "b", dir / "link", ec);
  if (ec) GTEST_SKIP() << "this system does not let the test make links: " << ec.message();
  EXPECT_EQ(platform::canonical_path(dir / "link" / "f").value(), *base / "a" / "b" / "f");
}

TEST(PathContract, HostAbsolutenessAgreesWithTheStandardLibrary) {
  // Relative forms of every host, and this host's own absolute folders.
  std::vector<fs::path> cases = {"", "a", "a/b", "./a", "../a", fs::temp_directory_path(),
                                 fs::current_path(), fs::current_path().root_path()};
  // The list keeps to forms on which the backend and the standard library must agree, among them
  // the empty path, which is not absolute.
  for (const fs::path& path : cases)
    EXPECT_EQ(platform::is_absolute_host_path(path), path.is_absolute()) << path;
}

TEST(PathContract, RandomNamesUseLettersAndDigitsAndDiffer) {
  std::set<std::string> seen;
  // Length 0 is allowed and gives an empty name, which passes the character check with nothing to
  // look at.
  for (std::size_t n : {0u, 1u, 8u, 33u, 200u}) {
    std::string name = platform::random_name(n);
    EXPECT_EQ(name.size(), n);
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    })) << name;
  }
  for (int i = 0; i < 50; ++i) seen.insert(platform::random_name(12));
  // With 62 possible characters in 12 places there are about 3 * 10^21 names, so a repeat among 50
  // points to a broken generator and not to chance.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PathContract, LocalAppDataIsAnAbsoluteFolder) {
  auto folder = platform::local_app_data();
  ASSERT_TRUE(folder) << folder.error().message();
  // Only the form of the path is checked, not whether the folder exists.
  EXPECT_TRUE(platform::is_absolute_host_path(*folder)) << *folder;
}

}  // namespace
}  // namespace vesk::test
