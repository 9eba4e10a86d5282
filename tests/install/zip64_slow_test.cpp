// An entry of more than 4 GiB, streamed from a sparse file: zip64 sizes for real, not forced.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "install/zip_reader.hpp"
#include "install/zip_writer.hpp"
#include "support/host.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(Zip64, AnEntryPastFourGibibytesRoundTrips) {
  test::TempDir dir;
  // 4294971393 bytes. Cut to 32 bits this would read as 4097, so a lost upper half shows up as a
  // wrong size.
  const std::uint64_t size = (std::uint64_t{4} << 30) + 4097;
  test::write_text(dir / "zeros", "");
  fs::resize_file(dir / "zeros", size);  // sparse: no disk space, fast to read

  ZipWriterOptions options;
  options.level = 1;
  ASSERT_TRUE(write_zip(dir / "big.zip",
                        {ZipWriterEntry::from_file("zeros", dir / "zeros"),
                         ZipWriterEntry::file("after", "after")},
                        options));

  auto zip = ZipArchive::open_file(dir / "big.zip");
  ASSERT_TRUE(zip) << zip.error().message();
  ASSERT_EQ(zip->entries().size(), 2u);
  EXPECT_EQ(zip->entries()[0].uncompressed_size, size);
  // Zeros shrink to far less than a hundredth, so the archive stays small and the uncompressed
  // size is the one that needs 64 bits.
  EXPECT_LT(zip->entries()[0].compressed_size, size / 100);

  auto reader = zip->open_entry(0);
  ASSERT_TRUE(reader) << reader.error().message();
  std::array<std::uint8_t, ZIP_BUFFER_SIZE> buffer;
  std::uint64_t total = 0;
  bool all_zero = true;
  // Reads through a fixed buffer because the entry is too large to hold in memory; a read of 0
  // bytes marks its end.
  for (;;) {
    auto got = reader->read(buffer);
    ASSERT_TRUE(got) << got.error().message();
    if (*got == 0) break;
    for (std::size_t i = 0; i < *got; ++i) all_zero = all_zero && buffer[i] == 0;
    total += *got;
  }
  EXPECT_EQ(total, size);
  EXPECT_TRUE(all_zero);
  // Reading the entry behind the big one shows that its offset was recorded correctly.
  EXPECT_EQ(zip->read_entry(1, 100).value(), "after");

  auto unzip = test::run_host_tool({"/usr/bin/unzip", "-t", test::host_path(dir / "big.zip")});
  EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
}

}  // namespace
}  // namespace vesk
