#include "install/chunker.hpp"

#include <array>
#include <bit>

namespace vesk {

namespace {

// 256 fixed pseudo-random values: the release tool and every later version must agree on
// them, or the same content would be cut differently.
constexpr std::array<std::uint64_t, 256> make_gear() {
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
constexpr std::array<std::uint64_t, 256> GEAR = make_gear();

// The top bits of the hash are the ones that all of the last 64 bytes have reached.
constexpr std::uint64_t top_bits(int bits) { return bits <= 0 ? 0 : ~0ULL << (64 - bits); }

}  // namespace

std::string check_chunk_sizes(const ChunkSizes& s) {
  if (s.min < 64) return "the minimum block must be at least 64 bytes";
  if (!(s.min < s.avg && s.avg < s.max)) return "block sizes must be minimum < average < maximum";
  if (!std::has_single_bit(s.avg)) return "the average block must be a power of two";
  return {};
}

Chunker::Chunker(const ChunkSizes& sizes) : sizes_(sizes) {
  const int bits = std::bit_width(sizes.avg) - 1;
  strict_mask_ = top_bits(bits + 1);
  loose_mask_ = top_bits(bits - 1);
}

void Chunker::feed(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& cuts) {
  std::uint64_t hash = hash_, length = length_;
  const std::uint64_t min = sizes_.min, avg = sizes_.avg, max = sizes_.max;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Below the minimum nothing can cut; only the last 64 bytes reach the hash's top bits.
    if (length + 64 < min) {
      std::uint64_t skip = std::min<std::uint64_t>(min - 64 - length, n - i);
      i += static_cast<std::size_t>(skip);
      length += skip;
      continue;
    }
    hash = (hash << 1) + GEAR[bytes[i]];
    ++i;
    ++length;
    if (length < min) continue;
    const std::uint64_t mask = length < avg ? strict_mask_ : loose_mask_;
    if ((hash & mask) == 0 || length >= max) {
      cuts.push_back(position_ + i);
      length = 0;
      hash = 0;
    }
  }
  position_ += n;
  hash_ = hash;
  length_ = length;
}

std::vector<std::uint64_t> chunk_ends(std::span<const std::uint8_t> bytes, const ChunkSizes& sizes) {
  std::vector<std::uint64_t> cuts;
  Chunker chunker(sizes);
  chunker.feed(bytes, cuts);
  if (!bytes.empty() && (cuts.empty() || cuts.back() != bytes.size())) cuts.push_back(bytes.size());
  return cuts;
}

}  // namespace vesk
