/*
 * Lays out a ZIP archive front to back: each entry's local header and data go out as it is added,
 * and the central directory and end records follow from finish. The add methods leave one Written
 * record per completed entry, and finish turns those records into the directory, so an entry whose
 * add failed is not listed there. Appends go through write, which advances the shared offset_; the
 * offsets stored in the records come from it. The one step back is in add, which patches CRC-32
 * and sizes into a header already written. SegmentDeflater stands apart and only produces
 * compressed bytes in memory.
 */
#include "install/zip_writer.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "install/zip_reader.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// A short field full of ones says that the real value is in a zip64 record. A value equal to the
// marker therefore has to go there too, which is why the tests below use >= and not >.
constexpr std::uint32_t NO32 = 0xFFFFFFFF;
constexpr std::uint16_t NO16 = 0xFFFF;
constexpr std::uint16_t DOS_TIME = 0;         // 00:00:00
constexpr std::uint16_t DOS_DATE = 0x0021;    // 1980-01-01, the earliest a ZIP can say
constexpr std::uint32_t DOS_DIRECTORY = 0x10;
// Size of the input and output buffers in add, and the amount of directory text finish gathers
// before it writes.
constexpr std::size_t CHUNK = 65536;

// Low byte first whatever the machine's own byte order: 0x0021 becomes 21 00. The wider versions
// build on this one, low half first.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & NO32));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}
// The narrowing loses nothing only while callers set wide for each value of NO32 or more.
std::uint32_t short32(std::uint64_t v, bool wide) {
  return wide ? NO32 : static_cast<std::uint32_t>(v);
}

// A local header; with zip64 the short size fields are full and the extra field holds both.
std::string local_header(std::uint16_t needed, std::uint16_t flags, std::uint16_t method,
                         std::uint32_t crc, std::uint64_t compressed, std::uint64_t size,
                         std::string_view name, bool zip64) {
  // The fixed part is 30 bytes, with the CRC-32 at offset 14, the short sizes at 18 and 22, and
  // the name at 30. The add method patches by these offsets, so a change of field order or width
  // here must be repeated there.
  std::string header;
  put32(header, 0x04034b50);
  put16(header, needed);
  put16(header, flags);
  put16(header, method);
  put16(header, DOS_TIME);
  put16(header, DOS_DATE);
  put32(header, crc);
  put32(header, short32(compressed, zip64));
  put32(header, short32(size, zip64));
  put16(header, static_cast<std::uint16_t>(name.size()));
  // 20 is the 4 bytes of tag and length plus two 64-bit sizes.
  put16(header, zip64 ? 20 : 0);
  header += name;
  if (zip64) {
    put16(header, 0x0001);
    put16(header, 16);
    // The uncompressed size comes first here, the reverse of the short fields above.
    put64(header, size);
    put64(header, compressed);
  }
  return header;
}

std::unexpected<LauncherError> writer_error(std::string_view text) {
  return fail(LauncherError::bare(std::string(text)));
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// less than 0x80. An empty string counts as ASCII.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Where the bytes of an entry come from.
class Input {
 public:
  // Only a view is kept, so the bytes must outlive the Input; add reads from the caller's entry
  // during the call.
  explicit Input(std::string_view bytes) : bytes_(bytes) {}
  explicit Input(platform::File file) : file_(std::move(file)) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) {
    if (file_.is_open()) return file_.read(out);
    // at_ never passes the end, so once the bytes are used up this gives 0, the end signal the
    // loop in add waits for.
    std::size_t n = std::min(out.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, reinterpret_cast<char*>(out.data()));
    at_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  platform::File file_;
};

// Owns one zlib stream, and ready keeps the destructor from ending one that was never set up. It
// is not copied because zlib's state points back at its z_stream. The negative window bits give
// raw Deflate without zlib's header and checksum, as ZIP entries need.
struct Deflater {
  z_stream stream{};
  bool ready = false;
  explicit Deflater(int level) {
    ready = deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

}  // namespace

ZipWriterEntry ZipWriterEntry::file(std::string name, std::string data, std::uint32_t mode) {
  ZipWriterEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.mode = mode;
  return e;
}

ZipWriterEntry ZipWriterEntry::from_file(std::string name, fs::path source, std::uint32_t mode) {
  ZipWriterEntry e;
  e.name = std::move(name);
  // Only the path is kept; the file is opened and measured when the entry is added.
  e.source = std::move(source);
  e.mode = mode;
  return e;
}

ZipWriterEntry ZipWriterEntry::directory(std::string name, std::uint32_t mode) {
  ZipWriterEntry e;
  e.name = std::move(name);
  e.folder = true;
  e.mode = mode;
  e.deflate = false;
  return e;
}

ZipWriter::ZipWriter(platform::File file, ZipWriterOptions options)
    : file_(std::move(file)), options_(std::move(options)) {}

Result<ZipWriter> ZipWriter::create(const fs::path& path, ZipWriterOptions options) {
  auto file = platform::open_file(path, platform::OpenMode::write_truncate);
  if (!file) return fail(file.error());
  return ZipWriter(std::move(*file), std::move(options));
}

// offset_ moves only after a successful write, so it counts just the bytes known to be in place.
Status ZipWriter::write(std::string_view bytes) {
  // Positional only: the writer's own offset is the one truth about where the archive ends.
  auto put = file_.write_at(offset_, bytes_of(bytes));
  if (!put) return put;
  offset_ += bytes.size();
  return {};
}

Status ZipWriter::add(const ZipWriterEntry& entry) {
  if (finished_) return writer_error(zip_writer_text::finished);
  const ZipEntryOverrides& over = entry.overrides;
  std::string name = entry.name;
  if (entry.folder && !name.ends_with('/')) name.push_back('/');
  const std::string local_name = over.local_name.value_or(name);
  // The length fields have 16 bits: 65535 bytes still fit, 65536 are refused. The local name is
  // tested separately since an override can make it differ.
  if (name.size() > NO16 || local_name.size() > NO16) return writer_error(zip_writer_text::name_too_long);

  std::optional<Input> input;
  // The size measured before reading. It decides on zip64 below and is compared with the bytes
  // actually read at the end.
  std::uint64_t expected = 0;
  if (entry.folder) {
    input.emplace(std::string_view());
  } else if (entry.source) {
    auto file = platform::open_file(*entry.source, platform::OpenMode::read);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    expected = *size;
    input.emplace(std::move(*file));
  } else {
    expected = entry.data.size();
    input.emplace(std::string_view(entry.data));
  }

  const bool deflate = entry.deflate && !entry.folder;
  const std::uint16_t real_method = deflate ? ZIP_DEFLATE : ZIP_STORED;
  const std::uint16_t method = over.method.value_or(real_method);
  // Decided before the data is written: the local header cannot grow afterwards.
  const std::uint64_t bound = deflate ? std::max<std::uint64_t>(compressBound(expected), expected) : expected;
  const bool zip64 = options_.force_zip64 || bound >= NO32 ||
                     over.uncompressed_size.value_or(0) >= NO32;

  // An override replaces just the computed UTF-8 flag; the two switches below still add their bits
  // to it. ASCII names need no flag because they read the same in code page 437.
  std::uint16_t flags = over.flags.value_or(is_ascii(name) ? 0 : ZIP_FLAG_UTF8);
  if (over.data_descriptor) flags |= ZIP_FLAG_DATA_DESCRIPTOR;
  if (over.encrypted) flags |= ZIP_FLAG_ENCRYPTED;
  const std::uint16_t needed = zip64 ? 45 : 20;

  const std::uint64_t header_at = offset_;
  // CRC-32 and sizes are filled in once the data is written.
  const std::string header = local_header(needed, flags, method, 0, 0, 0, local_name, zip64);
  if (auto put = write(header); !put) return put;

  // The data, through one input and one output chunk.
  std::uint32_t crc = 0;
  // Input bytes are counted here, output bytes by how far offset_ moves past data_at.
  std::uint64_t size = 0;
  const std::uint64_t data_at = offset_;
  std::array<std::uint8_t, CHUNK> in;
  std::array<std::uint8_t, CHUNK> out;
  std::optional<Deflater> deflater;
  if (deflate) {
    deflater.emplace(options_.level);
    if (!deflater->ready) return writer_error(zip_writer_text::deflate_failed);
  }
  // The empty read that marks the end still runs through the body, because Deflate needs that pass
  // with Z_FINISH to close its stream. Empty data thus still gives a valid stream of two bytes, 03
  // 00.
  for (bool end = false; !end;) {
    auto got = input->read(in);
    if (!got) return fail(got.error());
    end = *got == 0;
    crc = static_cast<std::uint32_t>(::crc32(crc, in.data(), static_cast<uInt>(*got)));
    size += *got;
    if (!deflate) {
      if (auto put = write(std::string_view(reinterpret_cast<const char*>(in.data()), *got)); !put)
        return put;
      continue;
    }
    z_stream& z = deflater->stream;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(*got);
    int status;
    // A full output buffer may mean that more is waiting, so the call is repeated until some room
    // is left, and at the end until Z_STREAM_END. If the output fitted exactly, the repeat may
    // return Z_BUF_ERROR with nothing produced; that is harmless, so only Z_STREAM_ERROR fails.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = ::deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) return writer_error(zip_writer_text::deflate_failed);
      std::size_t produced = out.size() - z.avail_out;
      if (auto put = write(std::string_view(reinterpret_cast<const char*>(out.data()), produced)); !put)
        return put;
    } while (z.avail_out == 0 || (end && status != Z_STREAM_END));
  }
  // A source that grew or shrank is refused, since the zip64 choice in the written header rests on
  // the first measurement.
  if (size != expected) return writer_error(zip_writer_text::source_changed);
  const std::uint64_t compressed = offset_ - data_at;

  const std::uint32_t declared_crc = over.crc32.value_or(crc);
  const std::uint64_t declared_size = over.uncompressed_size.value_or(size);
  // The local header keeps its zero CRC-32 here, and the values follow the data instead. The sizes
  // take 8 bytes each with zip64 and 4 without, compressed first in both cases.
  if (over.data_descriptor) {
    std::string descriptor;
    put32(descriptor, 0x08074b50);
    put32(descriptor, declared_crc);
    if (zip64) {
      put64(descriptor, compressed);
      put64(descriptor, declared_size);
    } else {
      put32(descriptor, static_cast<std::uint32_t>(compressed));
      put32(descriptor, static_cast<std::uint32_t>(declared_size));
    }
    if (auto put = write(descriptor); !put) return put;
  } else {
    std::string values;
    put32(values, declared_crc);
    if (!zip64) {
      put32(values, static_cast<std::uint32_t>(compressed));
      put32(values, static_cast<std::uint32_t>(declared_size));
    }
    // Offset 14 is the CRC-32, and the two short sizes follow it directly. With zip64 just the
    // CRC-32 is replaced, so the size fields keep their markers. Calling write_at directly leaves
    // offset_ at the end of the archive.
    if (auto put = file_.write_at(header_at + 14, bytes_of(values)); !put) return put;
    if (zip64) {
      std::string sizes;
      put64(sizes, declared_size);
      put64(sizes, compressed);
      // Past the fixed 30 bytes, the name and the 4 bytes of tag and length: a 5-byte local name
      // puts the sizes at header_at + 39. The local name counts here, as it is the one in this
      // header.
      if (auto put = file_.write_at(header_at + 30 + local_name.size() + 4, bytes_of(sizes)); !put)
        return put;
    }
  }

  // The defaults include the file type bits. Shifted up by 16, 0100644 (0x81A4) becomes
  // 0x81A40000, and ZipEntry::unix_mode shifts it back.
  const std::uint32_t mode = entry.mode.value_or(entry.folder ? 040755 : 0100644);
  written_.push_back(Written{
      .name = name,
      .flags = flags,
      .method = method,
      .version_made_by = over.version_made_by.value_or(
          static_cast<std::uint16_t>((ZIP_SYSTEM_UNIX << 8) | needed)),
      .crc32 = declared_crc,
      .compressed_size = compressed,
      .uncompressed_size = declared_size,
      .external_attributes =
          over.external_attributes.value_or((mode << 16) | (entry.folder ? DOS_DIRECTORY : 0)),
      .offset = header_at,
  });
  return {};
}

// CRC-32 and both sizes are known in advance, so the header is final when written and zip64
// follows from exact sizes, with no bound or later patch. The entry is recorded only after the
// copied data has passed its checks.
Result<ZipPlacement> ZipWriter::add_prepared(const std::string& name, std::uint32_t mode,
                                             const ZipPreparedData& data) {
  if (finished_) return writer_error(zip_writer_text::finished);
  if (name.size() > NO16) return writer_error(zip_writer_text::name_too_long);
  auto source = platform::open_file(data.file, platform::OpenMode::read);
  if (!source) return fail(source.error());
  auto length = source->size();
  if (!length) return fail(length.error());
  const std::uint64_t compressed = *length;
  const bool stored = data.method == ZIP_STORED;
  // Stored bytes are the content itself, so both lengths must agree. For Deflate they normally
  // differ and nothing can be compared yet.
  if (stored && compressed != data.uncompressed_size)
    return writer_error(zip_writer_text::source_changed);
  const bool zip64 = options_.force_zip64 || compressed >= NO32 || data.uncompressed_size >= NO32;
  const std::uint16_t flags = is_ascii(name) ? 0 : ZIP_FLAG_UTF8;
  const std::uint16_t needed = zip64 ? 45 : 20;

  ZipPlacement placed;
  placed.header_at = offset_;
  const std::string header = local_header(needed, flags, data.method, data.crc32, compressed,
                                          data.uncompressed_size, name, zip64);
  if (auto put = write(header); !put) return fail(put.error());
  placed.data_at = offset_;

  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint32_t crc = 0;
  for (std::uint64_t copied = 0;;) {
    auto got = source->read(buffer);
    if (!got) return fail(got.error());
    if (*got == 0) {
      // Catches a file that became shorter; the test after the addition catches a longer one
      // before its excess bytes are written.
      if (copied != compressed) return writer_error(zip_writer_text::source_changed);
      break;
    }
    copied += *got;
    if (copied > compressed) return writer_error(zip_writer_text::source_changed);
    if (stored) crc = static_cast<std::uint32_t>(::crc32(crc, buffer.data(), static_cast<uInt>(*got)));
    if (auto put = write(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got)); !put)
      return fail(put.error());
  }
  // The CRC-32 covers uncompressed data, so it can be compared only for stored entries. For
  // Deflate just the length of the file is checked.
  if (stored && crc != data.crc32) return writer_error(zip_writer_text::source_changed);
  placed.end = offset_;

  written_.push_back(Written{
      .name = name,
      .flags = flags,
      .method = data.method,
      .version_made_by = static_cast<std::uint16_t>((ZIP_SYSTEM_UNIX << 8) | needed),
      .crc32 = data.crc32,
      .compressed_size = compressed,
      .uncompressed_size = data.uncompressed_size,
      .external_attributes = mode << 16,
      .offset = placed.header_at,
  });
  return placed;
}

struct SegmentDeflater::State {
  z_stream stream{};
  bool ready = false;
};

// A constructor has no result to return, so a failed setup is remembered in ready and reported by
// compress.
SegmentDeflater::SegmentDeflater(int level) : state_(std::make_unique<State>()) {
  state_->ready = deflateInit2(&state_->stream, level, Z_DEFLATED, -MAX_WBITS, 8,
                               Z_DEFAULT_STRATEGY) == Z_OK;
}

SegmentDeflater::~SegmentDeflater() {
  if (state_ && state_->ready) deflateEnd(&state_->stream);
}

// The whole segment goes through a single deflate call, so its length must fit zlib's uInt and the
// output room must suffice from the start.
Status SegmentDeflater::compress(std::span<const std::uint8_t> bytes, bool last, std::string& out) {
  if (!state_->ready) return writer_error(zip_writer_text::deflate_failed);
  z_stream& z = state_->stream;
  // A fresh start: nothing of the previous segment may be referred to.
  if (deflateReset(&z) != Z_OK) return writer_error(zip_writer_text::deflate_failed);
  z.next_in = bytes.data();
  z.avail_in = static_cast<uInt>(bytes.size());
  const std::size_t start = out.size();
  // The 16 bytes beyond the bound leave room for the flush marker and for the spare byte the check
  // below needs. next_out is set after the resize, which may move the string's storage.
  out.resize(start + deflateBound(&z, static_cast<uLong>(bytes.size())) + 16);
  z.next_out = reinterpret_cast<Bytef*>(out.data() + start);
  z.avail_out = static_cast<uInt>(out.size() - start);
  const int status = ::deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  const bool complete = last ? status == Z_STREAM_END : status == Z_OK && z.avail_in == 0;
  // With no room left, a flush may be incomplete even though zlib returned Z_OK, so a completely
  // filled buffer counts as failure.
  if (!complete || z.avail_out == 0) return writer_error(zip_writer_text::deflate_failed);
  // Cuts off the unused room: 100 bytes already in out and a bound of 500 make 616; if 200 are
  // produced, 316 stay unused and 300 remain.
  out.resize(out.size() - z.avail_out);
  return {};
}

Status ZipWriter::finish() {
  if (finished_) return writer_error(zip_writer_text::finished);
  // Set before anything is written, so after a failed finish neither another finish nor an add can
  // append to a half-written directory.
  finished_ = true;
  const bool force = options_.force_zip64;
  const std::uint64_t directory_at = offset_;
  std::string out;
  for (const Written& w : written_) {
    // Each value is judged alone and by its final amount, so an entry whose local header has zip64
    // fields because of the worst-case bound may need none here.
    const bool wide_size = force || w.uncompressed_size >= NO32;
    const bool wide_compressed = force || w.compressed_size >= NO32;
    const bool wide_offset = force || w.offset >= NO32;
    std::string extra;
    if (wide_size || wide_compressed || wide_offset) {
      put16(extra, 0x0001);
      // The flags add up as 0 or 1: a small entry that starts at 5 GiB gives 8, forced zip64 gives
      // 24. A reader tells which values are present by the full short fields, so the order size,
      // compressed size, offset is fixed.
      put16(extra, static_cast<std::uint16_t>(8 * (wide_size + wide_compressed + wide_offset)));
      if (wide_size) put64(extra, w.uncompressed_size);
      if (wide_compressed) put64(extra, w.compressed_size);
      if (wide_offset) put64(extra, w.offset);
    }
    put32(out, 0x02014b50);
    put16(out, w.version_made_by);
    put16(out, extra.empty() ? 20 : 45);
    put16(out, w.flags);
    put16(out, w.method);
    put16(out, DOS_TIME);
    put16(out, DOS_DATE);
    put32(out, w.crc32);
    put32(out, short32(w.compressed_size, wide_compressed));
    put32(out, short32(w.uncompressed_size, wide_size));
    put16(out, static_cast<std::uint16_t>(w.name.size()));
    put16(out, static_cast<std::uint16_t>(extra.size()));
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, w.external_attributes);
    put32(out, short32(w.offset, wide_offset));
    out += w.name;
    out += extra;
    // Writing in portions keeps this buffer small however many entries there are.
    if (out.size() >= CHUNK) {
      if (auto put = write(out); !put) return put;
      out.clear();
    }
  }
  // The rest must be written before the directory's size is taken from offset_. The buffer is then
  // reused for the end records.
  if (auto put = write(out); !put) return put;
  out.clear();

  const std::uint64_t count = written_.size();
  const std::uint64_t directory_size = offset_ - directory_at;
  // 65535 entries already need the zip64 record, because that count is the marker itself.
  const bool wide_count = force || count >= NO16;
  const bool wide_directory_size = force || directory_size >= NO32;
  const bool wide_directory_at = force || directory_at >= NO32;
  if (wide_count || wide_directory_size || wide_directory_at) {
    const std::uint64_t record_at = offset_;
    put32(out, 0x06064b50);
    // The length of what follows this field: 2 + 2 + 4 + 4 bytes, then four 64-bit values, 44 in
    // all.
    put64(out, 44);
    put16(out, (ZIP_SYSTEM_UNIX << 8) | 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    // Entries on this disk and entries in total, equal because the archive is a single disk.
    put64(out, count);
    put64(out, count);
    put64(out, directory_size);
    put64(out, directory_at);
    // The locator has a fixed size and sits directly before the end record, so a reader going
    // backwards finds it and, through record_at, the zip64 record.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_at);
    put32(out, 1);
  }
  const std::string& comment = options_.comment;
  const std::uint16_t short_count = wide_count ? NO16 : static_cast<std::uint16_t>(count);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, short_count);
  put16(out, short_count);
  put32(out, short32(directory_size, wide_directory_size));
  put32(out, short32(directory_at, wide_directory_at));
  // Length and text are cut at the same 65535 bytes, so the comment ends exactly where the file
  // does.
  put16(out, static_cast<std::uint16_t>(std::min<std::size_t>(comment.size(), NO16)));
  out += comment.substr(0, NO16);
  return write(out);
}

// Stops at the first failure, which leaves the file at path without its end records.
Status write_zip(const fs::path& path, const std::vector<ZipWriterEntry>& entries,
                 const ZipWriterOptions& options) {
  auto writer = ZipWriter::create(path, options);
  if (!writer) return fail(writer.error());
  for (const ZipWriterEntry& entry : entries)
    if (auto added = writer->add(entry); !added) return added;
  return writer->finish();
}

}  // namespace vesk
