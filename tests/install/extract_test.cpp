/*
 * Builds small archives, often with false headers, and checks what extract_archive writes or
 * refuses. The writer's overrides let an entry declare a size, checksum, method or mode that its
 * data doesn't have. Most refusals are decided from the directory of entries before the first
 * write, so those tests also require an empty destination; wrong lengths and checksums show up
 * only while reading. The caller's expected total must equal the declared one, and run fills it in
 * unless a test passes its own.
 */
#include "install/extract.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "download/manifest.hpp"
#include "install/zip_fixtures.hpp"
#include "install/zip_reader.hpp"
#include "install/zip_writer.hpp"
#include "platform/files.hpp"
#include "support/host.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

using test::RecordingChannel;

namespace fs = std::filesystem;
using test::TempDir;

// Sums what the headers claim, not what the data holds, so an entry with a false size still passes
// the total check and reaches the check a test is after.
std::uint64_t declared_total(const std::vector<ZipWriterEntry>& entries) {
  std::uint64_t sum = 0;
  for (const auto& e : entries) sum += e.overrides.uncompressed_size.value_or(e.data.size());
  return sum;
}

// The archive lives beside the destination, so anything written outside it shows up.
class Extract : public testing::Test {
 protected:
  void SetUp() override { fs::create_directory(out()); }
  fs::path archive() const { return dir_ / "a.zip"; }
  fs::path out() const { return dir_ / "out"; }

  // Rewrites a.zip on each call but doesn't empty the destination, so tests that loop recreate
  // out() themselves.
  Status run(const std::vector<ZipWriterEntry>& entries, std::optional<std::uint64_t> expected = {},
             const std::optional<ProgressTarget>& progress = std::nullopt) {
    test::make_zip(archive(), entries);
    return extract_archive(archive(), out(), expected.value_or(declared_total(entries)), progress);
  }

  // Nothing but the archive and the destination next to each other, ever.
  void expect_nothing_outside() const {
    std::set<std::string> top;
    for (auto& item : fs::directory_iterator(dir_.path())) top.insert(item.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"a.zip", "out"}));
  }

  TempDir dir_;
};

// A failed ASSERT here returns only from this helper; the calling test goes on.
void expect_error(const Status& status, const LocalizedText& text) {
  ASSERT_FALSE(status) << "expected " << text.en;
  EXPECT_EQ(localize_error(status.error()), text);
}

TEST(WindowsPathRule, JudgesNamesAsWindowsWouldOnEveryHost) {
  struct Case {
    const char* name;
    bool plain;
  };
  // A leading "." is refused but an inner one is not, and ".." is refused as a whole component
  // anywhere, after either kind of slash. "1:x" passes because a drive is a letter; its colon is
  // caught by the character rule below.
  constexpr std::array cases{
      Case{"x", true},          Case{"a/b/c.txt", true},    Case{"a/./b", true},
      Case{"a//b", true},       Case{"a/.", true},          Case{"a/", true},
      Case{".x", true},         Case{"..x", true},          Case{"x..", true},
      Case{"...", true},        Case{"1:x", true},          Case{"", true},
      Case{"../x", false},      Case{"/x", false},          Case{"C:x", false},
      Case{"c:", false},        Case{"C:/x", false},        Case{"./x", false},
      Case{".", false},         Case{"..", false},          Case{"a/../b", false},
      Case{"a/..", false},      Case{"a\\..\\b", false},    Case{"\\x", false},
      Case{".\\x", false},      Case{"\\\\server\\share\\x", false},
      Case{"//server/share/x", false},                      Case{"\\\\?\\C:\\x", false},
      Case{"\\\\.\\COM1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_plain_windows_path(c.name), c.plain) << c.name;

  // The second rule works on characters and refuses backslash, colon and NUL. The explicit length
  // keeps the text after the NUL, which would otherwise end the string.
  EXPECT_TRUE(has_only_allowed_characters("a/b c-d_e.txt"));
  for (const std::string& bad : std::vector<std::string>{"a\\b", "file.txt:stream", "x:", std::string("a\0b", 3)})
    EXPECT_FALSE(has_only_allowed_characters(bad)) << bad;
}

// name is a std::string because one case contains a NUL. label becomes part of the test's name,
// where gtest accepts only letters, digits and underscores.
struct NameCase {
  const char* label;
  std::string name;
  bool accepted;
  const char* lands_at;  // for accepted names
};

class ExtractNames : public Extract, public testing::WithParamInterface<NameCase> {};

TEST_P(ExtractNames, UnsafeNamesAreRefusedAndWriteNothing) {
  const NameCase& c = GetParam();
  Status status = run({ZipWriterEntry::file(c.name, "payload")});
  if (c.accepted) {
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(test::read_text(out() / c.lands_at), "payload");
  } else {
    expect_error(status, extract_text::invalid_path);
    EXPECT_TRUE(fs::is_empty(out()));
  }
  expect_nothing_outside();
}

// Both name rules report the same invalid_path. The accepted cases show the normalization: empty
// and "." components vanish, so "a//b" and "a/./b" land at a/b, while dots inside a longer name
// are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractNames,
    testing::Values(NameCase{"climb", "../x", false, ""}, NameCase{"root", "/x", false, ""},
                    NameCase{"drive", "C:x", false, ""}, NameCase{"leading_dot", "./x", false, ""},
                    NameCase{"climb_inside", "a/../b", false, ""},
                    NameCase{"climb_deep", "a/b/../../../x", false, ""},
                    NameCase{"backslash", "a\\b", false, ""},
                    NameCase{"backslash_climb", "..\\x", false, ""},
                    NameCase{"stream", "file.txt:stream", false, ""},
                    NameCase{"unc", "//server/share/x", false, ""},
                    NameCase{"nul", std::string("x\0y", 3), false, ""},
                    NameCase{"inner_dot", "a/./b", true, "a/b"},
                    NameCase{"doubled_separator", "a//b", true, "a/b"},
                    NameCase{"dots_in_names", "..a/b..", true, "..a/b.."}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Extract, UnixLinksAreRefusedAndOrdinaryModesAccepted) {
  struct Case {
    std::uint32_t attributes;
    bool link;
  };
  // The Unix mode is in the upper 16 bits, and its file type 0120000 marks a link. The permission
  // bits don't matter: 0120777 and 0120644 are both refused.
  constexpr std::array cases{
      Case{0120777u << 16, true}, Case{0120644u << 16, true},
      Case{0100644u << 16, false}, Case{0100755u << 16, false},
      Case{0x20, false},  // DOS archive bit only: no mode, never a link
      Case{0, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(out());
    fs::create_directory(out());
    auto entry = ZipWriterEntry::file("target", "x");
    entry.overrides.external_attributes = c.attributes;
    Status status = run({entry});
    if (c.link) {
      expect_error(status, extract_text::unexpected_link);
      EXPECT_TRUE(fs::is_empty(out()));
    } else {
      EXPECT_TRUE(status) << std::oct << c.attributes;
      EXPECT_EQ(platform::entry_kind(out() / "target").value(), platform::EntryKind::file);
    }
  }
}

TEST_F(Extract, FolderEntriesAndImplicitParentsBecomeFolders) {
  // "deep/" and "deep/sub/" have no entries of their own and must be created for the file. The
  // listing marks folders with a trailing slash.
  ASSERT_TRUE(run({ZipWriterEntry::directory("data/"), ZipWriterEntry::directory("empty/inner/"),
                   ZipWriterEntry::file("deep/sub/f.bin", "bytes")}));
  EXPECT_EQ(test::listing(out()),
            (std::set<std::string>{"data/", "empty/", "empty/inner/", "deep/", "deep/sub/",
                                   "deep/sub/f.bin"}));
  EXPECT_EQ(test::read_text(out() / "deep/sub/f.bin"), "bytes");
  expect_nothing_outside();
}

// The later of two entries of one file would replace the earlier, leaving fewer bytes on disk
// than the archive declares, and which copy wins would rest on the order alone.
TEST_F(Extract, TwoEntriesOfOneFileAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* first;
    const char* second;
    bool refused;
  };
  // Names are compared as Windows would resolve them: without regard to case, with trailing dots
  // and spaces dropped and the path normalized. The rule holds on every host, so "readme" and
  // "readme." collide on Linux too.
  constexpr std::array cases{
      Case{"x", "x", true},           Case{"a/b", "a//b", true},
      Case{"a/b", "a/./b", true},     Case{"Data/Pak.bin", "data/pak.BIN", true},
      Case{"readme", "readme.", true}, Case{"readme", "readme ", true},
      Case{"a/b", "a/c", false},      Case{"x", "x.txt", false},
      Case{"a.b", "ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " | " + c.second);
    fs::remove_all(out());
    fs::create_directory(out());
    // "keep" comes first, so a check made only on reaching the second duplicate would leave it on
    // disk and fail the test for an empty folder.
    Status status = run({ZipWriterEntry::file("keep", "k"), ZipWriterEntry::file(c.first, "a much longer first text"),
                         ZipWriterEntry::file(c.second, "second")});
    if (c.refused) {
      expect_error(status, extract_text::invalid_path);
      EXPECT_TRUE(fs::is_empty(out()));
    } else {
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(test::read_text(out() / c.second), "second");
    }
  }
  // Folders named twice are one folder and carry no bytes.
  fs::remove_all(out());
  fs::create_directory(out());
  EXPECT_TRUE(run({ZipWriterEntry::directory("d/"), ZipWriterEntry::directory("d//"),
                   ZipWriterEntry::file("d/f", "f")}));
  expect_nothing_outside();
}

TEST_F(Extract, AFolderThatDeclaresBytesIsRefusedBeforeAnythingIsWritten) {
  auto folder = ZipWriterEntry::directory("data/");
  folder.overrides.uncompressed_size = 5;
  // Counted, the five bytes would make the total match although nothing holds them.
  expect_error(run({ZipWriterEntry::file("a", "aaaa"), folder}, 9), extract_text::incorrect_size);
  EXPECT_TRUE(fs::is_empty(out()));
  // Here the files alone add up to 4 as expected, and the folder is refused all the same. It also
  // comes first this time, so its position doesn't matter.
  expect_error(run({folder, ZipWriterEntry::file("a", "aaaa")}, 4), extract_text::incorrect_size);
  EXPECT_TRUE(fs::is_empty(out()));
  expect_nothing_outside();
}

TEST_F(Extract, ContentOfManyBuffersArrivesWhole) {
  std::string big = test::test_bytes(200000, 3);
  auto stored = ZipWriterEntry::file("stored.bin", big);
  // One file goes through deflate and one is stored as it is, since the two are read differently.
  // Both are large, so a fault between reads would show.
  stored.deflate = false;
  ASSERT_TRUE(run({ZipWriterEntry::file("packed.txt", std::string(100000, 'p')), stored,
                   ZipWriterEntry::file("empty", "")}));
  EXPECT_EQ(test::read_text(out() / "packed.txt"), std::string(100000, 'p'));
  EXPECT_EQ(test::read_text(out() / "stored.bin"), big);
  EXPECT_EQ(fs::file_size(out() / "empty"), 0u);
}

// Small files are written far faster than the disk takes their flushes; the files waiting
// for theirs must not use up the process's open files.
TEST_F(Extract, ThousandsOfSmallFilesUnpackUnderALowOpenFileLimit) {
  std::vector<ZipWriterEntry> entries;
  for (int i = 0; i < 3000; ++i)
    entries.push_back(ZipWriterEntry::file("f/" + std::to_string(i), std::to_string(i)));
  test::make_zip(archive(), entries);
  // Set after the archive is written, so it limits only the extraction: 3'000 files with at most
  // 128 open. The old limit returns when the object goes out of scope.
  test::ScopedOpenFileLimit limit(128);
  if (auto why = limit.unavailable()) GTEST_SKIP() << *why;
  auto unpacked = extract_archive(archive(), out(), declared_total(entries));
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_EQ(test::read_text(out() / "f/2999"), "2999");
}

TEST_F(Extract, LengthOtherThanDeclaredFailsEvenWhenTheCrcMatches) {
  for (bool deflate : {true, false}) {
    // Seven real bytes declared as 6 and as 8. declared_total uses the false size, so the check
    // before writing passes and the error must come from the copy itself.
    for (std::uint64_t declared : {6u, 8u}) {
      fs::remove_all(out());
      fs::create_directory(out());
      auto entry = ZipWriterEntry::file("f", "1234567");  // 7 bytes, CRC of these 7
      entry.deflate = deflate;
      entry.overrides.uncompressed_size = declared;
      expect_error(run({entry}), extract_text::failed);
      // A longer entry stops at its declared size: nothing beyond it is written.
      EXPECT_LE(fs::file_size(out() / "f"), declared);
    }
  }
}

// The reader's own error comes back unwrapped, not as extract_text::failed, and its localized form
// only gains a prefix.
TEST_F(Extract, CrcMismatchIsTheReadersChecksumError) {
  auto entry = ZipWriterEntry::file("f", "1234567");
  entry.overrides.crc32 = 0x01020304;
  Status status = run({entry});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), LauncherError::Kind::bare);
  EXPECT_EQ(status.error().message(), zip_text::checksum);
  EXPECT_EQ(localize_error(status.error()).en, "Launcher error: " + std::string(zip_text::checksum));
}

TEST_F(Extract, EmptyArchivePassesOnlyForZero) {
  EXPECT_TRUE(run({}, 0));
  EXPECT_TRUE(fs::is_empty(out()));
  expect_error(run({}, 1), extract_text::incorrect_size);
}

TEST_F(Extract, SizePrecheckRefusesBeforeAnythingIsWritten) {
  std::vector<ZipWriterEntry> files{ZipWriterEntry::file("a", "aaaa"), ZipWriterEntry::file("b", "bb")};
  // The files declare 6 bytes, so 5 and 7 are the nearest misses on either side.
  for (std::uint64_t expected : {5u, 7u, 0u}) {
    expect_error(run(files, expected), extract_text::incorrect_size);
    EXPECT_TRUE(fs::is_empty(out())) << expected;
  }

  // A data descriptor is refused even when every size adds up.
  auto later = ZipWriterEntry::file("later", "dd");
  later.overrides.data_descriptor = true;
  expect_error(run({ZipWriterEntry::file("first", "1"), later}, 3), extract_text::incorrect_size);
  EXPECT_TRUE(fs::is_empty(out()));

  // Two halves of 2^64 wrap to 0 in 64 bits.
  auto half = ZipWriterEntry::file("h1", "x");
  // Both entries claim 2^63 bytes, and a plain 64-bit sum would be 0, just the expected value. The
  // sum has to notice the overflow. The names differ so that the duplicate check can't be what
  // refuses them.
  half.overrides.uncompressed_size = 1ull << 63;
  auto other = half;
  other.name = "h2";
  expect_error(run({half, other}, 0), extract_text::incorrect_size);
  EXPECT_TRUE(fs::is_empty(out()));
  expect_nothing_outside();
}

// One message per file, none for the folder, so four entries give three. The empty file repeats
// 10. The target holds plain pointers, so channel and release must outlive the run.
TEST_F(Extract, ProgressAfterEachFileWithTheReleaseTotal) {
  Release release;
  release.unpacked = 15;
  RecordingChannel channel;
  ASSERT_TRUE(run({ZipWriterEntry::file("ten", "0123456789"), ZipWriterEntry::file("zero", ""),
                   ZipWriterEntry::directory("folder/"), ZipWriterEntry::file("five", "abcde")},
                  15, ProgressTarget{&channel, &release}));
  EXPECT_EQ(channel.messages(),
            (std::vector<std::string>{R"({"phase":"extract","done":10,"total":15,"downloaded":0})",
                                      R"({"phase":"extract","done":10,"total":15,"downloaded":0})",
                                      R"({"phase":"extract","done":15,"total":15,"downloaded":0})"}));
}

TEST_F(Extract, ReaderRefusalsPassThrough) {
  auto secret = ZipWriterEntry::file("s", "secret");
  secret.overrides.encrypted = true;
  Status encrypted = run({secret});
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().message(), zip_text::encrypted);

  auto odd = ZipWriterEntry::file("o", "odd");
  odd.overrides.method = 14;
  Status method = run({odd});
  ASSERT_FALSE(method);
  EXPECT_EQ(method.error().message(), "unsupported Zip archive: compression method 14 is not supported");

  // extract_archive is called directly because run would write a valid archive over this text.
  test::write_text(archive(), "not an archive at all");
  Status damaged = extract_archive(archive(), out(), 0, std::nullopt);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), zip_text::no_end_record);
  EXPECT_TRUE(fs::is_empty(out()));
}

TEST_F(Extract, ExecuteBitsAndNothingElseOfTheModeAreApplied) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no mode bits: an entry's Unix mode changes nothing there";
#endif
  ASSERT_TRUE(run({ZipWriterEntry::file("game", "#!/bin/sh\n", 0100755),
                   ZipWriterEntry::file("data", "d", 0100644),
                   ZipWriterEntry::file("odd", "o", 0106777),
                   ZipWriterEntry::file("owner_only", "u", 0100700)}));
  // What a file gets when nothing is applied, under this process's umask.
  auto reference = platform::open_file(dir_ / "reference", platform::OpenMode::write_truncate);
  ASSERT_TRUE(reference);
  // With a umask of 022 plain is 0644. Shifting right by two puts each read bit on its class's
  // execute bit, and the mask 0111 keeps those: 0644 gives 0111, so "game" becomes 0755. With 077,
  // 0600 gives 0100 and the result is 0700.
  const fs::perms plain = fs::status(dir_ / "reference").permissions();
  fs::remove(dir_ / "reference");
  const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // Execute is added only where the same class may read.
  const fs::perms all_exec = static_cast<fs::perms>((static_cast<unsigned>(plain) >> 2) & 0111);

  EXPECT_EQ(fs::status(out() / "game").permissions(), plain | all_exec);
  EXPECT_EQ(fs::status(out() / "data").permissions(), plain);
  EXPECT_EQ(fs::status(out() / "odd").permissions(), plain | all_exec);  // no set-id, no write
  // The entry's mode has execute for the owner alone, so group and others gain nothing even where
  // they may read.
  EXPECT_EQ(fs::status(out() / "owner_only").permissions(),
            plain | (all_exec & fs::perms::owner_exec));
  // If the umask left no read bits, every comparison above would hold without any execute bit
  // being applied.
  EXPECT_NE(all_exec & exec, fs::perms::none);

  EXPECT_EQ(fs::status(out() / "odd").permissions() & (fs::perms::set_uid | fs::perms::set_gid),
            fs::perms::none);
}

TEST_F(Extract, AnEntryNamedLikeTheArchiveBesideItNeverOverwritesIt) {
  // The launcher package is unpacked into the folder that holds it.
  test::make_zip(out() / "package.zip", {ZipWriterEntry::file("package.zip", "boom")});
  // The bytes are compared, not just the file's existence: opening it for writing would truncate
  // the archive while it is being read.
  std::string before = test::read_text(out() / "package.zip");
  expect_error(extract_archive(out() / "package.zip", out(), 4), extract_text::failed);
  EXPECT_EQ(test::read_text(out() / "package.zip"), before);
}

// "a" is already a file when "a/b" needs it as a folder. The operating system's error comes back
// with its code, not replaced by a text of the extractor.
TEST_F(Extract, FileSystemErrorsAreReturned) {
  // A file where a later entry needs a folder.
  Status status = run({ZipWriterEntry::file("a", "1"), ZipWriterEntry::file("a/b", "2")});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), LauncherError::Kind::bare);
  EXPECT_NE(status.error().os_code(), 0);
}

}  // namespace
}  // namespace vesk
