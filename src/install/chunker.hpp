#pragma once
// Content-defined cut points: a gear-hash rolling chunker with normalised chunking.
//
// A cut depends only on the last 64 bytes before it and on the distance from the previous
// cut, so an insertion or deletion moves the cuts around it and the ones after it fall back
// on the same content within a block or two. Before the average size a stricter mask makes
// a cut less likely, after it a looser one makes it more likely, which keeps the sizes close
// to the average.

#include <cstdint>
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

// Empty when the sizes can be used: 64 <= min < avg < max, avg a power of two.
std::string check_chunk_sizes(const ChunkSizes& sizes);

class Chunker {
 public:
  explicit Chunker(const ChunkSizes& sizes);

  // Scans the next bytes of the stream and appends to cuts the stream offsets at which a
  // chunk ends. The stream's last chunk ends at its end, which the caller knows.
  void feed(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& cuts);

 private:
  ChunkSizes sizes_;
  std::uint64_t strict_mask_;
  std::uint64_t loose_mask_;
  std::uint64_t hash_ = 0;
  std::uint64_t length_ = 0;    // bytes since the last cut
  std::uint64_t position_ = 0;  // bytes of the stream seen so far
};

// The cut points of a whole buffer, its end included when it is not empty.
std::vector<std::uint64_t> chunk_ends(std::span<const std::uint8_t> bytes, const ChunkSizes& sizes);

}  // namespace vesk
