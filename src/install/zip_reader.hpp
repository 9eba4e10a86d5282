#pragma once
// A small ZIP reader on zlib: the central directory, stored and Deflate entries, CRC-32.
//
// Everything is read through one 8 KiB buffer, so memory does not grow with the archive or
// with an entry. The central and local headers must agree; anything this reader cannot read
// exactly (several disks, encryption, other methods, a damaged record) is refused.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace vesk {

// The reader's own messages; they reach the user as "Launcher error: <text>".
namespace zip_text {
inline constexpr std::string_view no_end_record =
    "invalid Zip archive: end of central directory not found";
inline constexpr std::string_view bad_directory = "invalid Zip archive: damaged central directory";
inline constexpr std::string_view bad_zip64 = "invalid Zip archive: damaged zip64 record";
inline constexpr std::string_view bad_local_header =
    "invalid Zip archive: local header does not match the central directory";
inline constexpr std::string_view truncated = "invalid Zip archive: entry data is truncated";
inline constexpr std::string_view bad_deflate = "invalid Zip archive: damaged Deflate data";
inline constexpr std::string_view too_long =
    "invalid Zip archive: entry is longer than its declared size";
inline constexpr std::string_view checksum = "checksum error in Zip entry";
inline constexpr std::string_view multi_disk =
    "unsupported Zip archive: archives on several disks are not supported";
inline constexpr std::string_view encrypted =
    "unsupported Zip archive: encrypted entries are not supported";
// Followed by " <number> is not supported".
inline constexpr std::string_view method = "unsupported Zip archive: compression method";
inline constexpr std::string_view not_found = "file not found in Zip archive";
inline constexpr std::string_view no_memory = "not enough memory to decompress a Zip entry";
}  // namespace zip_text

inline constexpr std::size_t ZIP_BUFFER_SIZE = 8192;

inline constexpr std::uint16_t ZIP_STORED = 0;
inline constexpr std::uint16_t ZIP_DEFLATE = 8;

inline constexpr std::uint16_t ZIP_FLAG_ENCRYPTED = 1u << 0;
inline constexpr std::uint16_t ZIP_FLAG_DATA_DESCRIPTOR = 1u << 3;
inline constexpr std::uint16_t ZIP_FLAG_STRONG_ENCRYPTION = 1u << 6;
inline constexpr std::uint16_t ZIP_FLAG_UTF8 = 1u << 11;

inline constexpr std::uint8_t ZIP_SYSTEM_DOS = 0;
inline constexpr std::uint8_t ZIP_SYSTEM_UNIX = 3;

// One entry as the central directory describes it, zip64 values already applied.
struct ZipEntry {
  std::string raw_name;  // the name bytes as stored
  // The name as UTF-8: the stored bytes when flag bit 11 is set (invalid sequences become
  // U+FFFD), else the bytes read as code page 437 (0x00-0x7F unchanged).
  std::string name;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t version_made_by = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;

  std::uint8_t made_by_system() const { return static_cast<std::uint8_t>(version_made_by >> 8); }
  bool uses_data_descriptor() const { return (flags & ZIP_FLAG_DATA_DESCRIPTOR) != 0; }
  bool is_encrypted() const {
    return (flags & (ZIP_FLAG_ENCRYPTED | ZIP_FLAG_STRONG_ENCRYPTION)) != 0;
  }
  // The upper 16 bits of the external attributes when they are set: a Unix mode.
  std::optional<std::uint32_t> unix_mode() const {
    std::uint32_t mode = external_attributes >> 16;
    if (mode == 0) return std::nullopt;
    return mode;
  }
};

namespace zip_detail {
struct ArchiveState;
struct Inflater;
}  // namespace zip_detail

// Streams one entry's bytes. Only one reader of an archive may be used at a time (they
// share the archive's buffer), and the archive must outlive it.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Up to out.size() bytes (out must not be empty). 0 only at the true end of the entry (the end of its Deflate
  // stream, or its stored length) once its CRC-32 has matched. Fails as soon as the entry
  // would give more bytes than it declares; those bytes never reach out.
  Result<std::size_t> read(std::span<std::uint8_t> out);

  // The last failure was an entry longer than its declared size.
  bool exceeded_declared_size() const { return exceeded_; }
  std::uint64_t bytes_read() const { return produced_; }
  const ZipEntry& entry() const { return *entry_; }

 private:
  friend class ZipArchive;
  ZipEntryReader(zip_detail::ArchiveState* archive, const ZipEntry* entry, std::uint64_t data_offset);
  Result<std::size_t> read_stored(std::span<std::uint8_t> out);
  Result<std::size_t> read_deflate(std::span<std::uint8_t> out);
  Status finish();

  zip_detail::ArchiveState* archive_;
  const ZipEntry* entry_;
  std::uint64_t position_;   // next compressed byte in the archive
  std::uint64_t remaining_;  // compressed bytes not yet taken
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool done_ = false;
  bool exceeded_ = false;
  std::unique_ptr<zip_detail::Inflater> inflater_;
};

class ZipArchive {
 public:
  static Result<ZipArchive> open_file(const std::filesystem::path& path);
  // The bytes are not copied and must outlive the archive.
  static Result<ZipArchive> open_memory(std::span<const std::uint8_t> bytes);
  static Result<ZipArchive> open_memory(std::string_view bytes);
  static Result<ZipArchive> open_memory(std::string&&) = delete;  // would dangle

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // In central-directory order.
  const std::vector<ZipEntry>& entries() const;
  // Where the central directory begins; every entry's data ends before it.
  std::uint64_t directory_offset() const;

  // The first entry whose decoded name is exactly name; "file not found" otherwise.
  Result<std::size_t> find(std::string_view name) const;

  // Checks the entry (encryption, method) and its local header, and starts reading it. An
  // index past the last entry is "file not found".
  Result<ZipEntryReader> open_entry(std::size_t index);

  // The whole entry, CRC-32 checked, when it gives at most limit bytes. When it gives more,
  // reading stops there and the first limit + 1 bytes are returned unchecked, so the caller
  // sees the overflow by the length and chooses its own message.
  Result<std::string> read_entry(std::size_t index, std::uint64_t limit);

 private:
  explicit ZipArchive(std::unique_ptr<zip_detail::ArchiveState> state);
  std::unique_ptr<zip_detail::ArchiveState> state_;
};

// Code page 437 bytes as UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace vesk
