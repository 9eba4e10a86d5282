/*
 * Checks Deflate made segment by segment. pack cuts data where chunk_ends says, runs the pieces in
 * order through one SegmentDeflater and keeps both the joined stream and the separate segments.
 * The tests need the joined stream to inflate as one, the segments of unchanged data to keep their
 * bytes after an edit, and ZipWriter to accept such a stream as a ready-made entry.
 */
#include <gtest/gtest.h>

#define ZLIB_CONST
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include "install/chunker.hpp"
#include "install/zip_reader.hpp"
#include "install/zip_writer.hpp"
#include "support/host.hpp"
#include "support/network_fixture.hpp"
#include "support/host.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

// The data before and after an edit must be cut with the same sizes, or the segments could not be
// compared.
constexpr ChunkSizes SIZES{8192, 32768, 131072};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Repeatable text: with seed 1 the first numbers are 1 and 7920. Another seed shifts them, so
// inserted text differs from its surroundings. The resize may end the text in the middle of a
// line.
std::string text(std::size_t n, int seed) {
  std::string t;
  for (int i = 0; t.size() < n; ++i)
    t += "entry " + std::to_string((i * 7919 + seed) % 100003) + " says hello to " +
         std::to_string(i % 97) + "\n";
  t.resize(n);
  return t;
}

// Raw Deflate back to bytes with zlib, which must see one stream ending exactly at the end.
std::string inflate_raw(const std::string& packed) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<const Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  // On a stream without an end, inflate runs out of input and returns Z_BUF_ERROR, so the loop
  // stops and the status check below fails.
  while (status == Z_OK) {
    char buffer[65536];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream's end";
  inflateEnd(&z);
  return out;
}

struct Packed {
  std::string stream;
  std::vector<std::string> segments;  // the compressed bytes between the cuts
};

// Segments must be compressed in order by the same deflater, and just the last is flagged as
// final; a final block any earlier would end the stream before the remaining data.
Packed pack(const std::string& data) {
  Packed p;
  SegmentDeflater deflater(6);
  std::uint64_t at = 0;
  auto ends = chunk_ends(bytes_of(data), SIZES);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    std::string segment;
    EXPECT_TRUE(deflater.compress(bytes_of(data).subspan(at, ends[i] - at), i + 1 == ends.size(),
                                  segment));
    p.stream += segment;
    p.segments.push_back(std::move(segment));
    // The end of one segment is the start of the next, so no byte is skipped or compressed twice.
    at = ends[i];
  }
  return p;
}

TEST(SegmentDeflate, SegmentsJoinIntoOneStreamThatInflatesBack) {
  const std::string cases[] = {text(1 << 20, 1), test::test_bytes(300000, 2),
                               text(100, 3), std::string(500000, 'a')};
  for (const std::string& data : cases) {
    SCOPED_TRACE(data.size());
    Packed p = pack(data);
    EXPECT_EQ(inflate_raw(p.stream), data);
  }
  // An empty last segment still ends the stream.
  SegmentDeflater deflater(6);
  std::string stream;
  ASSERT_TRUE(deflater.compress(bytes_of("abc"), false, stream));
  ASSERT_TRUE(deflater.compress({}, true, stream));
  EXPECT_EQ(inflate_raw(stream), "abc");
}

TEST(SegmentDeflate, UnchangedRegionsGiveUnchangedCompressedBytes) {
  const std::string data = text(2 << 20, 4);
  const std::size_t middle = data.size() / 2;
  // An insertion, not an overwrite: the second half moves by 100000 bytes. Its segments can match
  // the old ones only if the cuts follow the content and not the offset.
  const std::string edited = data.substr(0, middle) + text(100000, 99) + data.substr(middle);
  Packed a = pack(data), b = pack(edited);
  // Whole compressed segments are compared, so one that depended on data before its cut would
  // count as fresh.
  std::set<std::string> old(a.segments.begin(), a.segments.end());
  std::size_t fresh = 0, fresh_bytes = 0;
  for (const std::string& s : b.segments)
    if (!old.contains(s)) ++fresh, fresh_bytes += s.size();
  // The inserted text and the chunks around it; the rest compresses to the same bytes.
  EXPECT_GE(b.segments.size(), 40u);
  EXPECT_LE(fresh, 8u) << "of " << b.segments.size();
  // Fresh segments must take less than a fifth of the compressed stream.
  EXPECT_LT(fresh_bytes * 5, b.stream.size());
  EXPECT_EQ(inflate_raw(b.stream), edited);
}

TEST(SegmentDeflate, PreparedEntriesPassTheReaderAndUnzip) {
  test::TempDir dir;
  const std::string data = text(700000, 5);
  Packed p = pack(data);
  test::write_text(dir / "text.deflate", p.stream);
  const std::string raw = test::test_bytes(200000, 6);
  test::write_text(dir / "raw.bin", raw);

  auto writer = ZipWriter::create(dir / "p.zip");
  ASSERT_TRUE(writer);
  // The file holds the compressed stream, but the CRC and the size describe the data before
  // compression, as ZIP headers do.
  ZipPreparedData deflated{dir / "text.deflate", ZIP_DEFLATE,
                           static_cast<std::uint32_t>(crc32(0, bytes_of(data).data(), static_cast<uInt>(data.size()))),
                           data.size()};
  ZipPreparedData stored{dir / "raw.bin", ZIP_STORED,
                         static_cast<std::uint32_t>(crc32(0, bytes_of(raw).data(), static_cast<uInt>(raw.size()))),
                         raw.size()};
  // The folder becomes entry 0, so the two prepared entries are read back below as 1 and 2.
  ASSERT_TRUE(writer->add(ZipWriterEntry::directory("d")));
  auto first = writer->add_prepared("d/text.txt", 0100644, deflated);
  ASSERT_TRUE(first);
  auto second = writer->add_prepared("d/raw.bin", 0100644, stored);
  ASSERT_TRUE(second);
  // The stream goes in as it is: its range in the archive is as long as the file.
  EXPECT_EQ(first->end - first->data_at, p.stream.size());
  // The second header follows directly after the first entry's data, with no gap or data
  // descriptor between them.
  EXPECT_EQ(second->header_at, first->end);
  EXPECT_EQ(second->end - second->data_at, raw.size());
  ASSERT_TRUE(writer->finish());

  // unzip -t checks the CRCs on its own, so the writer is not judged by this project's reader
  // alone.
  auto unzip = test::run_host_tool({"/usr/bin/unzip", "-t", test::host_path(dir / "p.zip")});
  EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
  auto zip = ZipArchive::open_file(dir / "p.zip");
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->entries().size(), 3u);
  EXPECT_EQ(zip->entries()[1].method, ZIP_DEFLATE);
  EXPECT_EQ(*zip->read_entry(1, 1 << 20), data);
  EXPECT_EQ(*zip->read_entry(2, 1 << 20), raw);

  // A stored file that no longer matches what was measured is refused.
  test::write_text(dir / "raw.bin", test::test_bytes(200000, 7));
  auto again = ZipWriter::create(dir / "q.zip");
  ASSERT_TRUE(again);
  auto refused = again->add_prepared("raw.bin", 0100644, stored);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), zip_writer_text::source_changed);
}

}  // namespace
}  // namespace vesk
