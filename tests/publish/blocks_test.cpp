/*
 * These tests pin how plan_entry_blocks cuts entries and their directory into consecutive spans,
 * and which sizes default_block_sizes picks. A row of the first test gives entries as name, start,
 * data start, end and the offsets where the data is cut; the expected spans are offset and length
 * and run without a gap from 0 to the row's size. Names that close a shared block are found by
 * probing the planner itself.
 */
#include "pack.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::publish {
namespace {

std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(const std::vector<Span>& spans) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const Span& s : spans) out.emplace_back(s.offset, s.length);
  return out;
}

// A small entry whose name closes its shared block, and one whose name does not.
std::string closing_name() {
  for (int i = 0;; ++i) {
    std::string name = "c" + std::to_string(i);
    std::vector<EntryLayout> one = {{name, 0, 10, 20, {20}}, {"x", 20, 25, 30, {30}}};
    // Both entries lie far below the small size of 1000, so only the name can part them: 0-20,
    // 20-30 and the directory 30-40 make three blocks, against 0-30 and 30-40 otherwise.
    if (plan_entry_blocks(one, 40, 1000).size() == 3) return name;
  }
}
std::string open_name() {
  for (int i = 0;; ++i) {
    std::string name = "o" + std::to_string(i);
    std::vector<EntryLayout> one = {{name, 0, 10, 20, {20}}, {"x", 20, 25, 30, {30}}};
    if (plan_entry_blocks(one, 40, 1000).size() < 3) return name;
  }
}

TEST(EntryBlocks, HeadersDataCutsAndTheDirectoryGetBlocksOfTheirOwn) {
  const std::uint64_t M4 = MAX_BLOCK;
  const std::string closes = closing_name(), stays = open_name();
  struct Case {
    const char* name;
    std::vector<EntryLayout> entries;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
  };
  // In the third row two small entries fill 800 bytes; the next would make 1200, above 1000, so a
  // new block starts at 800.
  const Case cases[] = {
      {"a large entry: header, each cut, directory",
       {{"big", 0, 50, 5050, {1050, 3050, 5050}}}, 5100,
       {{0, 50}, {50, 1000}, {1050, 2000}, {3050, 2000}, {5050, 50}}},
      {"a cut span above the largest block is split from its own start",
       {{"big", 0, 40, 40 + M4 + 10, {40 + M4 + 10}}}, 40 + M4 + 10 + 60,
       {{0, 40}, {40, M4}, {40 + M4, 10}, {40 + M4 + 10, 60}}},
      {"small entries share a block until it would outgrow the small size",
       {{stays, 0, 30, 400, {400}}, {stays, 400, 430, 800, {800}}, {stays, 800, 830, 1200, {1200}},
        {"big", 1200, 1230, 3230, {3230}}},
       3300,
       {{0, 800}, {800, 400}, {1200, 30}, {1230, 2000}, {3230, 70}}},
      {"a small entry whose name says so closes its block",
       {{closes, 0, 30, 100, {100}}, {stays, 100, 130, 200, {200}}, {"big", 200, 230, 2230, {2230}}},
       2300,
       {{0, 100}, {100, 100}, {200, 30}, {230, 2000}, {2230, 70}}},
      {"folders and empty files are small entries",
       {{"d/", 0, 40, 40, {}}, {"d/e", 40, 80, 80, {}}}, 200, {{0, 80}, {80, 120}}},
      {"no entries: the directory alone", {}, 22, {{0, 22}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocks = plan_entry_blocks(c.entries, c.size, 1000);
    EXPECT_EQ(pairs(blocks), c.blocks);
  }
}

}  // namespace
}  // namespace vesk::publish

namespace vesk::publish {
namespace {

TEST(EntryBlocks, DefaultSizesGrowOnlyWhenTheManifestWouldOutgrowItsLimit) {
  constexpr std::uint64_t KiB = 1024, GiB = 1024 * 1024 * 1024;
  struct Case {
    std::uint64_t unpacked;
    std::uint64_t avg;
  };
  // 16 GiB in blocks of 512 KiB is exactly 32768 blocks and keeps that average; 512 KiB more
  // doubles it. At 128 GiB the average stays at 2048 KiB, although that makes 65536 blocks.
  const Case cases[] = {
      {1, 512 * KiB},          {2 * GiB, 512 * KiB},      {16 * GiB, 512 * KiB},
      {16 * GiB + 512 * KiB, 1024 * KiB}, {32 * GiB, 1024 * KiB}, {40 * GiB, 2048 * KiB},
      {128 * GiB, 2048 * KiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unpacked);
    ChunkSizes sizes = default_block_sizes(c.unpacked);
    EXPECT_EQ(sizes.avg, c.avg);
    EXPECT_EQ(sizes.min, c.avg / 4);
    EXPECT_EQ(sizes.max, MAX_BLOCK);
    EXPECT_EQ(check_chunk_sizes(sizes), "");
  }
}

}  // namespace
}  // namespace vesk::publish
