#pragma once
// Content-defined cut points: a block ends after a byte whose rolling hash is larger than that
// of every byte within half the average on either side of it.
//
// Whether a byte is such a peak depends only on the bytes around it, never on where the
// previous cut fell, so an insertion or deletion changes the cuts within reach of it and no
// others: the chunks after it are the old ones again at once. Peaks are at least half the
// average apart, and a stretch without one is rarely much longer than the average, so the
// chunk that holds a given byte is seldom more than twice the average.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "download/manifest.hpp"

namespace vesk {

struct ChunkSizes {
  std::uint64_t min = 128 * 1024;
  std::uint64_t avg = 512 * 1024;
  std::uint64_t max = MAX_BLOCK_SIZE;
};

// Empty when the sizes can be used: 64 <= min <= avg / 2, avg < max.
std::string check_chunk_sizes(const ChunkSizes& sizes);

namespace gear {
// 256 fixed pseudo-random values: the release tool and every later version must agree on
// them, or the same content would be cut differently.
constexpr std::array<std::uint64_t, 256> make_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x4f7276656c5665ULL;
  for (auto& value : table) {
    state += 0x9E3779B97F4A7C15ULL;  // splitmix64
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    value = z ^ (z >> 31);
  }
  return table;
}
inline constexpr std::array<std::uint64_t, 256> TABLE = make_table();

// The hash of the last 64 bytes once a byte is added: older bytes have left the top.
constexpr std::uint64_t roll(std::uint64_t hash, std::uint8_t byte) {
  return (hash << 1) + TABLE[byte];
}
}  // namespace gear

class Chunker {
 public:
  explicit Chunker(const ChunkSizes& sizes);

  // Scans the next bytes of the stream and appends to cuts the stream offsets at which a
  // chunk ends. Bytes are decided a stretch at a time, once half the average has followed.
  void feed(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& cuts);
  // The stream has ended: decides the bytes still open (a byte without a whole window after
  // it is no peak) and appends the stream's end when the stream is not empty.
  void finish(std::vector<std::uint64_t>& cuts);

 private:
  void decide(std::uint64_t stretch, std::vector<std::uint64_t>& cuts);
  void cut_up_to(std::uint64_t end, std::vector<std::uint64_t>& cuts);

  ChunkSizes sizes_;
  // The stream in stretches of reach bytes, the top half of each byte's hash kept for the
  // last four: deciding a stretch looks at the one before it and the one after it.
  std::uint64_t reach_;
  std::unique_ptr<std::uint32_t[]> hashes_;  // only what was written is read
  std::uint64_t hash_ = 0;
  std::uint64_t position_ = 0;  // bytes of the stream seen so far
  std::uint64_t decided_ = 0;   // stretches whose cuts are out
  std::uint64_t last_cut_ = 0;
};

// The cut points of a whole buffer, its end included when it is not empty.
std::vector<std::uint64_t> chunk_ends(std::span<const std::uint8_t> bytes, const ChunkSizes& sizes);

}  // namespace vesk
