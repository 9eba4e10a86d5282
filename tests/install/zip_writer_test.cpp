/*
 * Writes archives into temporary folders and checks them from outside with unzip, Python's
 * zipfile, ZipArchive and direct looks at the bytes. The entries from sample() feed both the
 * interop test and the repeatability test, and EXPECTED_LINES holds what the DESCRIBE script
 * prints for them. The two lists are tied by position, so an entry added, moved or resized in one
 * needs the same change in the other. The remaining tests build small archives of their own for
 * file sources, data descriptors and use after finish().
 */
#include "install/zip_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/zip_fixtures.hpp"
#include "install/zip_reader.hpp"
#include "support/host.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

using test::TempDir;

// The archive as another reader sees it: one line per entry, then its own integrity check.
constexpr const char* DESCRIBE =
    "import sys, zipfile, zlib\n"
    "with zipfile.ZipFile(sys.argv[1]) as z:\n"
    "    for i in z.infolist():\n"
    "        data = z.read(i)\n"
    "        print(i.filename, i.file_size, i.compress_type, i.create_system,\n"
    "              oct(i.external_attr >> 16), i.flag_bits, i.date_time == (1980, 1, 1, 0, 0, 0),\n"
    "              zlib.crc32(data) == i.CRC, len(data))\n"
    "    print('bad', z.testzip())\n"
    "    print('comment', z.comment.decode())\n";

// The order matters: the interop test reads entries back as sample()[2] and sample()[3]. The set
// covers a directory, deflated and stored data, an executable mode, an empty file and a non-ASCII
// name.
std::vector<ZipWriterEntry> sample() {
  auto stored = ZipWriterEntry::file("data/stored.bin", test::test_bytes(70000, 1));
  stored.deflate = false;
  return {ZipWriterEntry::directory("data"),
          ZipWriterEntry::file("data/text.txt", std::string(50000, 't')),
          stored,
          ZipWriterEntry::file("bin/game", "#!/bin/sh\necho hi\n", 0100755),
          ZipWriterEntry::file("empty", ""),
          ZipWriterEntry::file("Ünïcode name.txt", "u")};
}

// Columns follow DESCRIBE's print: name, size, method (0 stored, 8 deflated), creating system (3
// is Unix), mode, flags, fixed date, CRC match, bytes read. For bin/game the script is 10 + 8 = 18
// bytes. Flag 2048 is bit 11, which marks a UTF-8 name, so just the non-ASCII entry carries it.
const char* EXPECTED_LINES[] = {
    "data/ 0 0 3 0o40755 0 True True 0",
    "data/text.txt 50000 8 3 0o100644 0 True True 50000",
    "data/stored.bin 70000 0 3 0o100644 0 True True 70000",
    "bin/game 18 8 3 0o100755 0 True True 18",
    "empty 0 8 3 0o100644 0 True True 0",
    "Ünïcode name.txt 1 8 3 0o100644 2048 True True 1",
    "bad None",
};

class WriterInterop : public testing::TestWithParam<bool> {};

// Runs once with force_zip64 false and once with true. Both runs expect identical output, so the
// zip64 form may not change anything a reader reports.
TEST_P(WriterInterop, UnzipAndPythonAcceptTheArchive) {
  TempDir dir;
  ZipWriterOptions options;
  options.force_zip64 = GetParam();
  options.comment = "release 7";
  test::make_zip(dir / "w.zip", sample(), options);

  auto unzip = test::run_host_tool({"/usr/bin/unzip", "-t", test::host_path(dir / "w.zip")});
  EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;

  auto python = test::run_host_tool({"/usr/bin/python3", "-c", DESCRIBE, test::host_path(dir / "w.zip")});
  ASSERT_EQ(python.status, 0) << python.err;
  std::vector<std::string> expected(std::begin(EXPECTED_LINES), std::end(EXPECTED_LINES));
  // The comment line is appended here because the comment is set in this test's options and not in
  // sample().
  expected.push_back("comment release 7");
  EXPECT_EQ(python.lines(), expected);

  // Unpacked by unzip, the bytes are the ones given.
  auto unpacked = test::run_host_tool({"/usr/bin/unzip", "-q", test::host_path(dir / "w.zip"), "-d", test::host_path(dir / "u")});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_EQ(test::read_text(dir / "u/data/stored.bin"), sample()[2].data);
  EXPECT_EQ(test::read_text(dir / "u/bin/game"), sample()[3].data);
}

INSTANTIATE_TEST_SUITE_P(Zip64, WriterInterop, testing::Bool(),
                         [](const auto& info) { return info.param ? "forced" : "when_needed"; });

// Two separate writes must match byte for byte, so nothing that varies between runs, such as the
// current time, may reach the archive.
TEST(ZipWriter, SameEntriesGiveTheSameBytes) {
  TempDir dir;
  test::make_zip(dir / "one.zip", sample());
  test::make_zip(dir / "two.zip", sample());
  std::string one = test::read_text(dir / "one.zip");
  EXPECT_EQ(one, test::read_text(dir / "two.zip"));
  // Small archives need no zip64 record at all.
  EXPECT_EQ(one.find(std::string("PK\x06\x06", 4)), std::string::npos);
}

TEST(ZipWriter, FileSourcesAreStreamed) {
  TempDir dir;
  // The first half is test_bytes output and the second a run of one letter, 600000 bytes in all,
  // so the source mixes varied and highly repetitive data.
  std::string content = test::test_bytes(300000, 11) + std::string(300000, 'z');
  test::write_text(dir / "source.bin", content);
  test::make_zip(dir / "s.zip", {ZipWriterEntry::from_file("s.bin", dir / "source.bin", 0100755)});
  auto zip = ZipArchive::open_file(dir / "s.zip");
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(zip->entries()[0].unix_mode(), 0100755u);
  EXPECT_EQ(zip->read_entry(0, content.size()).value(), content);

  // A source that does not exist surfaces as an error from write_zip, with the system's own code
  // kept.
  auto missing = write_zip(dir / "m.zip", {ZipWriterEntry::from_file("x", dir / "none")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(ZipWriter, DataDescriptorOverrideWritesAValidDescriptor) {
  TempDir dir;
  auto later = ZipWriterEntry::file("later.txt", std::string(1000, 'l'));
  later.overrides.data_descriptor = true;
  test::make_zip(dir / "d.zip", {later, ZipWriterEntry::file("after", "a")});
  std::string bytes = test::read_text(dir / "d.zip");
  // Local CRC and sizes are zero; the descriptor follows the data.
  EXPECT_EQ(test::get32(bytes, 14), 0u);
  EXPECT_EQ(test::get32(bytes, 18), 0u);
  EXPECT_NE(bytes.find(std::string("PK\x07\x08", 4)), std::string::npos);
  auto unzip = test::run_host_tool({"/usr/bin/unzip", "-t", test::host_path(dir / "d.zip")});
  EXPECT_EQ(unzip.status, 0) << unzip.out;
}

TEST(ZipWriter, FinishedArchiveTakesNoMoreEntries) {
  TempDir dir;
  auto writer = ZipWriter::create(dir / "f.zip");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add(ZipWriterEntry::file("a", "a")));
  ASSERT_TRUE(writer->finish());
  // Both calls must fail without touching the file: the archive still opens and holds the one
  // entry added before finish().
  EXPECT_FALSE(writer->add(ZipWriterEntry::file("b", "b")));
  EXPECT_FALSE(writer->finish());
  EXPECT_EQ(ZipArchive::open_file(dir / "f.zip")->entries().size(), 1u);
}

}  // namespace
}  // namespace vesk
