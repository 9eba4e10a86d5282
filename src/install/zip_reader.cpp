/*
 * Reads zip archives from a file or from memory and hands out entry contents piece by piece.
 * Opening locates the end record, follows its zip64 form when there is one, and checks and loads
 * the whole directory; opening an entry then compares its local header with the directory before
 * any data is read. All reads go through one buffer in the shared archive state, so readers may be
 * interleaved but one archive must not be used from two threads at once. Readers point into that
 * state and must not outlive it. An entry's checksum is compared only when reading reaches its
 * end.
 */
#include "install/zip_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/bytes.hpp"
#include "core/json_text.hpp"
#include "install/inflate.hpp"
#include "platform/files.hpp"

namespace vesk {

namespace {

// Signatures are compared after le32, so the bytes stand in the file in reverse: a local header
// begins 50 4b 03 04.
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t END64_SIGNATURE = 0x06064b50;
constexpr std::uint32_t LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;

// Sizes of the fixed parts only; names, extra fields and comments follow them and are added from
// the length fields.
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t LOCATOR_SIZE = 20;
constexpr std::size_t END64_SIZE = 56;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::uint64_t MAX_COMMENT = 0xFFFF;

// A short field filled with ones means that the real value is in the zip64 data.
constexpr std::uint16_t NO16 = 0xFFFF;
constexpr std::uint32_t NO32 = 0xFFFFFFFF;

// Builds the value byte by byte, so p needs no alignment and the host's byte order does not
// matter: 34 12 gives 0x1234. Two bytes must be readable at p.
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened before its shift; p[3] << 24 as a plain int could run into the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

std::unexpected<LauncherError> zip_error(std::string_view text) {
  return fail(LauncherError::bare(std::string(text)));
}

// The body of the first extra field with this id; nullopt when there is none. A malformed
// tail (a field running past the end) ends the search.
std::optional<std::string_view> find_extra(std::string_view extra, std::uint16_t id) {
  std::size_t at = 0;
  // The length check below keeps at within the data, so this subtraction cannot wrap. Fewer than
  // four bytes left cannot hold an id and a length.
  while (extra.size() - at >= 4) {
    auto p = reinterpret_cast<const std::uint8_t*>(extra.data() + at);
    std::uint16_t field = le16(p);
    std::size_t size = le16(p + 2);
    if (size > extra.size() - at - 4) return std::nullopt;
    if (field == id) return extra.substr(at + 4, size);
    at += 4 + size;
  }
  return std::nullopt;
}

// Unicode code points of code page 437 bytes 0x80-0xFF.
constexpr std::array<char16_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

// Bytes below 0x80 pass through unchanged; the rest go through the table and become two or three
// UTF-8 bytes. 0x80 maps to U+00C7 and gives C3 87, while 0xB0 maps to U+2591 and gives E2 96 91.
std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char16_t u = CP437_HIGH[c - 0x80];
    if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
  return out;
}

namespace zip_detail {

// Lets the archive state read files and memory the same way. A read may return fewer bytes than
// asked near the end, and the count tells how many are valid.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

class FileSource final : public Source {
 public:
  explicit FileSource(platform::File file) : file_(std::move(file)) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return file_.read_at(offset, out);
  }

 private:
  platform::File file_;
};

// Borrows the bytes without copying them, so they must outlive the archive and its readers.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // Checked first, or the subtraction below would wrap for an offset past the end.
    if (offset >= bytes_.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Everything an open archive shares with its readers. A span returned by load or view points into
// the buffer and holds only until the next call that may refill it.
struct ArchiveState {
  std::unique_ptr<Source> source;
  std::uint64_t size = 0;
  std::array<std::uint8_t, ZIP_BUFFER_SIZE> buffer{};
  // The buffer mirrors the archive bytes from buffer_offset on, buffer_length of them; a length of
  // zero means nothing is cached.
  std::uint64_t buffer_offset = 0;
  std::size_t buffer_length = 0;
  std::vector<ZipEntry> entries;
  std::uint64_t directory_offset = 0;  // entry data must end before it

  // Makes the buffer hold [offset, offset + length), length at most the buffer size.
  Result<std::span<const std::uint8_t>> load(std::uint64_t offset, std::size_t length) {
    // Compared by subtraction because offset + length could wrap. With 10 bytes left after offset,
    // a length of 22 is refused.
    if (offset > size || length > size - offset) return zip_error(zip_text::truncated);
    auto got = source->read_at(offset, std::span(buffer.data(), length));
    if (!got) {
      // The failed read may have overwritten part of the buffer, so the old window is dropped
      // before view could serve bytes from it.
      buffer_length = 0;
      return fail(got.error());
    }
    buffer_offset = offset;
    buffer_length = *got;
    // The file shrank under us.
    if (*got != length) return zip_error(zip_text::truncated);
    return std::span<const std::uint8_t>(buffer.data(), length);
  }

  // Up to max bytes at offset from the buffer, refilled when offset lies outside it; empty
  // only at the end of the archive.
  Result<std::span<const std::uint8_t>> view(std::uint64_t offset, std::size_t max) {
    // With an empty buffer this test is true for every offset, so the first call always loads. A
    // refill starts at offset itself, which lets sequential reads use the whole window.
    if (offset < buffer_offset || offset >= buffer_offset + buffer_length) {
      if (offset >= size) return std::span<const std::uint8_t>();
      auto loaded = load(offset, std::min<std::uint64_t>(buffer.size(), size - offset));
      if (!loaded) return fail(loaded.error());
    }
    std::size_t at = static_cast<std::size_t>(offset - buffer_offset);
    // The result may be shorter than max though more data follows: with 100 bytes cached from
    // offset 1000, view(1090, 50) gives 10. Callers have to loop or accept a short part.
    return std::span<const std::uint8_t>(buffer.data() + at,
                                         std::min(max, buffer_length - at));
  }

  // Joins as many views as it takes, so out may cross a window border or be larger than the
  // buffer. An empty out succeeds without reading.
  Status read_exact(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      auto part = view(offset + done, out.size() - done);
      if (!part) return fail(part.error());
      // An empty view means the end of the archive; without this check the loop would never
      // finish.
      if (part->empty()) return zip_error(zip_text::truncated);
      std::memcpy(out.data() + done, part->data(), part->size());
      done += part->size();
    }
    return {};
  }

  // The callers pass lengths that come from 16-bit fields, so the string allocated up front stays
  // below 64 KiB.
  Result<std::string> read_string(std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    auto read = read_exact(offset, std::span(reinterpret_cast<std::uint8_t*>(out.data()), length));
    if (!read) return fail(read.error());
    return out;
  }

  Result<std::uint64_t> find_end_record();
  Status read_directory();
};

// Only deflate entries get one, and its presence is how a reader chooses between decompressing and
// copying.
struct Inflater {
  RawInflater raw;
};

// The end record is the last signature whose comment runs exactly to the end of the file.
Result<std::uint64_t> ArchiveState::find_end_record() {
  if (size < END_SIZE) return zip_error(zip_text::no_end_record);
  const std::uint64_t highest = size - END_SIZE;
  // A comment has at most 65535 bytes, which limits how far back the record can start. For an
  // archive of 100000 bytes the candidates are 34443 to 99978.
  const std::uint64_t lowest = highest > MAX_COMMENT ? highest - MAX_COMMENT : 0;
  std::uint64_t top = highest;
  for (;;) {
    // Every candidate in this window has its whole fixed record inside it.
    std::uint64_t start = top + END_SIZE > lowest + buffer.size() ? top + END_SIZE - buffer.size()
                                                                  : lowest;
    auto window = load(start, static_cast<std::size_t>(top + END_SIZE - start));
    if (!window) return fail(window.error());
    // Testing before the decrement visits top down to start inclusive and still ends correctly
    // when start is 0.
    for (std::uint64_t p = top + 1; p-- > start;) {
      const std::uint8_t* record = window->data() + (p - start);
      // In an archive of 1022 bytes, a signature at 990 counts only if its comment length is 10.
      if (le32(record) == END_SIGNATURE && le16(record + 20) == size - p - END_SIZE) return p;
    }
    if (start == lowest) return zip_error(zip_text::no_end_record);
    // The next window overlaps this one by 21 bytes, so a record lying across the border is seen
    // whole.
    top = start - 1;
  }
}

// Settles where the directory lies and how many records it has, then turns each record into a
// ZipEntry. On failure the state may be half filled; both open functions then discard it.
Status ArchiveState::read_directory() {
  auto found = find_end_record();
  if (!found) return fail(found.error());
  const std::uint64_t end_at = *found;
  std::array<std::uint8_t, END_SIZE> end;
  if (auto read = read_exact(end_at, end); !read) return read;

  std::uint64_t disk = le16(&end[4]);
  std::uint64_t directory_disk = le16(&end[6]);
  std::uint64_t disk_entries = le16(&end[8]);
  std::uint64_t count = le16(&end[10]);
  std::uint64_t directory_size = le32(&end[12]);
  std::uint64_t directory_at = le32(&end[16]);
  // Moved back to the zip64 record when there is one, since that record then follows the
  // directory.
  std::uint64_t directory_end = end_at;

  std::array<std::uint8_t, LOCATOR_SIZE> locator{};
  bool zip64 = false;
  // The zip64 locator sits directly before the end record; an archive with less room there cannot
  // have one.
  if (end_at >= LOCATOR_SIZE) {
    if (auto read = read_exact(end_at - LOCATOR_SIZE, locator); !read) return read;
    zip64 = le32(locator.data()) == LOCATOR_SIGNATURE;
  }
  if (zip64) {
    const std::uint64_t locator_at = end_at - LOCATOR_SIZE;
    // The locator gives the disk holding the zip64 record and the total number of disks; a total
    // of 0 is accepted like 1.
    if (le32(&locator[4]) != 0 || le32(&locator[16]) > 1) return zip_error(zip_text::multi_disk);
    const std::uint64_t record_at = le64(&locator[8]);
    // The fixed record must fit before the locator. The order of the tests keeps the subtraction
    // from wrapping.
    if (record_at > locator_at || locator_at - record_at < END64_SIZE)
      return zip_error(zip_text::bad_zip64);
    std::array<std::uint8_t, END64_SIZE> record;
    if (auto read = read_exact(record_at, record); !read) return read;
    // The size field leaves out the signature and itself, 12 bytes together, so a plain 56-byte
    // record says 44. The record must reach exactly to the locator.
    if (le32(record.data()) != END64_SIGNATURE || le64(&record[4]) != locator_at - record_at - 12)
      return zip_error(zip_text::bad_zip64);
    // Where the short record holds a real value, both records must tell the same directory.
    auto agree = [](std::uint64_t short_value, std::uint64_t sentinel, std::uint64_t value) {
      // A short count of 0xFFFF accepts a zip64 count of 70000; a short count of 5 does not.
      return short_value == sentinel || short_value == value;
    };
    std::uint64_t disk64 = le32(&record[16]);
    std::uint64_t directory_disk64 = le32(&record[20]);
    std::uint64_t disk_entries64 = le64(&record[24]);
    std::uint64_t count64 = le64(&record[32]);
    std::uint64_t directory_size64 = le64(&record[40]);
    std::uint64_t directory_at64 = le64(&record[48]);
    if (!agree(disk, NO16, disk64) || !agree(directory_disk, NO16, directory_disk64) ||
        !agree(disk_entries, NO16, disk_entries64) || !agree(count, NO16, count64) ||
        !agree(directory_size, NO32, directory_size64) || !agree(directory_at, NO32, directory_at64))
      return zip_error(zip_text::bad_zip64);
    disk = disk64;
    directory_disk = directory_disk64;
    disk_entries = disk_entries64;
    count = count64;
    directory_size = directory_size64;
    directory_at = directory_at64;
    directory_end = record_at;
  }
  if (disk != 0 || directory_disk != 0 || disk_entries != count)
    return zip_error(zip_text::multi_disk);
  // The directory fills exactly the space before the end records.
  if (directory_at > directory_end || directory_end - directory_at != directory_size)
    return zip_error(zip_text::bad_directory);
  // Each record takes at least 46 bytes, so a directory of 4600 bytes holds at most 100. This
  // bounds the count before memory is reserved for it.
  if (count > directory_size / CENTRAL_SIZE) return zip_error(zip_text::bad_directory);
  directory_offset = directory_at;

  entries.clear();
  entries.reserve(static_cast<std::size_t>(count));
  std::uint64_t at = directory_at;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, CENTRAL_SIZE> header;
    // at never passes directory_end, because the full record size is checked before each advance,
    // so the subtraction cannot wrap.
    if (directory_end - at < CENTRAL_SIZE) return zip_error(zip_text::bad_directory);
    if (auto read = read_exact(at, header); !read) return read;
    if (le32(header.data()) != CENTRAL_SIGNATURE) return zip_error(zip_text::bad_directory);
    const std::size_t name_length = le16(&header[28]);
    const std::size_t extra_length = le16(&header[30]);
    const std::size_t comment_length = le16(&header[32]);
    const std::uint64_t record_size = CENTRAL_SIZE + name_length + extra_length + comment_length;
    if (directory_end - at < record_size) return zip_error(zip_text::bad_directory);

    ZipEntry entry;
    entry.version_made_by = le16(&header[4]);
    entry.flags = le16(&header[8]);
    entry.method = le16(&header[10]);
    entry.crc32 = le32(&header[16]);
    entry.compressed_size = le32(&header[20]);
    entry.uncompressed_size = le32(&header[24]);
    std::uint64_t start_disk = le16(&header[34]);
    entry.external_attributes = le32(&header[38]);
    entry.local_header_offset = le32(&header[42]);

    auto name = read_string(at + CENTRAL_SIZE, name_length);
    if (!name) return fail(name.error());
    entry.raw_name = std::move(*name);
    auto extra = read_string(at + CENTRAL_SIZE + name_length, extra_length);
    if (!extra) return fail(extra.error());

    // The zip64 field holds, in this order, only the values whose short fields are full.
    const bool wide_size = entry.uncompressed_size == NO32;
    const bool wide_compressed = entry.compressed_size == NO32;
    const bool wide_offset = entry.local_header_offset == NO32;
    const bool wide_disk = start_disk == NO16;
    if (wide_size || wide_compressed || wide_offset || wide_disk) {
      auto field = find_extra(*extra, ZIP64_EXTRA);
      if (!field) return zip_error(zip_text::bad_zip64);
      // The flags count as 0 or 1: a full size and a full disk number need 8 + 4 = 12 bytes.
      std::size_t need = 8 * (wide_size + wide_compressed + wide_offset) + 4 * wide_disk;
      if (field->size() < need) return zip_error(zip_text::bad_zip64);
      auto p = reinterpret_cast<const std::uint8_t*>(field->data());
      // p moves only past values that are present. If the offset alone is full, it is found in the
      // first eight bytes.
      if (wide_size) entry.uncompressed_size = le64(p), p += 8;
      if (wide_compressed) entry.compressed_size = le64(p), p += 8;
      if (wide_offset) entry.local_header_offset = le64(p), p += 8;
      if (wide_disk) start_disk = le32(p);
    }
    if (start_disk != 0) return zip_error(zip_text::multi_disk);
    // The whole fixed local header must lie before the directory: with the directory at 1000, the
    // last allowed offset is 970.
    if (entry.local_header_offset > directory_at ||
        directory_at - entry.local_header_offset < LOCAL_SIZE)
      return zip_error(zip_text::bad_directory);

    // The name is decoded for lookup, while raw_name keeps the exact bytes for the comparison with
    // the local header. Without the UTF-8 flag, byte 0x82 becomes é.
    entry.name = (entry.flags & ZIP_FLAG_UTF8) ? lossy_utf8(entry.raw_name)
                                                : cp437_to_utf8(entry.raw_name);
    entries.push_back(std::move(entry));
    at += record_size;
  }
  // The counted records must use up the directory exactly; bytes left over mean the count or a
  // length is wrong.
  if (at != directory_end) return zip_error(zip_text::bad_directory);
  return {};
}

}  // namespace zip_detail

// ---- ZipEntryReader

ZipEntryReader::ZipEntryReader(zip_detail::ArchiveState* archive, const ZipEntry* entry,
                               std::uint64_t data_offset)
    : archive_(archive),
      entry_(entry),
      position_(data_offset),
      remaining_(entry->compressed_size) {}

// Defaulted in this file because destroying the owned Inflater needs its full type, which is
// defined only here. A moved-from reader has lost its inflater and must not be read.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

Status ZipEntryReader::finish() {
  // Set before the comparison, so a checksum error is reported once and later reads return 0.
  // Callers must treat the first error as final.
  done_ = true;
  if (crc_ != entry_->crc32) return zip_error(zip_text::checksum);
  return {};
}

// Data is handed out before the checksum is known, so a caller has to read on until 0 comes back.
// An empty out also returns 0, which says nothing about the end.
Result<std::size_t> ZipEntryReader::read(std::span<std::uint8_t> out) {
  if (done_ || out.empty()) return 0;
  return inflater_ ? read_deflate(out) : read_stored(out);
}

Result<std::size_t> ZipEntryReader::read_stored(std::span<std::uint8_t> out) {
  // Also reached by deflate entries, whose inflater is dropped at the end of their stream.
  if (remaining_ == 0) {
    if (auto checked = finish(); !checked) return fail(checked.error());
    return 0;
  }
  // Cannot wrap, since every read is capped so that produced_ stays within the declared size.
  const std::uint64_t allowed = entry_->uncompressed_size - produced_;
  if (allowed == 0) {
    exceeded_ = true;
    return zip_error(zip_text::too_long);
  }
  // With room for 4096 bytes, 100 stored bytes left and 60 still allowed, this call takes at most
  // 60; once those are out, the next call fails as too long.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), remaining_, allowed}));
  auto part = archive_->view(position_, want);
  if (!part) return fail(part.error());
  if (part->empty()) return zip_error(zip_text::truncated);
  std::memcpy(out.data(), part->data(), part->size());
  crc_ = crc32_update(crc_, *part);
  // Advanced by what view really gave, which may be less than want when the buffer's window ends.
  position_ += part->size();
  remaining_ -= part->size();
  produced_ += part->size();
  return part->size();
}

// Repeats until there is output, the stream ends or an error occurs. Input can be consumed without
// producing a byte, and returning 0 then would look like the end of the entry.
Result<std::size_t> ZipEntryReader::read_deflate(std::span<std::uint8_t> out) {
  RawInflater& raw = inflater_->raw;
  std::uint8_t probe = 0;
  for (;;) {
    // Asked afresh each time: another reader may have moved the shared buffer.
    std::span<const std::uint8_t> input;
    // With no compressed bytes left the inflater still runs on empty input, as it may have output
    // or the end of the stream yet to report.
    if (remaining_ > 0) {
      auto part = archive_->view(position_, static_cast<std::size_t>(
                                                std::min<std::uint64_t>(remaining_, ZIP_BUFFER_SIZE)));
      if (!part) return fail(part.error());
      if (part->empty()) return zip_error(zip_text::truncated);
      input = *part;
    }

    // Output is capped at the declared size; past it, one probe byte tells whether more
    // would come, and that byte is never handed out.
    const std::uint64_t allowed = entry_->uncompressed_size - produced_;
    // For a declared size of 10, the call after the tenth byte probes: a stream that ends there
    // yields nothing, an eleventh byte is an error. An entry declared empty is probed from the
    // first call.
    const bool probing = allowed == 0;
    std::uint8_t* target = probing ? &probe : out.data();
    const std::size_t room =
        probing ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), allowed));

    const RawInflater::Step step = raw.run(input, std::span(target, room));
    const std::size_t consumed = step.consumed;
    const std::size_t got = step.produced;
    position_ += consumed;
    remaining_ -= consumed;

    if (step.state == RawInflater::State::no_memory) return zip_error(zip_text::no_memory);
    if (step.state == RawInflater::State::damaged) return zip_error(zip_text::bad_deflate);
    // Comes before the checksum and count are updated, so the probe byte enters neither.
    if (probing && got > 0) {
      exceeded_ = true;
      return zip_error(zip_text::too_long);
    }
    if (got > 0) {
      crc_ = crc32_update(crc_, std::span<const std::uint8_t>(target, got));
      produced_ += got;
    }
    if (step.state == RawInflater::State::end) {
      inflater_.reset();  // the next call reads as a stored entry with nothing left
      // Compressed bytes left behind the end of the stream are skipped. From the reset on, raw
      // refers to a destroyed object and must not be used; step is a separate copy.
      remaining_ = 0;
      // The last bytes go out first; the checksum is then compared on the next call.
      if (got > 0) return got;
      if (auto checked = finish(); !checked) return fail(checked.error());
      return 0;
    }
    if (got > 0) return got;
    if (consumed == 0) {
      // No progress with room to write: the compressed data ran out before the stream end.
      return zip_error(remaining_ == 0 ? zip_text::truncated : zip_text::bad_deflate);
    }
  }
}

// ---- ZipArchive

ZipArchive::ZipArchive(std::unique_ptr<zip_detail::ArchiveState> state) : state_(std::move(state)) {}
// Moving hands over the pointer while the state stays where it is, so open readers remain valid.
// Assigning over an archive or destroying it frees the state its readers use.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open_file(const std::filesystem::path& path) {
  auto file = platform::open_file(path, platform::OpenMode::read);
  if (!file) return fail(file.error());
  // Asked before the file is moved into its source. The size is fixed from here on; a file that
  // shrinks later fails in load as truncated.
  auto size = file->size();
  if (!size) return fail(size.error());
  auto state = std::make_unique<zip_detail::ArchiveState>();
  state->size = *size;
  state->source = std::make_unique<zip_detail::FileSource>(std::move(*file));
  if (auto read = state->read_directory(); !read) return fail(read.error());
  return ZipArchive(std::move(state));
}

// The caller keeps ownership of the bytes and must keep them alive and unchanged while the archive
// or a reader is in use.
Result<ZipArchive> ZipArchive::open_memory(std::span<const std::uint8_t> bytes) {
  auto state = std::make_unique<zip_detail::ArchiveState>();
  state->size = bytes.size();
  state->source = std::make_unique<zip_detail::MemorySource>(bytes);
  if (auto read = state->read_directory(); !read) return fail(read.error());
  return ZipArchive(std::move(state));
}

Result<ZipArchive> ZipArchive::open_memory(std::string_view bytes) {
  return open_memory(bytes_of(bytes));
}

const std::vector<ZipEntry>& ZipArchive::entries() const { return state_->entries; }
std::uint64_t ZipArchive::directory_offset() const { return state_->directory_offset; }

// Compares the decoded names exactly, case included, in directory order. If a name occurs twice,
// the first one wins; the others can be opened only by index.
Result<std::size_t> ZipArchive::find(std::string_view name) const {
  const auto& all = state_->entries;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].name == name) return i;
  return zip_error(zip_text::not_found);
}

Result<ZipEntryReader> ZipArchive::open_entry(std::size_t index) {
  if (index >= state_->entries.size()) return zip_error(zip_text::not_found);
  // The reader keeps a pointer to this element, which stays valid because the list is not changed
  // after opening.
  const ZipEntry& entry = state_->entries[index];
  if (entry.is_encrypted()) return zip_error(zip_text::encrypted);
  if (entry.method != ZIP_STORED && entry.method != ZIP_DEFLATE)
    return zip_error(std::string(zip_text::method) + " " + std::to_string(entry.method) +
                     " is not supported");

  std::array<std::uint8_t, LOCAL_SIZE> header;
  if (auto read = state_->read_exact(entry.local_header_offset, header); !read) return fail(read.error());
  // The directory and the local header must describe the same entry, so flags, method and name
  // length have to match exactly.
  if (le32(header.data()) != LOCAL_SIGNATURE || le16(&header[6]) != entry.flags ||
      le16(&header[8]) != entry.method || le16(&header[26]) != entry.raw_name.size())
    return zip_error(zip_text::bad_local_header);
  // Taken from the local header, because its extra field may differ in length from the one in the
  // directory.
  const std::size_t extra_length = le16(&header[28]);
  const std::uint64_t name_at = entry.local_header_offset + LOCAL_SIZE;
  // A header at 1000 with a name of 8 bytes and an extra field of 20 puts the data at 1058.
  const std::uint64_t data_at = name_at + entry.raw_name.size() + extra_length;
  if (data_at > state_->directory_offset ||
      state_->directory_offset - data_at < entry.compressed_size)
    return zip_error(zip_text::truncated);

  auto name = state_->read_string(name_at, entry.raw_name.size());
  if (!name) return fail(name.error());
  if (*name != entry.raw_name) return zip_error(zip_text::bad_local_header);

  std::uint32_t crc = le32(&header[14]);
  std::uint64_t compressed = le32(&header[18]);
  std::uint64_t size = le32(&header[22]);
  if (size == NO32 || compressed == NO32) {
    auto extra = state_->read_string(name_at + entry.raw_name.size(), extra_length);
    if (!extra) return fail(extra.error());
    auto field = find_extra(*extra, ZIP64_EXTRA);
    if (!field) return zip_error(zip_text::bad_zip64);
    auto p = reinterpret_cast<const std::uint8_t*>(field->data());
    // A local zip64 field should carry both sizes; a lone value is taken for the full field.
    if (field->size() >= 16) {
      // In a field with both sizes the compressed one is at byte 8 even when it alone is full,
      // unlike the packed values in the directory.
      if (size == NO32) size = le64(p);
      if (compressed == NO32) compressed = le64(p + 8);
    } else if (field->size() >= 8 && (size == NO32) != (compressed == NO32)) {
      (size == NO32 ? size : compressed) = le64(p);
    } else {
      return zip_error(zip_text::bad_zip64);
    }
  }
  // With a data descriptor the local values are usually zero; any that are given must agree.
  const bool deferred = entry.uses_data_descriptor();
  auto agrees = [&](std::uint64_t local, std::uint64_t central) {
    // With a descriptor, a local checksum of 0 passes but a wrong nonzero one does not; without
    // it, 0 matches only 0.
    return local == central || (deferred && local == 0);
  };
  if (!agrees(crc, entry.crc32) || !agrees(compressed, entry.compressed_size) ||
      !agrees(size, entry.uncompressed_size))
    return zip_error(zip_text::bad_local_header);

  // The reader works with the directory's sizes and checksum, so a data descriptor behind the data
  // is not needed.
  ZipEntryReader reader(state_.get(), &entry, data_at);
  if (entry.method == ZIP_DEFLATE) {
    reader.inflater_ = std::make_unique<zip_detail::Inflater>();
    if (!reader.inflater_->raw.ready()) return zip_error(zip_text::no_memory);
  }
  return reader;
}

Result<std::string> ZipArchive::read_entry(std::size_t index, std::uint64_t limit) {
  auto reader = open_entry(index);
  if (!reader) return fail(reader.error());
  // One byte past the limit is allowed, so a result longer than limit shows that the entry was too
  // big: limit 100 on a 500-byte entry returns 101 bytes and no error. For the largest limit,
  // adding one would wrap to 0 and read nothing.
  const std::uint64_t wanted = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::string out;
  // The declared size is only a claim, so at most 16 MiB is reserved ahead; the string grows
  // further as data arrives.
  out.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>({reader->entry().uncompressed_size, wanted, 1u << 24})));
  std::array<std::uint8_t, ZIP_BUFFER_SIZE> buffer;
  // An entry within the limit is read until 0, which includes its checksum. One cut off at wanted
  // bytes leaves the loop without that check.
  while (out.size() < wanted) {
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), wanted - out.size()));
    auto got = reader->read(std::span(buffer.data(), room));
    if (!got) return fail(got.error());
    if (*got == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return out;
}

}  // namespace vesk
