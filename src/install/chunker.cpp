#include "install/chunker.hpp"

#include <algorithm>

namespace vesk {

std::string check_chunk_sizes(const ChunkSizes& s) {
  if (s.min < 64) return "the minimum block must be at least 64 bytes";
  // A larger minimum would skip peaks, and cuts would depend on where the previous one fell.
  if (s.min > s.avg / 2) return "the minimum block must be at most half the average";
  if (!(s.avg < s.max)) return "block sizes must be minimum < average < maximum";
  return {};
}

Chunker::Chunker(const ChunkSizes& sizes)
    : sizes_(sizes),
      reach_(sizes.avg / 2),
      hashes_(new std::uint32_t[static_cast<std::size_t>(4 * reach_)]) {}

void Chunker::cut_up_to(std::uint64_t end, std::vector<std::uint64_t>& cuts) {
  while (last_cut_ + sizes_.max <= end) {
    last_cut_ += sizes_.max;
    cuts.push_back(last_cut_);
  }
}

// A peak is the largest hash of the bytes within reach on either side (the last of equal
// ones), so it is the largest of its own stretch: one candidate a stretch, checked against
// the stretches beside it.
void Chunker::decide(std::uint64_t stretch, std::vector<std::uint64_t>& cuts) {
  const std::uint64_t from = stretch * reach_, to = std::min(from + reach_, position_);
  auto slot = [&](std::uint64_t n) { return hashes_.get() + (n & 3) * reach_; };
  const std::uint32_t* own = slot(stretch);
  std::uint64_t best = 0;
  for (std::uint64_t i = 1; i < to - from; ++i)
    if (own[i] >= own[best]) best = i;
  const std::uint64_t peak = from + best;
  const std::uint32_t top = own[best];
  bool is_peak = peak + reach_ < position_;
  if (is_peak && stretch > 0) {
    const std::uint32_t* left = slot(stretch - 1);
    for (std::uint64_t i = best; i < reach_; ++i) is_peak &= left[i] <= top;
  }
  if (is_peak) {
    const std::uint32_t* right = slot(stretch + 1);
    for (std::uint64_t i = 0; i <= best; ++i) is_peak &= right[i] < top;
  }
  if (is_peak) {
    const std::uint64_t end = peak + 1;
    cut_up_to(end - 1, cuts);
    if (end - last_cut_ >= sizes_.min) {
      last_cut_ = end;
      cuts.push_back(end);
    }
  }
  cut_up_to(to, cuts);
  decided_ = stretch + 1;
}

void Chunker::feed(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& cuts) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::uint64_t stretch = position_ / reach_, offset = position_ % reach_;
    std::uint32_t* out = hashes_.get() + (stretch & 3) * reach_ + offset;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(reach_ - offset, bytes.size() - at));
    std::uint64_t hash = hash_;
    for (std::size_t i = 0; i < n; ++i) {
      hash = gear::roll(hash, bytes[at + i]);
      out[i] = static_cast<std::uint32_t>(hash >> 32);
    }
    hash_ = hash;
    at += n;
    position_ += n;
    // A stretch is decided once the one after it is complete.
    if (position_ % reach_ == 0 && stretch > 0) decide(stretch - 1, cuts);
  }
}

void Chunker::finish(std::vector<std::uint64_t>& cuts) {
  const std::uint64_t stretches = (position_ + reach_ - 1) / reach_;
  while (decided_ < stretches) decide(decided_, cuts);
  if (position_ > last_cut_) {
    last_cut_ = position_;
    cuts.push_back(position_);
  }
}

std::vector<std::uint64_t> chunk_ends(std::span<const std::uint8_t> bytes, const ChunkSizes& sizes) {
  std::vector<std::uint64_t> cuts;
  Chunker chunker(sizes);
  chunker.feed(bytes, cuts);
  chunker.finish(cuts);
  return cuts;
}

}  // namespace vesk
