/*
 * Checks ZipArchive from three sides. Archives made by the project's writer, and one made by
 * Python, must give back their names, metadata and data. A table of damaged archives must each
 * fail with one exact message, either on opening or on reading entry 0. The last tests cover
 * entries whose declared size is wrong. Damage is made either through the writer's overrides,
 * which produce a consistent archive with a false value, or by patching finished bytes at known
 * header offsets.
 */
#include "install/zip_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "install/zip_fixtures.hpp"
#include "install/zip_writer.hpp"
#include "support/host.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

using test::TempDir;

// Reads an entry through a small buffer so that the stream crosses many calls.
Result<std::string> read_all(ZipArchive& zip, std::size_t index, std::size_t chunk = 1000) {
  auto reader = zip.open_entry(index);
  if (!reader) return fail(reader.error());
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    auto got = reader->read(buffer);
    // An error discards what was read so far, so a partial entry is not returned as if it were
    // whole.
    if (!got) return fail(got.error());
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

// Turns compression off, so that the bytes in the archive are the data itself.
ZipWriterEntry stored(std::string name, std::string data) {
  auto e = ZipWriterEntry::file(std::move(name), std::move(data));
  e.deflate = false;
  return e;
}

// One archive to write and read back. The name becomes part of the test's name, so it must be
// unique and made of letters, digits and underscores.
struct RoundTrip {
  const char* name;
  std::vector<ZipWriterEntry> entries;
  ZipWriterOptions options;
};

std::vector<RoundTrip> round_trips() {
  ZipWriterOptions zip64;
  zip64.force_zip64 = true;
  ZipWriterOptions long_comment;
  // 65535 is the most that the 16-bit comment length can hold, which puts the end record as far
  // from the end of the file as it can be.
  long_comment.comment = std::string(65535, 'c');
  ZipWriterOptions fake_end;
  // A search from the back meets this signature before the real one. Read as an end record of 22
  // bytes with an empty comment, it would stop 12 bytes short of the end of the file, and that
  // tells it apart.
  fake_end.comment = std::string("PK\x05\x06", 4) + std::string(30, '\0');
  return {
      {"deflate", {ZipWriterEntry::file("a.txt", std::string(20000, 'a'))}, {}},
      {"stored", {stored("b.bin", test::test_bytes(30000, 1))}, {}},
      {"mixed_with_folders",
       {ZipWriterEntry::directory("data"), ZipWriterEntry::file("data/x", "xyz"),
        stored("data/empty", ""), ZipWriterEntry::file("big", test::test_bytes(100000, 7))},
       {}},
      {"zip64_forced",
       {ZipWriterEntry::file("one", test::test_bytes(9000, 1)), stored("two", "2"),
        ZipWriterEntry::directory("dir/")},
       zip64},
      {"longest_comment", {ZipWriterEntry::file("c", "comment after me")}, long_comment},
      {"comment_with_a_false_end_record", {ZipWriterEntry::file("d", "d")}, fake_end},
      {"no_entries", {}, {}},
      {"no_entries_zip64", {}, zip64},
  };
}

class ZipRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(ZipRoundTrip, FileAndMemoryGiveBackWhatWasWritten) {
  const RoundTrip& c = GetParam();
  TempDir dir;
  test::make_zip(dir / "t.zip", c.entries, c.options);
  std::string bytes = test::read_text(dir / "t.zip");

  auto from_file = ZipArchive::open_file(dir / "t.zip");
  ASSERT_TRUE(from_file) << from_file.error().message();
  auto from_memory = ZipArchive::open_memory(bytes);
  ASSERT_TRUE(from_memory) << from_memory.error().message();

  // Both sources go through the same checks, so reading from a file and from memory cannot drift
  // apart.
  for (ZipArchive* zip : {&*from_file, &*from_memory}) {
    ASSERT_EQ(zip->entries().size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const ZipWriterEntry& w = c.entries[i];
      const ZipEntry& e = zip->entries()[i];
      // The writer adds the final slash to a folder name that lacks it: "data" is read as "data/",
      // while "dir/" stays as it is.
      std::string name = w.folder && !w.name.ends_with('/') ? w.name + "/" : w.name;
      EXPECT_EQ(e.name, name);
      EXPECT_EQ(e.raw_name, name);
      EXPECT_EQ(e.uncompressed_size, w.data.size());
      // Folders are stored even though their deflate flag may be set.
      EXPECT_EQ(e.method, w.deflate && !w.folder ? ZIP_DEFLATE : ZIP_STORED);
      EXPECT_EQ(e.made_by_system(), ZIP_SYSTEM_UNIX);
      EXPECT_FALSE(e.uses_data_descriptor());
      // Octal Unix modes with the file type included: 040000 marks a folder and 0100000 a regular
      // file.
      EXPECT_EQ(e.unix_mode(), w.folder ? 040755u : 0100644u);
      // 0x10 is the DOS folder attribute. It sits in the low byte, apart from the Unix mode in the
      // upper 16 bits.
      EXPECT_EQ(e.external_attributes & 0x10, w.folder ? 0x10u : 0u);
      auto data = read_all(*zip, i);
      ASSERT_TRUE(data) << data.error().message();
      EXPECT_EQ(*data, w.data) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZipRoundTrip, testing::ValuesIn(round_trips()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZipReader, ForcedZip64WritesTheZip64RecordsThatAreRead) {
  ZipWriterOptions options;
  options.force_zip64 = true;
  std::string bytes = test::zip_bytes({ZipWriterEntry::file("f", "hello")}, options);
  // Both end records and a zip64 field in the central header, so the long form was read.
  test::find_signature(bytes, 0x06064b50);
  // The returned offset is not needed: find_signature itself records a failure when the record is
  // absent.
  test::find_signature(bytes, 0x07064b50);
  std::size_t central = test::central_header(bytes);
  // Offsets 20 and 42 of a central header hold the compressed size and the local header offset.
  // All ones there send the reader to the zip64 field for the true values, 0 in the case of the
  // offset.
  EXPECT_EQ(test::get32(bytes, central + 20), 0xFFFFFFFFu);
  EXPECT_EQ(test::get32(bytes, central + 42), 0xFFFFFFFFu);
  auto zip = ZipArchive::open_memory(bytes);
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(zip->entries()[0].local_header_offset, 0u);
  EXPECT_EQ(zip->read_entry(0, 100).value(), "hello");
}

TEST(ZipReader, NamesAreUtf8WithFlag11AndCodePage437Without) {
  auto utf8 = ZipWriterEntry::file("Привет/ü.txt", "u");
  auto cp437 = ZipWriterEntry::file(std::string("\x80\xE1\xFE.txt"), "c");
  // Clearing the flags removes bit 11, so the same kind of raw bytes is decoded as code page 437:
  // 0x80 is Ç, 0xE1 is ß and 0xFE is ■.
  cp437.overrides.flags = 0;
  auto broken = ZipWriterEntry::file(std::string("bad\xFF"), "b");
  // The flag promises UTF-8 but 0xFF can never occur in it. The name gets U+FFFD, the bytes EF BF
  // BD, in its place and the archive still opens.
  broken.overrides.flags = ZIP_FLAG_UTF8;
  std::string bytes = test::zip_bytes({utf8, cp437, broken});
  auto zip = ZipArchive::open_memory(bytes);
  ASSERT_TRUE(zip) << zip.error().message();
  const auto& e = zip->entries();
  EXPECT_EQ(e[0].flags & ZIP_FLAG_UTF8, ZIP_FLAG_UTF8);
  EXPECT_EQ(e[0].name, "Привет/ü.txt");
  EXPECT_EQ(e[1].raw_name, "\x80\xE1\xFE.txt");
  EXPECT_EQ(e[1].name, "Çß■.txt");
  EXPECT_EQ(e[2].name, "bad\xEF\xBF\xBD");
}

TEST(ZipReader, CodePage437MatchesTheWholeTable) {
  auto table = test::run_host_tool({"/usr/bin/python3", "-c",
       "import sys; sys.stdout.buffer.write(bytes(range(256)).decode('cp437').encode())"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::string all;
  // Built byte by byte because the first one is zero, which would end a string literal passed as a
  // C string.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string ours = cp437_to_utf8(all);
  // Python maps 0x00-0x7F to ASCII as this reader does, so the whole range can be compared.
  EXPECT_EQ(ours, table.out);
  // A few fixed values from the upper half, checked without Python's table.
  EXPECT_EQ(cp437_to_utf8("\x81\x9E\xE0\xFF"), "ü₧α\u00A0");
}

TEST(ZipReader, EntryMetadataComesFromTheCentralDirectory) {
  auto tool = ZipWriterEntry::file("bin/game", "#!", 0100755);
  auto dos = ZipWriterEntry::file("readme", "r");
  dos.overrides.external_attributes = 0x20;
  // The high byte of this field names the system and the low byte the ZIP version. 20 therefore
  // means DOS and version 2.0, so the attributes hold no Unix mode.
  dos.overrides.version_made_by = 20;
  auto later = ZipWriterEntry::file("later", "descriptor");
  later.overrides.data_descriptor = true;
  std::string bytes = test::zip_bytes({tool, dos, later});
  auto zip = ZipArchive::open_memory(bytes);
  ASSERT_TRUE(zip) << zip.error().message();
  const auto& e = zip->entries();
  // The mode takes the upper 16 bits: 0100755 is 0x81ED, which gives 0x81ED0000.
  EXPECT_EQ(e[0].external_attributes, 0100755u << 16);
  EXPECT_EQ(e[0].unix_mode(), 0100755u);
  EXPECT_EQ(e[0].local_header_offset, 0u);
  EXPECT_EQ(e[1].made_by_system(), ZIP_SYSTEM_DOS);
  EXPECT_EQ(e[1].unix_mode(), std::nullopt);
  EXPECT_GT(e[1].local_header_offset, e[0].local_header_offset);
  EXPECT_TRUE(e[2].uses_data_descriptor());
  EXPECT_EQ(e[2].uncompressed_size, 10u);
  // The sizes are in the central directory, so a data descriptor entry reads normally.
  EXPECT_EQ(zip->read_entry(2, 100).value(), "descriptor");
}

TEST(ZipReader, FindIsExactAndMissingNamesAreNotFound) {
  std::string bytes = test::zip_bytes(
      {ZipWriterEntry::file("dir/App.exe", "1"), ZipWriterEntry::file("App.exe", "2")});
  auto zip = ZipArchive::open_memory(bytes);
  ASSERT_TRUE(zip);
  // Entry 0 ends in the same file name, so a match on the last path part would wrongly give 0.
  EXPECT_EQ(zip->find("App.exe").value(), 1u);
  EXPECT_EQ(zip->find("dir/App.exe").value(), 0u);
  // Letter case, a final slash and the kind of slash all count, and an empty name matches nothing.
  for (const char* missing : {"app.exe", "App.exe/", "dir\\App.exe", ""}) {
    auto found = zip->find(missing);
    ASSERT_FALSE(found) << missing;
    EXPECT_EQ(found.error().message(), zip_text::not_found);
  }
}

// read_entry returns up to limit + 1 bytes. A caller sees that an entry is too long when the
// result is longer than the limit, without unpacking the rest.
TEST(ZipReader, ReadEntryStopsOneByteAfterTheLimit) {
  std::string data = test::test_bytes(20000, 1);
  std::string bytes = test::zip_bytes({ZipWriterEntry::file("x", data)});
  auto zip = ZipArchive::open_memory(bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->read_entry(0, 20000).value(), data);
  EXPECT_EQ(zip->read_entry(0, 19999).value(), data);  // limit + 1 bytes: the whole entry
  EXPECT_EQ(zip->read_entry(0, 100).value(), data.substr(0, 101));
  EXPECT_EQ(zip->read_entry(0, 0).value(), data.substr(0, 1));
}

TEST(ZipReader, ReadsArchivesOfAnotherWriter) {
  TempDir dir;
  // The archive mixes compressed and stored entries, a comment, a folder and an entry written in
  // zip64 form though its 70000 bytes would fit in 32 bits.
  std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.comment = b'made elsewhere'\n"
      "    z.writestr('deflated.txt', 'abc' * 5000, zipfile.ZIP_DEFLATED)\n"
      "    z.writestr('stored.txt', 'plain', zipfile.ZIP_STORED)\n"
      "    with z.open('zip64.bin', 'w', force_zip64=True) as f:\n"
      "        f.write(b'z' * 70000)\n"
      "    z.writestr('dir/', '')\n";
  auto made = test::run_host_tool({"/usr/bin/python3", "-c", script, test::host_path(dir / "py.zip")});
  ASSERT_EQ(made.status, 0) << made.err;
  auto zip = ZipArchive::open_file(dir / "py.zip");
  ASSERT_TRUE(zip) << zip.error().message();
  ASSERT_EQ(zip->entries().size(), 4u);
  EXPECT_EQ(zip->entries()[2].name, "zip64.bin");
  EXPECT_EQ(read_all(*zip, 0).value(), [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "abc";
    return s;
  }());
  EXPECT_EQ(read_all(*zip, 1).value(), "plain");
  EXPECT_EQ(read_all(*zip, 2).value(), std::string(70000, 'z'));
  EXPECT_EQ(read_all(*zip, 3).value(), "");
}

// ---- refusals

constexpr std::uint32_t END = 0x06054b50;

// One damaged archive and the single message it must cause. make is a function so that the archive
// is built when its test runs, not when the list is put together for registration.
struct Broken {
  const char* name;
  std::function<std::string()> make;
  std::string_view open_error;   // empty: the archive opens
  std::string_view entry_error;  // the error of reading entry 0 in full
};

// The name has 8 bytes and the text 17; several offsets and sizes below rely on these lengths. The
// local header of this one entry starts at offset 0.
std::string simple() {
  return test::zip_bytes({ZipWriterEntry::file("file.txt", "some text to keep")});
}
// Works on a copy, so a caller can pass a string and an offset computed from that same string in
// one call.
std::string patched16(std::string bytes, std::size_t at, std::uint16_t v) {
  test::set16(bytes, at, v);
  return bytes;
}
std::string patched32(std::string bytes, std::size_t at, std::uint32_t v) {
  test::set32(bytes, at, v);
  return bytes;
}
// Builds a one-entry archive. Overrides set on the entry are written by the writer itself, unlike
// the patches above, which change bytes afterwards.
std::string with(ZipWriterEntry entry, ZipWriterOptions options = {}) {
  return test::zip_bytes({std::move(entry)}, options);
}
ZipWriterEntry text_entry() { return ZipWriterEntry::file("file.txt", "some text to keep"); }

std::vector<Broken> broken_archives() {
  std::vector<Broken> cases;
  cases.push_back({"empty_file", [] { return std::string(); }, zip_text::no_end_record, {}});
  cases.push_back({"not_a_zip", [] { return test::test_bytes(5000, 1); }, zip_text::no_end_record, {}});
  // Without a comment the end record is exactly 22 bytes; with 21 left it is no longer complete.
  cases.push_back({"last_byte_cut", [] { auto b = simple(); b.pop_back(); return b; },
                   zip_text::no_end_record, {}});
  // The comment length says 0 but one byte follows, so the record does not reach the end of the
  // file.
  cases.push_back({"trailing_byte", [] { return simple() + "x"; }, zip_text::no_end_record, {}});
  // 70000 bytes are more than the longest comment and the record together, 65535 + 22, so the
  // record lies outside the range where it may stand.
  cases.push_back({"end_record_not_last", [] {
                     auto b = simple();
                     return b + std::string(70000, '\0');
                   }, zip_text::no_end_record, {}});
  // Offset 4 of the end record is the number of this disk and offset 6 the disk where the
  // directory starts. Both are 0 in an archive of one part.
  cases.push_back({"second_disk", [] {
                     auto b = simple();
                     return patched16(b, test::find_signature(b, END) + 4, 1);
                   }, zip_text::multi_disk, {}});
  cases.push_back({"directory_on_other_disk", [] {
                     auto b = simple();
                     return patched16(b, test::find_signature(b, END) + 6, 1);
                   }, zip_text::multi_disk, {}});
  cases.push_back({"entry_on_other_disk", [] {
                     auto b = simple();
                     // Offset 34 of a central header names the disk that holds the entry.
                     return patched16(b, test::central_header(b) + 34, 2);
                   }, zip_text::multi_disk, {}});
  cases.push_back({"directory_offset_moved", [] {
                     auto b = simple();
                     std::size_t end = test::find_signature(b, END);
                     // Offset 16 holds the start of the directory. One less makes it begin a byte
                     // before its first signature and no longer end where the end record begins.
                     return patched32(b, end + 16, test::get32(b, end + 16) - 1);
                   }, zip_text::bad_directory, {}});
  cases.push_back({"more_entries_than_fit", [] {
                     auto b = simple();
                     std::size_t end = test::find_signature(b, END);
                     // The count on this disk and the total count are both raised to 2. They still
                     // agree, so the refusal must come from the directory, which has room for one
                     // header.
                     b = patched16(b, end + 8, 2);
                     return patched16(b, end + 10, 2);
                   }, zip_text::bad_directory, {}});
  cases.push_back({"central_signature_broken", [] {
                     auto b = simple();
                     return patched32(b, test::central_header(b), 0x12345678);
                   }, zip_text::bad_directory, {}});
  cases.push_back({"zip64_locator_points_elsewhere", [] {
                     ZipWriterOptions o;
                     o.force_zip64 = true;
                     auto b = with(text_entry(), o);
                     std::size_t locator = test::find_signature(b, 0x07064b50);
                     // Offset 8 of the locator holds the position of the zip64 end record; 3
                     // points into the first local header.
                     return patched32(b, locator + 8, 3);
                   }, zip_text::bad_zip64, {}});
  cases.push_back({"zip64_locator_more_disks", [] {
                     ZipWriterOptions o;
                     o.force_zip64 = true;
                     auto b = with(text_entry(), o);
                     // Offset 16 of the locator is the total number of disks.
                     return patched32(b, test::find_signature(b, 0x07064b50) + 16, 2);
                   }, zip_text::multi_disk, {}});
  cases.push_back({"zip64_records_disagree", [] {
                     ZipWriterOptions o;
                     o.force_zip64 = true;
                     auto b = with(text_entry(), o);
                     // Offset 10 is the total entry count. 0 is neither the true count of 1 nor
                     // the all-ones value that refers to the zip64 record.
                     return patched16(b, test::find_signature(b, END) + 10, 0);
                   }, zip_text::bad_zip64, {}});
  cases.push_back({"zip64_field_missing", [] {
                     ZipWriterOptions o;
                     o.force_zip64 = true;
                     auto b = with(text_entry(), o);
                     std::size_t central = test::central_header(b);
                     // The central header has 46 fixed bytes and then the 8 of the name, so this
                     // is the id of the first extra field. With an unknown id the all-ones sizes
                     // have nowhere to get their values from.
                     return patched16(b, central + 46 + 8, 0x9999);
                   }, zip_text::bad_zip64, {}});
  cases.push_back({"local_header_offset_past_directory", [] {
                     auto b = simple();
                     // 0x1000 is 4096, far beyond the end of this small archive.
                     return patched32(b, test::central_header(b) + 42, 0x1000);
                   }, zip_text::bad_directory, {}});
  // Central and local headers disagree.
  cases.push_back({"local_name_differs", [] {
                     auto e = text_entry();
                     // The same length as the true name, so the data stays where it was and only a
                     // comparison of the names can notice.
                     e.overrides.local_name = "file.txx";
                     return with(e);
                   }, {}, zip_text::bad_local_header});
  // These archives open, because the directory is intact; the fault appears when the entry is
  // opened or read. With the local header at 0, the offsets used here are those of its fields: 6
  // flags, 8 method, 14 CRC, 18 compressed size and 22 uncompressed size.
  cases.push_back({"local_signature", [] { return patched32(simple(), 0, 0x04034b51); }, {},
                   zip_text::bad_local_header});
  cases.push_back({"local_flags", [] { return patched16(simple(), 6, ZIP_FLAG_DATA_DESCRIPTOR); },
                   {}, zip_text::bad_local_header});
  cases.push_back({"local_method", [] { return patched16(simple(), 8, ZIP_STORED); }, {},
                   zip_text::bad_local_header});
  cases.push_back({"local_crc", [] { return patched32(simple(), 14, 1); }, {},
                   zip_text::bad_local_header});
  cases.push_back({"local_compressed_size", [] { return patched32(simple(), 18, 3); }, {},
                   zip_text::bad_local_header});
  cases.push_back({"local_size", [] { return patched32(simple(), 22, 3); }, {},
                   zip_text::bad_local_header});
  cases.push_back({"local_zip64_size", [] {
                     ZipWriterOptions o;
                     o.force_zip64 = true;
                     auto b = with(text_entry(), o);
                     // 30 fixed bytes, 8 of the name and 4 for the extra field's id and length
                     // lead to offset 42, the uncompressed size. Its low half becomes 99 instead
                     // of 17.
                     return patched32(b, 30 + 8 + 4, 99);
                   }, {}, zip_text::bad_local_header});
  // Entries this reader does not read.
  cases.push_back({"encrypted", [] {
                     auto e = text_entry();
                     e.overrides.encrypted = true;
                     return with(e);
                   }, {}, zip_text::encrypted});
  cases.push_back({"strong_encryption", [] {
                     auto e = text_entry();
                     // This flag must be refused as encryption too, even though the entry data
                     // here is ordinary.
                     e.overrides.flags = ZIP_FLAG_STRONG_ENCRYPTION;
                     return with(e);
                   }, {}, zip_text::encrypted});
  cases.push_back({"bzip2", [] {
                     auto e = text_entry();
                     // The message carries the method's number, so it is spelled out in full
                     // below.
                     e.overrides.method = 12;
                     return with(e);
                   }, {}, "unsupported Zip archive: compression method 12 is not supported"});
  // Entry data that does not hold what the headers say.
  cases.push_back({"crc_mismatch", [] {
                     auto e = text_entry();
                     // The headers must agree on the false CRC, or the entry would fail as a bad
                     // local header before its data is checked.
                     e.overrides.crc32 = 0xDEADBEEF;
                     return with(e);
                   }, {}, zip_text::checksum});
  cases.push_back({"crc_mismatch_stored", [] {
                     auto e = stored("file.txt", "some text to keep");
                     e.overrides.crc32 = 0xDEADBEEF;
                     return with(e);
                   }, {}, zip_text::checksum});
  cases.push_back({"deflate_longer_than_declared", [] {
                     auto e = text_entry();
                     // The text is 17 bytes long, one more than declared, which is the smallest
                     // excess there can be.
                     e.overrides.uncompressed_size = 16;
                     return with(e);
                   }, {}, zip_text::too_long});
  cases.push_back({"stored_longer_than_declared", [] {
                     auto e = stored("file.txt", "some text to keep");
                     e.overrides.uncompressed_size = 16;
                     return with(e);
                   }, {}, zip_text::too_long});
  cases.push_back({"damaged_deflate_block", [] {
                     auto b = simple();
                     // 30 header bytes and 8 of the name make offset 38 the first byte of the
                     // compressed data.
                     b[30 + 8] = '\x07';  // final block of the reserved type
                     return b;
                   }, {}, zip_text::bad_deflate});
  cases.push_back({"deflate_cut_short", [] {
                     auto b = with(ZipWriterEntry::file("file.txt", test::test_bytes(5000, 1)));
                     std::size_t central = test::central_header(b);
                     // The compressed size is lowered in both headers so that they still agree.
                     // The reader then gets just the first 1000 bytes of the stream, which stop
                     // before its end.
                     b = patched32(b, 18, 1000);
                     return patched32(b, central + 20, 1000);
                   }, {}, zip_text::truncated});
  cases.push_back({"data_runs_into_directory", [] {
                     auto b = simple();
                     std::size_t central = test::central_header(b);
                     // Again both headers agree, but 5000 bytes from here would run through the
                     // directory and past the end of the archive.
                     b = patched32(b, 18, 5000);
                     return patched32(b, central + 20, 5000);
                   }, {}, zip_text::truncated});
  return cases;
}

class ZipRefusal : public testing::TestWithParam<Broken> {};

// A case with an open_error must fail at once. Any other must open and then fail while entry 0 is
// read, which shows that the directory alone was acceptable.
TEST_P(ZipRefusal, FailsWithTheReadersMessage) {
  const Broken& c = GetParam();
  std::string bytes = c.make();
  auto zip = ZipArchive::open_memory(bytes);
  if (!c.open_error.empty()) {
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().message(), c.open_error);
    EXPECT_EQ(zip.error().kind(), LauncherError::Kind::bare);
    return;
  }
  ASSERT_TRUE(zip) << zip.error().message();
  // Reads of 7 bytes spread even the 17-byte text over several calls, so an error has to come
  // through after earlier reads have succeeded.
  auto data = read_all(*zip, 0, 7);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), c.entry_error);
  EXPECT_EQ(data.error().kind(), LauncherError::Kind::bare);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZipRefusal, testing::ValuesIn(broken_archives()),
                         [](const auto& info) { return std::string(info.param.name); });

// The entry really has 30000 bytes but declares 12345. The caller must get exactly the declared
// bytes, 3 full buffers of 4096 and then 57, before the error arrives.
TEST(ZipReader, NothingPastTheDeclaredSizeReachesTheCaller) {
  for (bool deflate : {true, false}) {
    auto e = ZipWriterEntry::file("f", test::test_bytes(30000, 1));
    e.deflate = deflate;
    e.overrides.uncompressed_size = 12345;
    auto bytes = with(e);
    auto zip = ZipArchive::open_memory(bytes);
    ASSERT_TRUE(zip);
    auto reader = zip->open_entry(0);
    ASSERT_TRUE(reader);
    std::array<std::uint8_t, 4096> buffer;
    std::string out;
    Result<std::size_t> got;
    // The loop ends both on an error and on a normal end with 0 bytes; the assertion after it
    // accepts only the error.
    while ((got = reader->read(buffer)) && *got > 0)
      out.append(reinterpret_cast<const char*>(buffer.data()), *got);
    ASSERT_FALSE(got);
    EXPECT_TRUE(reader->exceeded_declared_size());
    EXPECT_EQ(out, e.data.substr(0, 12345)) << "deflate " << deflate;
  }
}

// The opposite of an entry that is too long: 10 bytes are there and 11 are declared. The reader
// does not treat this as an error, so whoever needs the full size has to compare bytes_read with
// the declared size.
TEST(ZipReader, AShortEntryEndsAtItsTrueEndAndIsCaughtByItsCount) {
  for (bool deflate : {true, false}) {
    auto e = ZipWriterEntry::file("f", "short data");
    e.deflate = deflate;
    e.overrides.uncompressed_size = 11;
    std::string bytes = with(e);
    auto zip = ZipArchive::open_memory(bytes);
    ASSERT_TRUE(zip);
    auto reader = zip->open_entry(0);
    ASSERT_TRUE(reader);
    std::array<std::uint8_t, 64> buffer;
    auto got = reader->read(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 10u);
    // The end comes with the CRC check, which passes: only the count tells it is short.
    EXPECT_EQ(reader->read(buffer).value(), 0u);
    EXPECT_EQ(reader->bytes_read(), 10u);
    EXPECT_FALSE(reader->exceeded_declared_size());
  }
}

// A failure to open the file keeps the system's error code, unlike the refusals above, which carry
// a message about the archive.
TEST(ZipReader, AMissingFileIsAnOsError) {
  TempDir dir;
  auto zip = ZipArchive::open_file(dir / "none.zip");
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace vesk
