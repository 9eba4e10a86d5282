#pragma once
// A deterministic ZIP writer for the release tool and the tests.
//
// Fixed timestamps, version made by Unix with the mode in the upper 16 bits of the external
// attributes, no data descriptors, zip64 only where a value needs it (or when forced). File
// sources are streamed, so archives of any size are written in constant memory. The
// overrides let tests craft archives that a reader must refuse.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "platform/files.hpp"

namespace vesk {

namespace zip_writer_text {
inline constexpr std::string_view name_too_long = "Zip entry name too long";
inline constexpr std::string_view source_changed = "file changed while it was being archived";
inline constexpr std::string_view finished = "Zip archive already finished";
inline constexpr std::string_view deflate_failed = "Deflate compression failed";
}  // namespace zip_writer_text

// Deliberate departures from a well-formed entry, for tests.
struct ZipEntryOverrides {
  std::optional<std::string> local_name;            // name in the local header only
  std::optional<std::uint16_t> flags;               // instead of the computed flags
  bool data_descriptor = false;                     // flag bit 3, zero local values, descriptor
  bool encrypted = false;                           // flag bit 0; the data stays plain
  std::optional<std::uint16_t> method;              // declared method; data as `deflate` says
  std::optional<std::uint64_t> uncompressed_size;   // declared in both headers
  std::optional<std::uint32_t> crc32;               // declared in both headers
  std::optional<std::uint32_t> external_attributes; // instead of mode << 16
  std::optional<std::uint16_t> version_made_by;     // instead of Unix
};

// An entry whose data was made beforehand: the file holds the bytes exactly as stored.
struct ZipPreparedData {
  std::filesystem::path file;
  std::uint16_t method = 0;  // ZIP_STORED or ZIP_DEFLATE
  std::uint32_t crc32 = 0;
  std::uint64_t uncompressed_size = 0;
};

// Where an entry landed in the archive.
struct ZipPlacement {
  std::uint64_t header_at = 0;
  std::uint64_t data_at = 0;
  std::uint64_t end = 0;
};

struct ZipWriterEntry {
  std::string name;  // stored as given; a folder gets a trailing '/' when it lacks one
  bool folder = false;
  std::string data;                            // the bytes, unless source is set
  std::optional<std::filesystem::path> source; // streamed from this file
  std::optional<std::uint32_t> mode;           // Unix mode; 0100644 or 040755 when absent
  bool deflate = true;                         // else stored
  ZipEntryOverrides overrides;

  static ZipWriterEntry file(std::string name, std::string data, std::uint32_t mode = 0100644);
  static ZipWriterEntry from_file(std::string name, std::filesystem::path source,
                                  std::uint32_t mode = 0100644);
  static ZipWriterEntry directory(std::string name, std::uint32_t mode = 040755);
};

struct ZipWriterOptions {
  int level = 6;              // zlib level for Deflate entries
  bool force_zip64 = false;   // zip64 fields for every entry and the end records
  std::string comment;
};

class ZipWriter {
 public:
  // Creates or truncates path.
  static Result<ZipWriter> create(const std::filesystem::path& path, ZipWriterOptions options = {});

  ZipWriter(ZipWriter&&) noexcept = default;
  ZipWriter& operator=(ZipWriter&&) noexcept = default;

  Status add(const ZipWriterEntry& entry);
  // Writes the header with the known values and copies the prepared data behind it. A stored
  // entry's data is checked against its CRC-32 on the way, so a file that changed since it
  // was measured is refused.
  Result<ZipPlacement> add_prepared(const std::string& name, std::uint32_t mode,
                                    const ZipPreparedData& data);
  std::uint64_t offset() const { return offset_; }
  // Writes the central directory and the end records.
  Status finish();

 private:
  struct Written {
    std::string name;
    std::uint16_t flags;
    std::uint16_t method;
    std::uint16_t version_made_by;
    std::uint32_t crc32;
    std::uint64_t compressed_size;
    std::uint64_t uncompressed_size;
    std::uint32_t external_attributes;
    std::uint64_t offset;
  };
  ZipWriter(platform::File file, ZipWriterOptions options);
  Status write(std::string_view bytes);

  platform::File file_;
  ZipWriterOptions options_;
  std::uint64_t offset_ = 0;
  std::vector<Written> written_;
  bool finished_ = false;
};

// Deflate that depends on nothing before it: each segment is compressed by a fresh
// compressor and ends byte-aligned with a full flush, so the segments' outputs, the last one
// made with last = true, concatenate into one raw Deflate stream, and the same segment
// always gives the same bytes wherever it sits in a file.
class SegmentDeflater {
 public:
  explicit SegmentDeflater(int level);
  ~SegmentDeflater();
  SegmentDeflater(const SegmentDeflater&) = delete;
  SegmentDeflater& operator=(const SegmentDeflater&) = delete;
  // Appends the compressed segment to out.
  Status compress(std::span<const std::uint8_t> bytes, bool last, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One call: every entry, then the end records.
Status write_zip(const std::filesystem::path& path, const std::vector<ZipWriterEntry>& entries,
                 const ZipWriterOptions& options = {});

}  // namespace vesk
