/*
 * Builds archives through write_zip and lets tests alter them byte by byte. A test finds a record
 * with find_signature or central_header, adds a field's offset, and reads or overwrites the
 * little-endian value there. The accessors do not check bounds, so the offset must lie inside the
 * string.
 */
#pragma once
// Small helpers shared by the ZIP tests: archives made by our writer, byte patches, listings.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "install/zip_writer.hpp"
#include "support/network_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {

inline void make_zip(const std::filesystem::path& path, const std::vector<ZipWriterEntry>& entries,
                     const ZipWriterOptions& options = {}) {
  auto written = write_zip(path, entries, options);
  // ASSERT leaves just this helper; the calling test goes on and meets the missing archive itself.
  ASSERT_TRUE(written) << written.error().message();
}

inline std::string zip_bytes(const std::vector<ZipWriterEntry>& entries,
                             const ZipWriterOptions& options = {}) {
  TempDir dir;
  auto path = dir / "made.zip";
  auto written = write_zip(path, entries, options);
  EXPECT_TRUE(written) << written.error().message();
  // The bytes are read before dir is destroyed, so the result outlives the temporary folder.
  return read_text(path);
}

inline std::uint32_t get32(std::string_view bytes, std::size_t at) {
  // Without the step through unsigned char, a byte such as 0x80 could be sign-extended to
  // 0xFFFFFF80 and spoil the bytes above it.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

inline void set16(std::string& bytes, std::size_t at, std::uint16_t v) {
  bytes[at] = static_cast<char>(v & 0xFF);
  bytes[at + 1] = static_cast<char>(v >> 8);
}

inline void set32(std::string& bytes, std::size_t at, std::uint32_t v) {
  set16(bytes, at, static_cast<std::uint16_t>(v & 0xFFFF));
  set16(bytes, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// Offset of the last occurrence of a little-endian signature.
inline std::size_t find_signature(const std::string& bytes, std::uint32_t signature) {
  // The comparison comes before the decrement, so in 100 bytes the first offset tried is 96 and
  // the last is 0.
  for (std::size_t at = bytes.size() - 4 + 1; at-- > 0;)
    if (get32(bytes, at) == signature) return at;
  ADD_FAILURE() << "signature not found";
  return 0;
}

// Offset of the first central directory header.
inline std::size_t central_header(const std::string& bytes) {
  // Takes the first match from the front, so entry data must not hold these four bytes.
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at)
    if (get32(bytes, at) == 0x02014b50) return at;
  ADD_FAILURE() << "no central directory header";
  return 0;
}

// Every path below root, relative, folders with a trailing '/'.
inline std::set<std::string> listing(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (auto& item : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(item.path(), root).generic_string();
    // is_directory follows links, so the second test keeps a link to a folder from being listed as
    // a folder.
    out.insert(item.is_directory() && !item.is_symlink() ? rel + "/" : rel);
  }
  return out;
}

}  // namespace vesk::test
