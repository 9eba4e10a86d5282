/*
 * Cuts byte strings into content-defined chunks and checks the properties that make them reusable
 * between releases: bounded sizes, cuts independent of how the data is fed, and edits that disturb
 * only nearby chunks. chunk_ends does a whole buffer at once, while Chunker takes pieces through
 * feed and needs a closing finish. Both give ascending end offsets from the start of the stream,
 * the last being its length.
 */
#include "install/chunker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/network_fixture.hpp"

namespace vesk {
namespace {

// Minimum, average and maximum, small enough that a few megabytes give hundreds of chunks.
constexpr ChunkSizes SMALL{4096, 16384, 65536};

// A view, not a copy: the string must outlive it and stay unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The chunks as (length, content) pairs: what stays the same when the content moves.
std::set<std::string> chunk_contents(const std::string& data, const ChunkSizes& sizes) {
  // Repeated chunks collapse into one, so this answers whether content is present, not how often.
  std::set<std::string> out;
  std::uint64_t at = 0;
  for (std::uint64_t end : chunk_ends(bytes_of(data), sizes)) {
    out.insert(data.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST(Chunker, SizesStayWithinTheLimitsAndAverageNearTheTarget) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"random", test::test_bytes(8 << 20, 1)},
      // No content to cut on: every chunk is cut at the maximum, the stream's last bytes too.
      {"zeros", std::string((1 << 20) + 1000, '\0')},
      {"text", [] {
         std::string t;
         for (int i = 0; t.size() < (4u << 20); ++i) t += "line " + std::to_string(i * 7919 % 100003) + " of a text\n";
         return t;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ends = chunk_ends(bytes_of(c.data), SMALL);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), c.data.size());
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      std::uint64_t length = ends[i] - at;
      EXPECT_LE(length, SMALL.max);
      // The last chunk ends where the data ends and may fall below the minimum.
      if (i + 1 < ends.size()) {
        EXPECT_GE(length, SMALL.min) << "chunk " << i;
      }
      at = ends[i];
    }
    if (std::string_view(c.name) == "zeros") {
      // 1'049'576 zero bytes give 16 chunks of 65'536 and a last one of 1'000, so 17.
      EXPECT_EQ(ends.size(), c.data.size() / SMALL.max + 1);
    } else {
      // Real content needn't hit the average exactly: a mean from about 9'830 to 26'214 bytes
      // passes for the target of 16'384.
      double mean = static_cast<double>(c.data.size()) / static_cast<double>(ends.size());
      EXPECT_GT(mean, SMALL.avg * 0.6);
      EXPECT_LT(mean, SMALL.avg * 1.6);
    }
  }
}

TEST(Chunker, CutsDoNotDependOnHowTheBytesArrive) {
  const std::string data = test::test_bytes(1 << 20, 2);
  const auto whole = chunk_ends(bytes_of(data), SMALL);
  // Pieces shorter than the 64-byte hash window, and one longer than the largest chunk, so state
  // must carry over between calls and one call may yield several cuts.
  for (std::size_t piece : {1u, 7u, 63u, 4096u, 100000u}) {
    SCOPED_TRACE(piece);
    Chunker chunker(SMALL);
    std::vector<std::uint64_t> cuts;
    for (std::size_t at = 0; at < data.size(); at += piece)
      chunker.feed(bytes_of(data).subspan(at, std::min(piece, data.size() - at)), cuts);
    // feed can't know that the data is over, so the last end comes from here.
    chunker.finish(cuts);
    EXPECT_EQ(cuts, whole);
  }
  EXPECT_EQ(chunk_ends(bytes_of(data), SMALL), whole);
}

TEST(Chunker, AnEditChangesOnlyTheChunksAroundIt) {
  const std::string data = test::test_bytes(2 << 20, 3);
  const auto before = chunk_contents(data, SMALL);
  const auto old_ends = chunk_ends(bytes_of(data), SMALL);
  struct Case {
    const char* name;
    std::size_t at;
    std::size_t removed;
    std::string inserted;
  };
  const std::size_t middle = data.size() / 2;
  const Case cases[] = {
      {"1000 bytes inserted", middle, 0, test::test_bytes(1000, 4)},
      {"100000 bytes inserted", middle, 0, test::test_bytes(100000, 5)},
      {"1000 bytes removed", middle, 1000, ""},
      {"16 bytes changed", middle, 16, std::string(16, 'x')},
      {"inserted at the start", 0, 0, test::test_bytes(777, 6)},
      {"appended", data.size(), 0, test::test_bytes(5000, 7)},
  };
  // A cut depends on the 64 bytes of each hash within half the average on either side.
  const std::uint64_t reach = SMALL.avg / 2 + 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string edited = data.substr(0, c.at) + c.inserted + data.substr(c.at + c.removed);
    const auto after = chunk_contents(edited, SMALL);
    std::uint64_t changed = 0;
    for (const std::string& chunk : after)
      if (!before.contains(chunk)) changed += chunk.size();
    // The edit itself, its reach and the chunk on either side of that, never the rest of the file.
    EXPECT_LE(changed, c.inserted.size() + 2 * reach + 2 * SMALL.max) << after.size() << " chunks";
    EXPECT_GT(changed, 0u);

    // Every old cut out of the edit's reach is a cut again, moved by what the edit added.
    const auto new_ends = chunk_ends(bytes_of(edited), SMALL);
    // Signed, because a removal moves later cuts back: removing 1'000 bytes gives -1'000.
    const std::int64_t shift = static_cast<std::int64_t>(c.inserted.size()) -
                               static_cast<std::int64_t>(c.removed);
    for (std::uint64_t end : old_ends) {
      // Written as a sum because c.at - reach would wrap below zero for the edit at the start.
      // Cuts within reach of the edit are left unjudged, and so is the old end of data, which no
      // content chose.
      if (end + reach <= c.at) {
        EXPECT_TRUE(std::binary_search(new_ends.begin(), new_ends.end(), end)) << end;
      } else if (end >= c.at + c.removed + reach && end < data.size()) {
        EXPECT_TRUE(std::binary_search(new_ends.begin(), new_ends.end(), end + shift)) << end;
      }
    }
  }
}

// An empty text means usable. The minimum must be at least 64 and at most half the average, and
// the average below the maximum: with an average of 16'384, a minimum of 8'192 passes and 8'193
// doesn't. The average needn't be a power of two.
TEST(Chunker, RefusesSizesItCannotUse) {
  struct Case {
    ChunkSizes sizes;
    bool good;
  };
  const Case cases[] = {
      {{256 * 1024, 1024 * 1024, 4 * 1024 * 1024}, true},
      {{64, 128, 256}, true},
      {{63, 128, 256}, false},
      {{4096, 4096, 65536}, false},
      {{8192, 16384, 65536}, true},
      // A minimum above half the average would skip peaks.
      {{8193, 16384, 65536}, false},
      {{4096, 65536, 65536}, false},
      {{4096, 24576, 65536}, true},
      {{65536, 16384, 131072}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sizes.min) + " " + std::to_string(c.sizes.avg) + " " +
                 std::to_string(c.sizes.max));
    EXPECT_EQ(check_chunk_sizes(c.sizes).empty(), c.good) << check_chunk_sizes(c.sizes);
  }
}

}  // namespace
}  // namespace vesk
