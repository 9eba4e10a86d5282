#pragma once
// What players of an earlier build fetch when they update: the launcher copies every block
// whose hash the previous release lists and downloads the rest.

#include <cstdint>
#include <string>
#include <vector>

#include "download/manifest.hpp"

namespace vesk::publish {

// A part of the archive that the preview names: an entry, or the directory at the end.
struct NamedRange {
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct RangeCost {
  std::string name;
  std::uint64_t new_bytes = 0, new_blocks = 0;
  std::uint64_t reused_bytes = 0, reused_blocks = 0;
};

struct UpdateCost {
  RangeCost total;
  std::vector<RangeCost> changed;  // ranges with at least one new block, in archive order
};

// Each block counts for the range in which it starts.
UpdateCost update_cost(const Release& previous, const Release& next,
                       const std::vector<NamedRange>& ranges);

// The report printed by `game --previous` and `verify --previous`.
std::string describe_update(const Release& previous, const UpdateCost& cost);

}  // namespace vesk::publish
