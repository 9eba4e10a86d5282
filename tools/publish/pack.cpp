/*
 * Packs a game folder into a ZIP archive, divides the archive into hashed blocks and writes a
 * signed manifest that lists them. publish_game drives it all: scan the folder into sorted
 * entries, write the archive, read it back, plan the blocks, hash them, sign, and move both
 * results into place. Blocks are planned either by cutting whole archive records at a size limit
 * or, in content mode, at places chosen by the Chunker inside each file. Packing and hashing run
 * on several threads, but entry order and block order are fixed beforehand, so timing does not
 * change the output.
 */
#include "pack.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#define ZLIB_CONST
#include <zlib.h>

#include "core/bytes.hpp"
#include "install/builds.hpp"
#include "install/extract.hpp"
#include "install/zip_reader.hpp"
#include "install/zip_writer.hpp"
#include "core/json_text.hpp"
#include "core/settings.hpp"
#include "files.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "preview.hpp"
#include "verify.hpp"

namespace vesk::publish {

namespace fs = std::filesystem;

namespace {

// The archive name of a path below the game folder: its parts in UTF-8, joined by '/'.
std::optional<std::string> archive_name_of(const fs::path& relative) {
  std::string name;
  for (const fs::path& part : relative) {
    auto text = exact_utf8_of(part);
    if (!text) return std::nullopt;
    if (!name.empty()) name += '/';
    name += *text;
  }
  return name;
}

// A folder carries a trailing '/' in the archive. The sort order, the check of the written archive
// and the block layout rely on this form, while entry.name stays without the slash for building
// paths.
std::string stored_name(const GameEntry& entry) {
  return entry.folder ? entry.name + "/" : entry.name;
}

// Used when blocks follow whole records: the writer reads and compresses each file itself, one
// after another. Content mode goes through write_content_archive instead, because it needs to know
// where the cuts fall in the compressed data.
Status write_archive(const fs::path& path, const fs::path& input,
                     const std::vector<GameEntry>& entries, const GameOptions& options) {
  ZipWriterOptions zip_options;
  zip_options.level = options.level;
  auto writer = ZipWriter::create(path, zip_options);
  if (!writer) return fail(writer.error());
  for (const GameEntry& entry : entries) {
    ZipWriterEntry item = entry.folder
                              ? ZipWriterEntry::directory(entry.name, entry.mode)
                              : ZipWriterEntry::from_file(entry.name, input / path_from_utf8(entry.name),
                                                          entry.mode);
    item.deflate = options.deflate;
    if (auto added = writer->add(item); !added)
      return fail(error_at(input / path_from_utf8(entry.name), added.error().message()));
  }
  return writer->finish();
}

// The records of the written archive, read back with the launcher's own ZIP reader, which
// also proves that the archive opens and declares what was packed.
Result<std::vector<Span>> archive_records(const fs::path& path,
                                          const std::vector<GameEntry>& entries,
                                          std::uint64_t length) {
  auto zip = ZipArchive::open_file(path);
  if (!zip) return fail(zip.error());
  const auto& read = zip->entries();
  if (read.size() != entries.size())
    return fail(LauncherError::bare("the written archive does not list every entry"));
  std::vector<Span> records;
  for (std::size_t i = 0; i < read.size(); ++i) {
    // The sizes come from the scan, so a file that changed length between the scan and the packing
    // is caught here.
    if (read[i].name != stored_name(entries[i]) || read[i].uncompressed_size != entries[i].size ||
        read[i].uses_data_descriptor())
      return fail(LauncherError::bare("the written archive does not match entry " +
                                      entries[i].name));
    // A record's length is known once the next one starts, so it is pushed as 0 and filled in a
    // step later. Offsets 0, 100 and 250 in an archive of 400 bytes give lengths 100, 150 and 150.
    // The first must start at 0 and each later one above the one before, or the subtraction would
    // wrap.
    std::uint64_t start = read[i].local_header_offset;
    if ((records.empty() ? start != 0 : start <= records.back().offset) || start >= length)
      return fail(LauncherError::bare("the written archive's entries are out of order"));
    if (!records.empty()) records.back().length = start - records.back().offset;
    records.push_back({start, 0});
  }
  // The last record runs to the end of the archive and so takes in the ZIP directory. back() needs
  // at least one record; publish_game ensures it by refusing a game whose files add up to 0 bytes.
  records.back().length = length - records.back().offset;
  return records;
}


// Runs work(i) for i in [0, count) on up to threads threads; the first failure wins and the
// rest stop at their next item. Results never depend on which thread did what.
Status run_parallel(std::size_t count, unsigned threads,
                    const std::function<Status(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex lock;
  std::optional<std::pair<std::size_t, LauncherError>> first;
  auto loop = [&] {
    // Items are claimed in rising order and a claimed item is run to its end even after another
    // has failed. Every item below a failing one was therefore claimed earlier and gets to report,
    // which is what makes the lowest failure certain to be found.
    for (std::size_t i; !failed && (i = next++) < count;) {
      if (auto done = work(i); !done) {
        std::lock_guard guard(lock);
        // The lowest failing item, so that the message does not depend on timing either.
        if (!first || i < first->first) first.emplace(i, done.error());
        failed = true;
      }
    }
  };
  std::vector<std::jthread> pool;
  // The calling thread is one of the n, so the loop below starts n - 1 more: 8 threads for 3 items
  // start two. With no items n is 0, nothing is started and loop() returns at once.
  const unsigned n = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), count));
  for (unsigned t = 1; t < n; ++t) pool.emplace_back(loop);
  loop();
  // Destroying the jthreads joins them. It has to come before first is read, since that read takes
  // no lock.
  pool.clear();
  if (first) return fail(first->second);
  return {};
}

unsigned thread_count(const GameOptions& options) {
  if (options.threads > 0) return options.threads;
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// A file's data as it goes into the archive, with its block ends relative to the data.
struct PreparedFile {
  ZipPreparedData data;
  // Offsets into the bytes that really go into the archive: compressed ones for a deflated file,
  // the file's own for a stored one. Stays empty for a folder.
  std::vector<std::uint64_t> cuts;
};

// Deflate is kept only when it saves at least this share of an entry: inflating what barely
// shrinks costs every player time for nothing.
constexpr std::uint64_t MIN_SAVING_DIVISOR = 100;
// Data that has not shrunk by half that much after its first 8 MiB (random or already
// compressed data) is stored without compressing the rest: most of the packing time would go
// into Deflate output that is thrown away.
constexpr std::uint64_t TRIAL_BYTES = 8 << 20;

// Reads the source once and, in that pass, takes its CRC, finds its cuts and compresses it into
// scratch. At the end out points either at scratch or back at the source. Cuts are found in the
// uncompressed bytes and each piece between them is compressed as a segment of its own, so every
// cut has a matching position in the compressed data. options.sizes must be set.
Status prepare_file(const fs::path& source, std::uint64_t expected, const fs::path& scratch,
                    const GameOptions& options, PreparedFile& out) {
  auto file = platform::open_file(source, platform::OpenMode::read);
  if (!file) return fail(file.error());
  std::optional<platform::File> packed;
  std::optional<SegmentDeflater> deflater;
  bool deflate = options.deflate && expected > 0;
  if (deflate) {
    auto opened = platform::open_file(scratch, platform::OpenMode::write_truncate);
    if (!opened) return fail(opened.error());
    packed.emplace(std::move(*opened));
    deflater.emplace(options.level);
  }

  Chunker chunker(*options.sizes);
  std::vector<std::uint64_t> cuts;        // ends in the file's own bytes
  std::vector<std::uint64_t> packed_cuts; // the same ends in the compressed bytes
  std::vector<std::uint8_t> pending;      // bytes since the last compressed cut
  std::uint64_t pending_at = 0;           // file offset of pending[0]
  std::uint64_t packed_size = 0;
  std::string compressed;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::size_t next_cut = 0;

  // Compresses pending up to the file offset end, as a segment of its own.
  auto flush_segment = [&](std::uint64_t end, bool last) -> Status {
    const std::size_t length = static_cast<std::size_t>(end - pending_at);
    compressed.clear();
    if (auto done = deflater->compress(std::span(pending.data(), length), last, compressed); !done)
      return done;
    auto bytes = bytes_of(compressed);
    if (auto put = packed->write_all(bytes); !put) return put;
    packed_size += compressed.size();
    // Entry k here is the compressed position of cuts[k], because segments are flushed in cut
    // order. The two lists must stay in step, as either one may become out.cuts.
    packed_cuts.push_back(packed_size);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
    pending_at = end;
    // Tested at the end of each segment from TRIAL_BYTES on, not just once. At end = 10,000,000
    // the margin is 10,000,000 / 200 = 50,000, so compression goes on only while packed_size is
    // below 9,950,000.
    if (end >= TRIAL_BYTES && packed_size + end / (2 * MIN_SAVING_DIVISOR) >= end) {
      // Clearing deflate stops the loops that call this function and skips the final segment. The
      // CRC, the size and the cuts are still needed for a stored entry, so reading continues to
      // the end of the file.
      deflate = false;
      pending.clear();
      pending.shrink_to_fit();
    }
    return {};
  };

  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    auto bytes = std::span(buffer.data(), *got);
    crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
    chunker.feed(bytes, cuts);
    size += *got;
    // A file that grows while it is read is stopped here at once; one that came out shorter is
    // noticed after the loop. Either way the recorded size would no longer describe the data.
    if (size > expected) return fail(LauncherError::bare(std::string(zip_writer_text::source_changed)));
    if (!deflate) continue;
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    // A segment is compressed once a byte follows it, so the last one can end the stream.
    for (; deflate && next_cut < cuts.size() && cuts[next_cut] < size; ++next_cut)
      if (auto done = flush_segment(cuts[next_cut], false); !done) return done;
  }
  if (size != expected) return fail(LauncherError::bare(std::string(zip_writer_text::source_changed)));
  chunker.finish(cuts);
  // Flushes what is left except the last cut, which belongs to the final call below: that segment
  // has to be compressed with last set so that the Deflate stream is ended.
  for (; deflate && next_cut + 1 < cuts.size(); ++next_cut)
    if (auto done = flush_segment(cuts[next_cut], false); !done) return done;
  if (deflate)
    if (auto done = flush_segment(size, true); !done) return done;
  if (packed) packed->close();

  out.data.crc32 = crc;
  out.data.uncompressed_size = size;
  // Of 1,000 bytes the margin is 10: a packed size of 989 is kept, since 999 < 1,000, while 990 is
  // stored. Below 100 bytes the margin rounds down to 0 and a single byte saved is enough. deflate
  // is already false here if the trial gave up, and the partly written scratch is then ignored.
  if (deflate && packed_size + size / MIN_SAVING_DIVISOR < size) {
    out.data.file = scratch;
    out.data.method = ZIP_DEFLATE;
    out.cuts = std::move(packed_cuts);
  } else {
    out.data.file = source;
    out.data.method = ZIP_STORED;
    out.cuts = std::move(cuts);
  }
  return {};
}

// Packs every file on all cores, then writes the archive in entry order.
Result<std::vector<EntryLayout>> write_content_archive(const fs::path& path, const fs::path& input,
                                                       const std::vector<GameEntry>& entries,
                                                       const GameOptions& options) {
  // The compressed data of the entries until it is copied into the archive.
  auto scratch_entry = platform::create_unique(path.parent_path(),
                                               "." + utf8_of(path.filename()) + ".", ".parts",
                                               platform::UniqueKind::folder);
  if (!scratch_entry) return fail(scratch_entry.error());
  const platform::ScopedPath& scratch = scratch_entry->path;
  std::error_code ec;

  // Sized before the threads start, so that each one fills only the element of its own entry and
  // no lock is needed. The scratch files are named by the same index and cannot collide.
  std::vector<PreparedFile> prepared(entries.size());
  auto prepare = [&](std::size_t i) -> Status {
    const GameEntry& entry = entries[i];
    if (entry.folder) return {};
    if (auto done = prepare_file(input / path_from_utf8(entry.name), entry.size,
                                 scratch.path() / (std::to_string(i) + ".deflate"), options,
                                 prepared[i]);
        !done)
      return fail(error_at(input / path_from_utf8(entry.name), done.error().message()));
    return {};
  };
  if (auto done = run_parallel(entries.size(), thread_count(options), prepare); !done)
    return fail(done.error());

  // From here on a single thread writes, in entry order, whatever order the files were prepared
  // in. No compression options are passed, as the data is already in its final form.
  auto writer = ZipWriter::create(path);
  if (!writer) return fail(writer.error());
  std::vector<EntryLayout> layout;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const GameEntry& entry = entries[i];
    EntryLayout placed;
    placed.name = stored_name(entry);
    if (entry.folder) {
      placed.header_at = writer->offset();
      if (auto added = writer->add(ZipWriterEntry::directory(entry.name, entry.mode)); !added)
        return fail(error_at(input / path_from_utf8(entry.name), added.error().message()));
      placed.data_at = placed.end = writer->offset();
    } else {
      auto added = writer->add_prepared(entry.name, entry.mode, prepared[i].data);
      if (!added) return fail(error_at(input / path_from_utf8(entry.name), added.error().message()));
      placed.header_at = added->header_at;
      placed.data_at = added->data_at;
      placed.end = added->end;
      // Turns offsets within the entry's data into offsets within the archive: with data_at 5,000,
      // a cut at 2,000 becomes 7,000.
      for (std::uint64_t cut : prepared[i].cuts) placed.cuts.push_back(added->data_at + cut);
      // The method test matters: for a stored entry data.file is the game's own source file, which
      // must not be deleted. Scratch data goes as soon as it has been copied, to keep disk use
      // down, and a failure to remove it does not stop the packing.
      if (prepared[i].data.method == ZIP_DEFLATE) fs::remove(prepared[i].data.file, ec);
    }
    layout.push_back(std::move(placed));
  }
  if (auto finished = writer->finish(); !finished) return fail(finished.error());
  return layout;
}

// The SHA-256 of every block on all cores, and of the whole file beside them.
Status hash_blocks(const fs::path& path, const std::vector<Span>& blocks, unsigned threads,
                   Release& release) {
  // One slot per block is made up front, so workers can write their results without a lock and the
  // chunks stay in block order.
  release.chunks.assign(blocks.size(), Chunk{});
  std::string whole_hex;
  Status whole_status;
  // Hashing the whole file is sequential, so it gets a thread of its own. It writes whole_hex and
  // whole_status, which must not be read before the join below.
  std::jthread whole([&] {
    auto file = platform::open_file(path, platform::OpenMode::read);
    if (!file) {
      whole_status = fail(file.error());
      return;
    }
    platform::Sha256 digest;
    std::vector<std::uint8_t> buffer(4 << 20);
    for (;;) {
      auto got = file->read(buffer);
      if (!got) {
        whole_status = fail(got.error());
        return;
      }
      if (*got == 0) break;
      digest.update(std::span(buffer.data(), *got));
    }
    whole_hex = digest.finish_hex();
  });
  // One thread is set aside for the whole-file hash: 8 threads leave 7 for the blocks. Each item
  // opens its own file handle, so workers share no read position.
  auto hashed = run_parallel(blocks.size(), std::max(1u, threads - 1), [&](std::size_t i) -> Status {
    auto file = platform::open_file(path, platform::OpenMode::read);
    if (!file) return fail(file.error());
    std::vector<std::uint8_t> block(static_cast<std::size_t>(blocks[i].length));
    if (auto read = file->read_exact_at(blocks[i].offset, block); !read) return read;
    release.chunks[i] = {blocks[i].length, platform::sha256_hex(block)};
    return {};
  });
  // Needed before whole_status and whole_hex are looked at. If both hashes failed, the error from
  // the blocks is the one returned.
  whole.join();
  if (!hashed) return hashed;
  if (!whole_status) return whole_status;
  release.hash = whole_hex;
  return {};
}

// A 32-bit FNV-1a of an entry's name: a small entry whose value ends in three zero bits
// closes the block it shares.
std::uint32_t name_hash(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return h;
}
}  // namespace

// Lists every file and folder below root, sorted by archive name, and refuses the whole folder at
// the first entry that cannot be packed. The sizes noted here are what the later steps hold the
// files to.
Result<std::vector<GameEntry>> scan_game_folder(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    return fail(error_at(root, ec ? LauncherError::os(ec).message() : "not a folder"));
  std::vector<GameEntry> entries;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    auto archived = archive_name_of(path.lexically_relative(root));
    // symlink_status describes the link itself and not its target; with a plain status() the link
    // test below could not see a link.
    auto status = it->symlink_status(ec);
    if (ec) return fail(error_at(path, LauncherError::os(ec).message()));
    if (!archived)
      return fail(error_at(path, "the name is not UTF-8, which the archive cannot carry"));
    std::string name = std::move(*archived);
    if (!has_only_allowed_characters(name) || !is_plain_windows_path(name))
      return fail(error_at(path, "the launcher refuses a '\\' or ':' in a name"));
    GameEntry entry;
    entry.name = std::move(name);
    // Modes come from the name, never from the host's permissions, so that every host packs
    // the same bytes (Windows has no execute bit): only the game executable may be started.
    if (fs::is_symlink(status))
      return fail(error_at(path, "a link; the launcher refuses links in a game archive"));
    if (fs::is_directory(status)) {
      entry.folder = true;
      // Octal Unix modes with the file type included: 040000 marks a folder and 0100000 a regular
      // file, followed by the permission bits.
      entry.mode = 040755;
    } else if (fs::is_regular_file(status)) {
      entry.mode = entry.name == settings::GAME_EXECUTABLE ? 0100755 : 0100644;
      entry.size = it->file_size(ec);
      if (ec) return fail(error_at(path, LauncherError::os(ec).message()));
    } else {
      return fail(error_at(path, "neither a file nor a folder"));
    }
    entries.push_back(std::move(entry));
  }
  // A failed increment ends the loop just as reaching the end does, so without this test an
  // unreadable subfolder would yield a shortened list that looks complete.
  if (ec) return fail(error_at(root, LauncherError::os(ec).message()));
  // Directory iteration has no defined order, so sorting is what makes the archive repeatable.
  // Comparing stored names puts "data/" right before "data/a.bin", but after "data.txt", because
  // '.' sorts below '/'.
  std::sort(entries.begin(), entries.end(), [](const GameEntry& a, const GameEntry& b) {
    return stored_name(a) < stored_name(b);
  });
  return entries;
}

// Gathers whole records into blocks of at most max_block bytes and splits a record only if it is
// larger than that. With a limit of 100, records of 60, 50 and 230 give blocks of 60, 50, 100, 100
// and 30; the open 30 could still take in a following small record. max_block must be at least 1,
// or the inner loop would never finish.
std::vector<Span> plan_blocks(const std::vector<Span>& records, std::uint64_t max_block) {
  std::vector<Span> blocks;
  std::uint64_t start = 0, length = 0;
  auto close = [&] {
    blocks.push_back({start, length});
    start += length;
    length = 0;
  };
  for (const Span& record : records) {
    if (length > 0 && length + record.length > max_block) close();
    for (std::uint64_t left = record.length; left > 0;) {
      std::uint64_t take = std::min(max_block - length, left);
      length += take;
      left -= take;
      if (length == max_block) close();
    }
  }
  if (length > 0) close();
  return blocks;
}

// Doubles the average until the game makes at most MOST_BLOCKS blocks of that size or the average
// reaches 2 MiB, which keeps the manifest's block list short. From an average of 256 KiB, 10 GiB
// would make 40,960 blocks, so it becomes 512 KiB for 20,480, with a minimum of 128 KiB. Above the
// 2 MiB cap a very large game may exceed the count.
ChunkSizes default_block_sizes(std::uint64_t unpacked) {
  constexpr std::uint64_t MOST_BLOCKS = 32768;
  ChunkSizes sizes;
  while (unpacked / sizes.avg > MOST_BLOCKS && sizes.avg < 2 * 1024 * 1024) sizes.avg *= 2;
  sizes.min = sizes.avg / 4;
  return sizes;
}

// Places block ends by content, so that a change in one file leaves the blocks of others alike
// between releases. Entries of up to small bytes share blocks; a larger one gets blocks of its own
// for its header and for each piece between its cuts. Entries must be in archive order and
// adjacent, since the blocks are expected to cover the archive without gaps.
std::vector<Span> plan_entry_blocks(const std::vector<EntryLayout>& entries,
                                    std::uint64_t archive_size, std::uint64_t small) {
  std::vector<Span> blocks;
  std::uint64_t group_at = 0, group_end = 0;  // the open shared block
  // Does nothing while no group is open, so it can be called before every large entry and again at
  // the end without producing an empty block.
  auto close_group = [&] {
    if (group_end > group_at) blocks.push_back({group_at, group_end - group_at});
    group_at = group_end;
  };
  // A span cut into blocks of at most MAX_BLOCK from its own start.
  auto add_span = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t at = from; at < to; at += std::min(MAX_BLOCK, to - at))
      blocks.push_back({at, std::min(MAX_BLOCK, to - at)});
  };
  for (const EntryLayout& entry : entries) {
    const std::uint64_t length = entry.end - entry.header_at;
    if (length <= small) {
      // With small = 100, entries of 40, 50 and 30 bytes give a block of 90 and a new group
      // starting with the 30, unless a name closes a group sooner.
      if (group_end > group_at && group_end - group_at + length > small) close_group();
      if (group_end == group_at) group_at = entry.header_at;
      group_end = entry.end;
      // This end depends on the name alone, not on sizes or neighbours. After a small file is
      // added or grows, grouping falls back into its former pattern at the next such name, instead
      // of shifting every shared block that follows.
      if ((name_hash(entry.name) & 7) == 0) close_group();
      continue;
    }
    close_group();
    // The header is kept apart from the data because it holds the CRC and sizes, which change with
    // any edit; otherwise the first data block would change along with it.
    add_span(entry.header_at, entry.data_at);
    std::uint64_t at = entry.data_at;
    for (std::uint64_t cut : entry.cuts) {
      add_span(at, cut);
      at = cut;
    }
    // Covers whatever lies between the last cut and the end of the entry. When the two are equal
    // add_span adds nothing.
    add_span(at, entry.end);
    group_at = group_end = entry.end;
  }
  close_group();
  // The ZIP directory lists every entry and its offset, so it changes with nearly any release and
  // is kept out of the entries' blocks.
  const std::uint64_t directory_at = entries.empty() ? 0 : entries.back().end;
  add_span(directory_at, archive_size);
  return blocks;
}

// Nothing is written until the options, the previous manifest and the game folder have been
// checked. Both results are then built under temporary names and moved to their final ones only
// after the manifest has passed verification, so an earlier failure leaves a published release as
// it was.
Result<PublishedGame> publish_game(const GameOptions& options, const KeyPair& key) {
  if (!valid_archive_name(options.archive))
    return fail(LauncherError::bare(
        "the archive name must be OrvelVesk-<name>.zip of ASCII letters, digits, '-', '.', '_'"));
  if (options.max_block < 1 || options.max_block > MAX_BLOCK)
    return fail(LauncherError::bare("the block size must be 1 to " + std::to_string(MAX_BLOCK) +
                                    " bytes"));
  if (options.sizes) {
    if (auto problem = check_chunk_sizes(*options.sizes); !problem.empty())
      return fail(LauncherError::bare(problem));
    if (options.sizes->max > MAX_BLOCK)
      return fail(LauncherError::bare("the maximum block must be at most " +
                                      std::to_string(MAX_BLOCK) + " bytes"));
  }

  std::error_code ec;
  // An output inside the game would be packed into the next release.
  auto resolved = [&ec](const fs::path& p) {
    fs::path out = fs::weakly_canonical(p, ec);
    // A path ending in a slash has an empty last part, which would make the comparison below miss
    // that "/game/out" lies in "/game/". Dropping it gives both paths the same form.
    // weakly_canonical also accepts an output folder that does not exist yet.
    return out.has_filename() ? out : out.parent_path();
  };
  fs::path input = resolved(options.input);
  fs::path output = ec ? fs::path() : resolved(options.output);
  if (ec) return fail(error_at(options.output, LauncherError::os(ec).message()));
  if (std::mismatch(input.begin(), input.end(), output.begin(), output.end()).first == input.end())
    return fail(error_at(options.output, "the output folder must not be inside the game folder"));

  // Read before anything is written: it is often the manifest that this run replaces.
  std::optional<Signed> previous;
  if (options.previous) {
    auto read = verify_manifest_file(*options.previous, key.public_key, settings::PLATFORM);
    if (!read) return fail(error_at(*options.previous, describe_error(read.error())));
    previous = std::move(*read);
  }

  auto entries = scan_game_folder(options.input);
  if (!entries) return fail(entries.error());
  // A release the launcher would refuse as incomplete is never published.
  if (auto command = game_command(options.input); !command)
    return fail(error_at(options.input, "not a complete game: " + command.error().message()));
  std::uint64_t unpacked = 0;
  for (const GameEntry& entry : *entries) unpacked += entry.size;
  // Also guarantees at least one entry for the steps that follow, archive_records among them.
  if (unpacked == 0) return fail(error_at(options.input, "every file is empty"));
  GameOptions effective = options;
  // prepare_file dereferences sizes without a test, so content mode must be given effective and
  // not options.
  if (!effective.sizes) effective.sizes = default_block_sizes(unpacked);

  fs::create_directories(options.output, ec);
  if (ec) return fail(error_at(options.output, LauncherError::os(ec).message()));
  const fs::path archive_path = options.output / path_from_utf8(options.archive);
  const fs::path manifest_path = options.output / manifest_file_name(GAME_MANIFEST);

  auto archive_part = create_part_file(archive_path);
  if (!archive_part) return fail(archive_part.error());
  // Only the reserved name is needed here; the ZIP writer opens the path itself.
  archive_part->file.close();
  platform::ScopedPath& archive = archive_part->path;
  std::vector<Span> blocks;
  std::vector<NamedRange> ranges;
  if (options.chunking == Chunking::content) {
    auto layout = write_content_archive(archive.path(), options.input, *entries, effective);
    if (!layout) return fail(layout.error());
    auto length = fs::file_size(archive.path(), ec);
    if (ec) return fail(error_at(archive.path(), LauncherError::os(ec).message()));
    // Read back with the launcher's own reader: the entries must sit where they were put.
    auto records = archive_records(archive.path(), *entries, length);
    if (!records) return fail(records.error());
    for (std::size_t i = 0; i < layout->size(); ++i)
      if ((*records)[i].offset != (*layout)[i].header_at)
        return fail(LauncherError::bare("the written archive's entries are out of place"));
    blocks = plan_entry_blocks(*layout, length, effective.sizes->min);
    for (const EntryLayout& entry : *layout) ranges.push_back({entry.name, entry.header_at, entry.end});
    // Gives the bytes after the last entry a name of their own for the update preview. In the
    // other mode they are part of the last record's range.
    ranges.push_back({"(directory)", layout->empty() ? 0 : layout->back().end, length});
  } else {
    if (auto written = write_archive(archive.path(), options.input, *entries, options); !written)
      return fail(written.error());
    auto length = fs::file_size(archive.path(), ec);
    if (ec) return fail(error_at(archive.path(), LauncherError::os(ec).message()));
    auto records = archive_records(archive.path(), *entries, length);
    if (!records) return fail(records.error());
    blocks = plan_blocks(*records, options.max_block);
    for (std::size_t i = 0; i < records->size(); ++i)
      ranges.push_back({stored_name((*entries)[i]), (*records)[i].offset,
                        (*records)[i].offset + (*records)[i].length});
  }

  Release release;
  release.platform = std::string(settings::PLATFORM);
  release.version = options.version;
  release.archive = options.archive;
  // The blocks run on from offset 0, so the end of the last one is the size of the archive.
  release.size = blocks.empty() ? 0 : blocks.back().offset + blocks.back().length;
  release.unpacked = unpacked;
  if (auto hashed = hash_blocks(archive.path(), blocks, thread_count(options), release); !hashed)
    return fail(hashed.error());
  {
    auto file = platform::open_file(archive.path(), platform::OpenMode::read);
    if (!file) return fail(file.error());
    if (auto flushed = file->flush(); !flushed) return fail(flushed.error());
  }
  if (auto valid = validate_release(release, settings::PLATFORM); !valid)
    return fail(LauncherError::bare("the release breaks a manifest rule: " +
                                    valid.error().message()));

  Signed record = sign_release(release, key.secret_key);
  std::string document = manifest_document(record);
  // The manifest carries one hash per block, so its length grows with the number of blocks; that
  // is why larger blocks are the remedy.
  if (document.size() > MANIFEST_LIMIT)
    return fail(LauncherError::bare("the manifest would take " + std::to_string(document.size()) +
                                    " bytes, above the launcher's limit of " + std::to_string(MANIFEST_LIMIT) +
                                    "; use larger "
                                    "blocks"));
  // The launcher's own check, so that nothing it would refuse leaves this tool.
  if (auto verified = verify_release_manifest(document, key.public_key, settings::PLATFORM);
      !verified)
    return fail(verified.error());

  auto manifest_part = create_part_file(manifest_path);
  if (!manifest_part) return fail(manifest_part.error());
  platform::ScopedPath& manifest = manifest_part->path;
  {
    // Moved into a local so that the file is closed at the end of this scope, before it is
    // renamed.
    platform::File out = std::move(manifest_part->file);
    auto bytes = bytes_of(document);
    if (auto written = out.write_all(bytes); !written) return fail(written.error());
    if (auto flushed = out.flush(); !flushed) return fail(flushed.error());
  }
  // The archive first: a manifest must never name an archive that is not there yet.
  if (auto moved = platform::replace_file(archive.path(), archive_path); !moved)
    return fail(moved.error());
  // keep() follows the move directly, as the temporary name is no longer ours to clean up. Should
  // the manifest's move fail after this, the new archive stays in the output folder beside
  // whatever manifest was there.
  archive.keep();
  if (auto moved = platform::replace_file(manifest.path(), manifest_path); !moved)
    return fail(moved.error());
  manifest.keep();
  std::string preview;
  // Must run before the return below, which moves record away. Without a previous manifest the
  // preview stays empty.
  if (previous)
    preview = describe_update(previous->release,
                              update_cost(previous->release, record.release, ranges));
  return PublishedGame{std::move(record), archive_path, manifest_path, entries->size(),
                       std::move(preview)};
}

}  // namespace vesk::publish
