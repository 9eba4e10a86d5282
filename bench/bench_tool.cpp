// Helpers of bench/suite.sh: text that compresses like text, the launcher's extraction alone,
// and two what-if extractions (larger buffers, a second thread for the writes) that the
// launcher itself does not use, to measure what its 8 KiB buffers and its one thread cost.

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "install/extract.hpp"
#include "install/inflate.hpp"
#include "install/zip_reader.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

int usage() {
  std::fputs("usage: vesk-bench-tool text BYTES SEED\n"
             "       vesk-bench-tool extract ARCHIVE DEST UNPACKED\n"
             "       vesk-bench-tool extract-wide ARCHIVE DEST BUFFER\n"
             "       vesk-bench-tool extract-two ARCHIVE DEST BUFFER\n",
             stderr);
  return 2;
}

// Words of a Zipf-like vocabulary in lines of varying length: Deflate shrinks it to about a
// third, as it does game text and configuration.
int text(std::uint64_t bytes, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<std::string> words;
  const char* letters = "etaoinshrdlucmfwypvbgkjqxz";
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    int length = 2 + static_cast<int>(random() % 9);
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
      std::size_t index = static_cast<std::size_t>((r % 4000) * ((r >> 32) % 4000) / 4000 *
                                                   (r2 % 4000) / 4000);
      out += words[index];
      out += k + 1 == line ? '\n' : ' ';
    }
    if (random() % 50 == 0) out += std::to_string(random() % 100000) + "\n";
    if (out.size() >= (1 << 20) || written + out.size() >= bytes) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes - written));
      std::fwrite(out.data(), 1, n, stdout);
      written += n;
      out.clear();
    }
  }
  return 0;
}

int fail_with(const LauncherError& error) {
  std::fprintf(stderr, "vesk-bench-tool: %s\n", error.message().c_str());
  return 1;
}

// Where an entry's data starts: behind its local header, name and extra field.
std::uint64_t data_offset(const platform::File& archive, const ZipEntry& entry) {
  std::uint8_t header[30];
  if (!archive.read_exact_at(entry.local_header_offset, header)) return 0;
  return entry.local_header_offset + 30 + (header[26] | header[27] << 8) +
         (header[28] | header[29] << 8);
}

// The bytes of one entry in pieces of buffer bytes, handed to sink in order.
template <typename Sink>
bool inflate_entry(const platform::File& archive, const ZipEntry& entry, std::size_t buffer,
                   Sink&& sink) {
  const std::uint64_t start = data_offset(archive, entry);
  std::vector<std::uint8_t> in(buffer);
  std::uint64_t read = 0;
  std::uint32_t crc = 0;
  if (entry.method == ZIP_STORED) {
    while (read < entry.compressed_size) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer, entry.compressed_size - read));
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
    if (step.produced == 0 && step.consumed == 0 && read == entry.compressed_size) return false;
  }
}

using Piece = std::shared_ptr<std::vector<std::uint8_t>>;

int extract_variant(const fs::path& archive_path, const fs::path& dest, std::size_t buffer,
                    bool second_thread) {
  auto zip = ZipArchive::open_file(archive_path);
  if (!zip) return fail_with(zip.error());
  auto archive = platform::open_file(archive_path, platform::OpenMode::read);
  if (!archive) return fail_with(archive.error());

  // The writer thread: files to open and pieces to write, in order; a null piece closes.
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::pair<fs::path, Piece>> queue;
  bool done = false, write_failed = false;
  constexpr std::size_t MAX_QUEUED = 4;
  auto writer = [&] {
    platform::File file;
    for (;;) {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return !queue.empty() || done; });
      if (queue.empty()) return;
      auto [path, piece] = std::move(queue.front());
      queue.pop_front();
      changed.notify_all();
      guard.unlock();
      if (!path.empty()) {
        auto opened = platform::open_file(path, platform::OpenMode::write_truncate);
        if (!opened) write_failed = true;
        else file = std::move(*opened);
      } else if (piece && file.is_open() && !file.write_all(*piece)) {
        write_failed = true;
      }
    }
  };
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
    fs::create_directories(out.parent_path());
    bool good;
    if (second_thread) {
      post(out, nullptr);
      good = inflate_entry(*archive, entry, buffer, [&](Piece p) { post({}, std::move(p)); });
    } else {
      auto file = platform::open_file(out, platform::OpenMode::write_truncate);
      if (!file) return fail_with(file.error());
      good = inflate_entry(*archive, entry, buffer, [&](Piece p) {
        if (!file->write_all(*p)) write_failed = true;
      });
    }
    if (!good) {
      std::fprintf(stderr, "vesk-bench-tool: %s did not unpack\n", entry.name.c_str());
      return 1;
    }
  }
  {
    std::lock_guard guard(lock);
    done = true;
    changed.notify_all();
  }
  if (worker.joinable()) worker.join();
  if (write_failed) {
    std::fputs("vesk-bench-tool: a write failed\n", stderr);
    return 1;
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
  if ((command == "extract-wide" || command == "extract-two") && argc == 5)
    return extract_variant(argv[2], argv[3], std::stoull(argv[4]), command == "extract-two");
  return usage();
}
