/*
 * Compares two releases by block hash and turns the result into the update report. update_cost
 * sums what is new and what is reused, in total and per named range, and describe_update words
 * those sums. Blocks carry no offsets here, so their positions come from adding up sizes in order.
 */
#include "preview.hpp"

#include <unordered_set>

namespace vesk::publish {

UpdateCost update_cost(const Release& previous, const Release& next,
                       const std::vector<NamedRange>& ranges) {
  std::unordered_set<std::string> known;
  for (const Chunk& chunk : previous.chunks) known.insert(chunk.hash);
  UpdateCost cost;
  std::vector<RangeCost> per(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) per[i].name = ranges[i].name;
  // The same tally serves the total and a single range, so both follow the same rule for what is
  // reused.
  auto count = [](RangeCost& c, const Chunk& chunk, bool reused) {
    (reused ? c.reused_bytes : c.new_bytes) += chunk.size;
    ++(reused ? c.reused_blocks : c.new_blocks);
  };
  std::uint64_t at = 0;
  // With ranges 0-100 and 100-250 and blocks of 120 and 130 bytes, the second block starts at 120,
  // so r moves on and it counts for the second range.
  std::size_t r = 0;  // ranges and blocks both come in archive order
  for (const Chunk& chunk : next.chunks) {
    const bool reused = known.contains(chunk.hash);
    count(cost.total, chunk, reused);
    while (r < ranges.size() && ranges[r].end <= at) ++r;
    if (r < ranges.size() && ranges[r].start <= at) count(per[r], chunk, reused);
    at += chunk.size;
  }
  for (RangeCost& c : per)
    if (c.new_blocks > 0) cost.changed.push_back(std::move(c));
  return cost;
}

namespace {
std::string amount(std::uint64_t bytes, std::uint64_t blocks) {
  return std::to_string(bytes) + " bytes in " + std::to_string(blocks) +
         (blocks == 1 ? " block" : " blocks");
}
}  // namespace

std::string describe_update(const Release& previous, const UpdateCost& cost) {
  std::string text = "players of build " + std::to_string(previous.version) + " fetch " +
                     amount(cost.total.new_bytes, cost.total.new_blocks) + " and reuse " +
                     amount(cost.total.reused_bytes, cost.total.reused_blocks) + "\n";
  for (const RangeCost& c : cost.changed)
    text += "  " + c.name + ": fetch " + amount(c.new_bytes, c.new_blocks) + ", reuse " +
            amount(c.reused_bytes, c.reused_blocks) + "\n";
  return text;
}

}  // namespace vesk::publish
