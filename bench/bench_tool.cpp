// Helpers of bench/suite.sh: text that compresses like text, the launcher's extraction alone,
// and two what-if extractions (larger buffers, a second thread for the writes) that the
// launcher itself does not use, to measure what its 8 KiB buffers and its one thread cost.
// And chunk-study, which measures over many edits what an update fetches under given block
// sizes and normalisation, to choose the release tool's defaults.

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "install/chunker.hpp"
#include "install/extract.hpp"
#include "install/inflate.hpp"
#include "install/zip_reader.hpp"
#include "install/zip_writer.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

// Exit code 2 means the arguments did not fit a command; a command that ran and failed returns 1
// by way of fail_with.
int usage() {
  std::fputs("usage: vesk-bench-tool text BYTES SEED\n"
             "       vesk-bench-tool extract ARCHIVE DEST UNPACKED\n"
             "       vesk-bench-tool extract-wide ARCHIVE DEST BUFFER\n"
             "       vesk-bench-tool extract-two ARCHIVE DEST BUFFER\n"
             "       vesk-bench-tool chunk-study LEVEL MIN AVG MAX [FILES EDITS]\n"
             "         (LEVEL 0: the release tool's chunker; 1 to 3: the normalised one before)\n",
             stderr);
  return 2;
}

// Words of a Zipf-like vocabulary in lines of varying length: Deflate shrinks it to about a
// third, as it does game text and configuration. Handed to sink in pieces of about 1 MiB.
template <typename Sink>
void make_text(std::uint64_t bytes, unsigned seed, Sink&& sink) {
  // The engine's sequence is fixed by the C++ standard and the draws are reduced with % instead of
  // library distributions, so one seed gives the same text with every standard library. Adding,
  // dropping or reordering a draw changes all text after it.
  std::mt19937_64 random(seed);
  std::vector<std::string> words;
  const char* letters = "etaoinshrdlucmfwypvbgkjqxz";
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    int length = 2 + static_cast<int>(random() % 9);
    // The smaller of two draws favours the front of letters, so letter frequencies are uneven as
    // in real text. Swapping the two draws would give the same letter.
    for (int k = 0; k < length; ++k) w += letters[std::min<std::uint64_t>(random() % 26, random() % 26)];
    words.push_back(w);
  }
  std::string out;
  out.reserve(1 << 20);
  std::uint64_t written = 0;
  while (written < bytes) {
    int line = 4 + static_cast<int>(random() % 12);
    for (int k = 0; k < line; ++k) {
      // Small indexes are much more frequent than large ones.
      std::uint64_t r = random();
      std::uint64_t r2 = random();
      // The product of three fractions, scaled to 4000 after each step: draws of 2000, 2000 and
      // 2000 give 2000 * 2000 / 4000 = 1000, then 1000 * 2000 / 4000 = 500. Three draws of 3999
      // give 3997, so the index stays inside words.
      std::size_t index = static_cast<std::size_t>((r % 4000) * ((r >> 32) % 4000) / 4000 *
                                                   (r2 % 4000) / 4000);
      out += words[index];
      out += k + 1 == line ? '\n' : ' ';
    }
    if (random() % 50 == 0) out += std::to_string(random() % 100000) + "\n";
    // Lines are gathered until a piece is full or the requested size is reached; n then trims the
    // last piece, in the middle of a word if need be, so exactly bytes bytes come out. The sink's
    // view points into out and is valid only during the call.
    if (out.size() >= (1 << 20) || written + out.size() >= bytes) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes - written));
      sink(std::string_view(out.data(), n));
      written += n;
      out.clear();
    }
  }
}

int text(std::uint64_t bytes, unsigned seed) {
  make_text(bytes, seed,
            [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
  return 0;
}

std::string text_of(std::uint64_t bytes, unsigned seed) {
  std::string out;
  out.reserve(static_cast<std::size_t>(bytes));
  make_text(bytes, seed, [&](std::string_view piece) { out += piece; });
  return out;
}

int fail_with(const LauncherError& error) {
  std::fprintf(stderr, "vesk-bench-tool: %s\n", error.message().c_str());
  return 1;
}

// Where an entry's data starts: behind its local header, name and extra field.
std::uint64_t data_offset(const platform::File& archive, const ZipEntry& entry) {
  std::uint8_t header[30];
  if (!archive.read_exact_at(entry.local_header_offset, header)) return 0;
  // The lengths come from the local header because its extra field may differ in size from the one
  // in the central directory. Both are little-endian 16-bit numbers. A header at 1000 with a
  // 9-byte name and 28 bytes of extra field puts the data at 1000 + 30 + 9 + 28 = 1067.
  return entry.local_header_offset + 30 + (header[26] | header[27] << 8) +
         (header[28] | header[29] << 8);
}

// The bytes of one entry in pieces of buffer bytes, handed to sink in order.
template <typename Sink>
bool inflate_entry(const platform::File& archive, const ZipEntry& entry, std::size_t buffer,
                   Sink&& sink) {
  // The checksum is known only after the last piece, so sink may already have received the whole
  // entry when this returns false.
  const std::uint64_t start = data_offset(archive, entry);
  std::vector<std::uint8_t> in(buffer);
  std::uint64_t read = 0;
  std::uint32_t crc = 0;
  if (entry.method == ZIP_STORED) {
    while (read < entry.compressed_size) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer, entry.compressed_size - read));
      // Each piece gets a vector of its own because sink may keep it after the call, as the queue
      // of the second thread does. The checksum has to be taken before the pointer is moved away.
      auto out = std::make_shared<std::vector<std::uint8_t>>(n);
      if (!archive.read_exact_at(start + read, *out)) return false;
      crc = crc32_update(crc, *out);
      read += n;
      sink(std::move(out));
    }
    return crc == entry.crc32;
  }
  RawInflater raw;
  std::size_t have = 0, at = 0;
  for (;;) {
    // Input is refilled only once the inflater has consumed all of it; refilling earlier would
    // overwrite bytes between at and have. One input piece may need several rounds when it unpacks
    // to more than one output buffer.
    if (at == have && read < entry.compressed_size) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer, entry.compressed_size - read));
      if (!archive.read_exact_at(start + read, std::span(in.data(), n))) return false;
      read += n;
      have = n;
      at = 0;
    }
    auto out = std::make_shared<std::vector<std::uint8_t>>(buffer);
    auto step = raw.run(std::span(in.data() + at, have - at), *out);
    at += step.consumed;
    out->resize(step.produced);
    crc = crc32_update(crc, *out);
    if (step.produced > 0) sink(std::move(out));
    if (step.state == RawInflater::State::end) return crc == entry.crc32;
    if (step.state != RawInflater::State::more) return false;
    // No progress with all compressed bytes already read means the stream breaks off before its
    // end marker; without this test the loop would spin forever.
    if (step.produced == 0 && step.consumed == 0 && read == entry.compressed_size) return false;
  }
}

using Piece = std::shared_ptr<std::vector<std::uint8_t>>;

int extract_variant(const fs::path& archive_path, const fs::path& dest, std::size_t buffer,
                    bool second_thread) {
  auto zip = ZipArchive::open_file(archive_path);
  if (!zip) return fail_with(zip.error());
  // A second handle to the same archive: zip supplies the list of entries, this one the positioned
  // reads of their data.
  auto archive = platform::open_file(archive_path, platform::OpenMode::read);
  if (!archive) return fail_with(archive.error());

  // The writer thread: files to open and pieces to write, in order; a null piece closes.
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::pair<fs::path, Piece>> queue;
  bool done = false, write_failed = false;
  // Bounds the memory when the disk is slower than the inflater: at most four items wait, besides
  // the one being written and the one being filled.
  constexpr std::size_t MAX_QUEUED = 4;
  auto writer = [&] {
    platform::File file;
    for (;;) {
      std::unique_lock guard(lock);
      // Both sides wait on the same condition variable, the writer for an item and post for room,
      // hence notify_all after each change.
      changed.wait(guard, [&] { return !queue.empty() || done; });
      // An empty queue here implies done, so the writer leaves only after everything queued before
      // done was set has been handled.
      if (queue.empty()) return;
      auto [path, piece] = std::move(queue.front());
      queue.pop_front();
      changed.notify_all();
      // The disk work runs without the lock; holding it would make post wait for every write and
      // undo the gain of the second thread.
      guard.unlock();
      // An item with a path switches to that file; one without a path carries data for the file
      // opened last. This works because a single writer takes the items in the order they were
      // posted.
      if (!path.empty()) {
        auto opened = platform::open_file(path, platform::OpenMode::write_truncate);
        if (!opened) write_failed = true;
        else file = std::move(*opened);
      } else if (piece && file.is_open() && !file.write_all(*piece)) {
        write_failed = true;
      }
    }
  };
  // Declared after the mutex, the condition variable and the queue, so it is destroyed, and
  // thereby joined, before they are.
  std::jthread worker;
  if (second_thread) worker = std::jthread(writer);
  auto post = [&](fs::path path, Piece piece) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return queue.size() < MAX_QUEUED; });
    queue.emplace_back(std::move(path), std::move(piece));
    changed.notify_all();
  };

  for (const ZipEntry& entry : zip->entries()) {
    fs::path out = dest / entry.name;
    if (entry.name.ends_with('/')) {
      fs::create_directories(out);
      continue;
    }
    // An archive need not list its directories, or may list them after their files, so the parent
    // is created for every file.
    fs::create_directories(out.parent_path());
    bool good;
    if (second_thread) {
      post(out, nullptr);
      good = inflate_entry(*archive, entry, buffer, [&](Piece p) { post({}, std::move(p)); });
    } else {
      auto file = platform::open_file(out, platform::OpenMode::write_truncate);
      if (!file) return fail_with(file.error());
      good = inflate_entry(*archive, entry, buffer, [&](Piece p) {
        // A failed write is only noted here; the entry is still unpacked to its end and the
        // failure is reported after the loop.
        if (!file->write_all(*p)) write_failed = true;
      });
    }
    if (!good) {
      std::fprintf(stderr, "vesk-bench-tool: %s did not unpack\n", entry.name.c_str());
      return 1;
    }
  }
  {
    // Set under the lock so that the change cannot fall between the writer's check of its
    // condition and its going to sleep, which would lose the wake-up. Without a second thread
    // nobody is listening and this has no effect.
    std::lock_guard guard(lock);
    done = true;
    changed.notify_all();
  }
  // The join comes before write_failed is read: the writer sets that flag without the lock, and
  // only its end makes the value final and visible here.
  if (worker.joinable()) worker.join();
  if (write_failed) {
    std::fputs("vesk-bench-tool: a write failed\n", stderr);
    return 1;
  }
  return 0;
}


// ---- chunk-study: what updates fetch under given chunker settings, over many edits

std::span<const std::uint8_t> bytes_view(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string random_of(std::uint64_t bytes, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  // Filled eight bytes at a time; a remainder of up to seven bytes would stay zero. The sizes used
  // below, 64 MiB and 1 MiB, leave none.
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    std::uint64_t v = random();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// One change to the old data: at is an offset in the old data, and replaced is 0 for a pure
// insertion. bytes is only a view, so the text it refers to has to outlive the edit.
struct Edit {
  std::uint64_t at = 0;
  std::uint64_t replaced = 0;  // old bytes the new ones take the place of
  std::string_view bytes;
};

// The chunker that peaks replaced, for comparison: a cut where the gear hash's top bits are
// zero, tested with one more bit than the average's before the average and level fewer after
// it (normalised chunking).
class NormalisedChunker {
 public:
  NormalisedChunker(const ChunkSizes& sizes, int level) : sizes_(sizes) {
    // With avg 65536, bits is 16. At level 2 the strict mask then tests the top 18 bits, a chance
    // of 1 in 262144 per byte, and the loose mask the top 14, 1 in 16384. The level has to stay
    // below bits, or the loose shift would reach 64, which is undefined.
    const int bits = std::bit_width(sizes.avg) - 1;
    strict_mask_ = ~0ULL << (64 - bits - level);
    loose_mask_ = ~0ULL << (64 - bits + level);
  }
  void feed(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& cuts) {
    for (const std::uint8_t byte : bytes) {
      ++position_;
      // Below the minimum nothing can cut; only the last 64 bytes reach the hash's top bits.
      if (++length_ + 64 <= sizes_.min) continue;
      hash_ = gear::roll(hash_, byte);
      if (length_ < sizes_.min) continue;
      const std::uint64_t mask = length_ < sizes_.avg ? strict_mask_ : loose_mask_;
      // A chunk that reaches max is cut whatever its hash. Length and hash start afresh after each
      // cut, so what follows depends only on the bytes after it; that lets the chunking fall back
      // into step behind an edit.
      if ((hash_ & mask) == 0 || length_ >= sizes_.max) {
        // A cut is the offset just past the chunk's last byte, counted over all calls of feed, so
        // the input may be split anywhere without changing the cuts.
        cuts.push_back(position_);
        length_ = 0;
        hash_ = 0;
      }
    }
  }
  void finish(std::vector<std::uint64_t>& cuts) {
    // The rest after the last cut becomes a final, possibly short chunk. Empty input, or input
    // that ended right at a cut, adds nothing.
    if (length_ > 0) cuts.push_back(position_);
    length_ = 0;
  }

 private:
  ChunkSizes sizes_;
  std::uint64_t strict_mask_, loose_mask_;
  std::uint64_t hash_ = 0, length_ = 0, position_ = 0;
};

struct Setting {
  ChunkSizes sizes;
  int level = 0;  // 0: the release tool's chunker; else NormalisedChunker of that level
};

// Feeds the chunker of the setting and hands back its cuts.
class AnyChunker {
 public:
  // Both chunkers are built whatever the level, but only the one that level_ selects is ever fed.
  explicit AnyChunker(const Setting& s)
      : peaks_(s.sizes), normalised_(s.sizes, s.level), level_(s.level) {}
  void feed(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& cuts) {
    if (level_ == 0) peaks_.feed(bytes, cuts);
    else normalised_.feed(bytes, cuts);
  }
  void finish(std::vector<std::uint64_t>& cuts) {
    if (level_ == 0) peaks_.finish(cuts);
    else normalised_.finish(cuts);
  }

 private:
  Chunker peaks_;
  NormalisedChunker normalised_;
  int level_;
};

// One end offset per chunk, in ascending order, which the binary searches in update_cost rely on.
std::vector<std::uint64_t> ends_of(std::string_view bytes, const Setting& setting) {
  std::vector<std::uint64_t> cuts;
  AnyChunker chunker(setting);
  chunker.feed(bytes_view(bytes), cuts);
  chunker.finish(cuts);
  return cuts;
}

// The bytes of the chunks of the edited data that the old data's chunks do not have, each
// costing what cost says (the launcher fetches exactly these blocks; the entry's header block
// and the directory come on top). The chunker starts on old bytes well before the edit and
// counts from the first cut it shares with the old chunks, once its hash and windows are
// warm; it stops at a shared cut behind the edit beyond which nothing of the edit reaches.
// 0 when that does not happen within the scanned tail.
template <typename Cost>
std::uint64_t update_cost(const std::string& old, const std::vector<std::uint64_t>& ends,
                          const Setting& setting, const Edit& edit, Cost&& cost) {
  constexpr std::uint64_t TAIL = 24 << 20;
  // How far beyond the 64 hashed bytes a changed byte can influence a cut: half the average for
  // the peaks chunker, nothing for the normalised one. With avg 65536 that is 32768.
  const std::uint64_t reach = setting.level == 0 ? setting.sizes.avg / 2 : 0;
  const std::uint64_t lead = 8 * setting.sizes.avg;
  // Finds the last old cut at least lead before the edit, or the start of the data. With avg 65536
  // lead is 524288, so an edit at 4194304 starts from the last cut at or below 3670016. Starting
  // on a cut spares chunking everything before it again.
  auto first = std::upper_bound(ends.begin(), ends.end(), edit.at > lead ? edit.at - lead : 0);
  const std::uint64_t start = first == ends.begin() ? 0 : *(first - 1);
  const std::uint64_t resume = edit.at + edit.replaced;
  const std::uint64_t tail_end = std::min<std::uint64_t>(old.size(), resume + TAIL);
  // The edited data around the edit only: old bytes from start, the new bytes, then old bytes from
  // resume. Offsets into region count from start.
  std::string region = old.substr(start, edit.at - start);
  region += edit.bytes;
  region += std::string_view(old).substr(resume, tail_end - resume);
  const std::uint64_t edit_at = edit.at - start, edit_end = edit_at + edit.bytes.size();

  // The old offset of a region offset outside the new bytes; none inside them.
  auto old_offset = [&](std::uint64_t at) -> std::optional<std::uint64_t> {
    if (at <= edit_at) return start + at;
    // Behind the edit the new bytes are taken off and the replaced ones put back. For 1 MiB
    // inserted at old offset 4194304, the region offset 100 bytes past the insertion maps to
    // 4194404; for 16 bytes changed in place the shift is zero.
    if (at >= edit_end) return start + at - edit.bytes.size() + edit.replaced;
    return std::nullopt;
  };
  // Numbers the old cuts so that neighbours differ by one. With ends 100, 250 and 400, offset 0
  // gives 0, 100 gives 1, 250 gives 2, and 300 gives none because no old chunk ends there.
  auto old_index = [&](std::optional<std::uint64_t> at) -> std::optional<std::size_t> {
    if (!at) return std::nullopt;
    if (*at == 0) return 0;
    auto found = std::lower_bound(ends.begin(), ends.end(), *at);
    if (found == ends.end() || *found != *at) return std::nullopt;
    return static_cast<std::size_t>(found - ends.begin()) + 1;  // chunks ending before it, + 1
  };

  AnyChunker chunker(setting);
  std::vector<std::uint64_t> cuts;
  std::uint64_t total = 0, from = 0;
  bool counting = false;
  constexpr std::size_t STEP = 65536;
  for (std::size_t at = 0; at < region.size(); at += STEP) {
    const std::size_t n = std::min(STEP, region.size() - at);
    cuts.clear();
    chunker.feed(bytes_view(region).subspan(at, n), cuts);
    // The end of region is a real chunk end only if it is also the end of the old data; elsewhere
    // finish would invent a cut.
    if (at + n == region.size() && tail_end == old.size()) chunker.finish(cuts);
    for (std::uint64_t cut : cuts) {
      const auto a = old_index(old_offset(from)), b = old_index(old_offset(cut));
      // The cuts alone do not show that a chunk is unchanged: after a change in place, the chunk
      // holding it can still have both of its old ends.
      const bool touches_edit = from < edit_end && cut > edit_at;
      const bool old_chunk = a && b && *b == *a + 1 && !touches_edit;
      if (!counting) {
        // With avg 65536 on the peaks chunker, counting starts at the first shared cut from 2 *
        // 32768 + 64 = 65600 on. The chunk ending at that cut is not charged, since it lies before
        // the edit.
        counting = b && cut >= 2 * reach + 64;
        // Counting has to begin before the edit can influence a cut, otherwise chunks it changed
        // could go uncounted; such an edit is given up as not measured.
        if (counting && cut + reach + 64 > edit_at) return 0;
      } else if (!old_chunk) {
        total += cost(std::string_view(region).substr(from, cut - from));
      }
      from = cut;
      // Past this distance the edit is out of reach and the chunker stands on an old cut, so the
      // chunks that follow repeat the old ones and cost nothing.
      if (counting && b && cut >= edit_end + reach + 64) return total;
    }
  }
  return 0;
}

struct Figures {
  std::vector<std::uint64_t> fetched;
  std::uint64_t ideal = 0;
  std::uint64_t lost = 0;  // edits that update_cost could not measure
};

int chunk_study(const Setting& setting, unsigned files, unsigned edits) {
  // The size check binds only the release tool's chunker; for the normalised levels its verdict is
  // ignored.
  if (auto problem = check_chunk_sizes(setting.sizes); setting.level == 0 && !problem.empty()) {
    std::fprintf(stderr, "vesk-bench-tool: %s\n", problem.c_str());
    return 2;
  }
  constexpr std::uint64_t FILE_BYTES = 64 << 20, MiB = 1 << 20;
  enum { SIXTEEN, STORED, TEXT, SCENARIOS };
  const char* names[SCENARIOS] = {"16 bytes changed in place (stored)",
                                  "1 MiB inserted into stored random data",
                                  "1 MiB inserted into Deflate text"};
  // Sized before the threads start. Each thread writes only the elements of its own file, so no
  // lock is needed.
  std::vector<std::array<Figures, SCENARIOS>> per_file(files);
  std::vector<std::array<std::uint64_t, 2>> chunk_counts(files);
  auto deflated = [](std::string_view bytes) -> std::uint64_t {
    // A new deflater for every chunk, so each is compressed without help from the ones before it.
    // If compression fails, the chunk counts with its plain size.
    SegmentDeflater deflater(6);
    std::string out;
    if (!deflater.compress(bytes_view(bytes), false, out)) return bytes.size();
    return out.size();
  };
  auto stored = [](std::string_view bytes) -> std::uint64_t { return bytes.size(); };

  auto study_file = [&](unsigned f) {
    // Seeds depend on the file number alone, never on the setting, so runs with different block
    // sizes measure the same data and the same edits and their figures can be compared.
    std::mt19937_64 where(1000 + f);
    // Positions lie from 4 MiB up to, but not including, 60 MiB, which leaves room for the warm-up
    // before the edit and for finding a shared cut behind it.
    auto position = [&] { return 4 * MiB + where() % (FILE_BYTES - 8 * MiB); };
    auto& out = per_file[f];
    // Odd seeds for random data and even ones for text: file 0 uses 1 and 2, file 3 uses 7 and 8.
    const std::string random = random_of(FILE_BYTES, 2 * f + 1);
    const auto random_ends = ends_of(random, setting);
    const std::string text = text_of(FILE_BYTES, 2 * f + 2);
    const auto text_ends = ends_of(text, setting);
    chunk_counts[f] = {random_ends.size(), text_ends.size()};
    const std::string inserted_random = random_of(MiB, 5000 + f);
    const std::string inserted_text = text_of(MiB, 6000 + f);
    out[SIXTEEN].ideal = 16;
    out[STORED].ideal = MiB;
    out[TEXT].ideal = deflated(inserted_text);
    for (unsigned e = 0; e < edits; ++e) {
      auto record = [&](Figures& figures, std::uint64_t fetched) {
        // Zero can serve as the mark for an unmeasured edit because a measured one is always
        // charged for at least the chunk that holds its new bytes.
        if (fetched == 0) ++figures.lost;
        else figures.fetched.push_back(fetched);
      };
      // The text is exactly as long as the 16 bytes it replaces, so nothing behind it moves.
      const Edit sixteen{position(), 16, "sixteen bytes!!!"};
      record(out[SIXTEEN], update_cost(random, random_ends, setting, sixteen, stored));
      const Edit into_random{position(), 0, inserted_random};
      record(out[STORED], update_cost(random, random_ends, setting, into_random, stored));
      const Edit into_text{position(), 0, inserted_text};
      record(out[TEXT], update_cost(text, text_ends, setting, into_text, deflated));
    }
  };
  std::vector<std::jthread> pool;
  // One thread per file, each holding a random and a text file of 64 MiB, so memory grows by more
  // than 128 MiB with every file.
  for (unsigned f = 0; f < files; ++f) pool.emplace_back(study_file, f);
  // Destroying the jthreads joins them; the results may be read only after this.
  pool.clear();

  std::uint64_t random_chunks = 0, text_chunks = 0;
  for (const auto& c : chunk_counts) {
    random_chunks += c[0];
    text_chunks += c[1];
  }
  const std::string method =
      setting.level == 0 ? "peaks" : "normalised level " + std::to_string(setting.level);
  std::printf("%s, blocks %llu / %llu / %llu: mean block %.0f bytes (random), %.0f (text, "
              "before Deflate); %u files of 64 MiB, %u edits each\n",
              method.c_str(), static_cast<unsigned long long>(setting.sizes.min),
              static_cast<unsigned long long>(setting.sizes.avg),
              static_cast<unsigned long long>(setting.sizes.max),
              static_cast<double>(files * FILE_BYTES) / static_cast<double>(random_chunks),
              static_cast<double>(files * FILE_BYTES) / static_cast<double>(text_chunks), files,
              edits);
  std::printf("  %-40s %9s %9s %9s %9s %9s %6s\n", "fetched bytes", "ideal", "limit", "mean", "p90",
              "max", "over");
  for (int s = 0; s < SCENARIOS; ++s) {
    std::vector<std::uint64_t> all;
    double ideal = 0;
    std::uint64_t lost = 0;
    for (const auto& file : per_file) {
      all.insert(all.end(), file[s].fetched.begin(), file[s].fetched.end());
      // The mean over the files, as each has its own inserted text with its own deflated size.
      ideal += static_cast<double>(file[s].ideal) / files;
      lost += file[s].lost;
    }
    std::sort(all.begin(), all.end());
    // The target an update should stay under: a tenth above the ideal plus two average blocks. For
    // 1 MiB stored with avg 65536 that is 1153433.6 + 131072 = 1284505.6 bytes.
    const double limit = 1.1 * ideal + 2.0 * static_cast<double>(setting.sizes.avg);
    double sum = 0;
    std::size_t over = 0;
    for (std::uint64_t v : all) {
      sum += static_cast<double>(v);
      if (static_cast<double>(v) > limit) ++over;
    }
    const std::size_t n = all.size();
    // The p90 column takes element n * 9 / 10 of the sorted list: 230 of 256 values, and the
    // largest one when n is 10 or less. When no edit could be measured, zeros are printed instead
    // of reading an empty list.
    std::printf("  %-40s %9.0f %9.0f %9.0f %9llu %9llu %5.1f%%%s\n", names[s], ideal, limit,
                n ? sum / static_cast<double>(n) : 0.0,
                static_cast<unsigned long long>(n ? all[(n * 9) / 10] : 0),
                static_cast<unsigned long long>(n ? all.back() : 0),
                n ? 100.0 * static_cast<double>(over) / static_cast<double>(n) : 0.0,
                lost ? (" (" + std::to_string(lost) + " edits not measured)").c_str() : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "text" && argc == 4) return text(std::stoull(argv[2]), static_cast<unsigned>(std::stoul(argv[3])));
  if (command == "extract" && argc == 5) {
    auto done = extract_archive(argv[2], argv[3], std::stoull(argv[4]), std::nullopt);
    if (!done) return fail_with(done.error());
    return 0;
  }
  if (command == "chunk-study" && (argc == 6 || argc == 8)) {
    Setting setting;
    setting.level = std::stoi(argv[2]);
    setting.sizes = {std::stoull(argv[3]), std::stoull(argv[4]), std::stoull(argv[5])};
    // Four files with 64 edits each give up to 256 measurements per scenario.
    unsigned files = argc == 8 ? static_cast<unsigned>(std::stoul(argv[6])) : 4;
    unsigned edits = argc == 8 ? static_cast<unsigned>(std::stoul(argv[7])) : 64;
    return chunk_study(setting, files, edits);
  }
  if ((command == "extract-wide" || command == "extract-two") && argc == 5)
    return extract_variant(argv[2], argv[3], std::stoull(argv[4]), command == "extract-two");
  return usage();
}
