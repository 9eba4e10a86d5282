/*
 * Checks RawInflater and crc32_update against zlib. Data is compressed by deflate_raw, then
 * inflate_all drives RawInflater in a loop with chosen input and output sizes and returns the
 * joined output with the last state seen. Whole streams must finish in state end with the original
 * bytes, whatever the buffer sizes, while a damaged or cut stream must finish in another state.
 */
#include "install/inflate.hpp"

#include <gtest/gtest.h>

#define ZLIB_CONST
#include <zlib.h>

#include <string>
#include <vector>

#include "support/network_fixture.hpp"

namespace vesk {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string deflate_raw(const std::string& data) {
  z_stream z{};
  // Negative window bits make zlib write bare Deflate, without the zlib header and trailer that a
  // raw inflater would take for block data.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound allows for the worst case, so a single deflate call with Z_FINISH can reach
  // Z_STREAM_END. The unused tail is cut off below.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<const Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct Result {
  std::string out;
  RawInflater::State last = RawInflater::State::more;
};

// Feeds the stream in pieces of in_step bytes into an output window of out_step bytes.
Result inflate_all(const std::string& packed, std::size_t in_step, std::size_t out_step) {
  RawInflater raw;
  EXPECT_TRUE(raw.ready());
  Result r;
  std::vector<std::uint8_t> window(out_step);
  std::size_t at = 0;
  // Three calls in a row that neither consume nor produce end the loop. A truncated stream leaves
  // this way, with its last state still more.
  for (int stalls = 0; stalls < 3;) {
    // Once the input is used up n is 0, yet the calls go on, since output may still be waiting for
    // room in the window.
    std::size_t n = std::min(in_step, packed.size() - at);
    auto step = raw.run(bytes_of(packed).subspan(at, n), window);
    // Advances by what was consumed, not by n, so that unread bytes are offered again.
    at += step.consumed;
    r.out.append(reinterpret_cast<const char*>(window.data()), step.produced);
    r.last = step.state;
    if (step.state != RawInflater::State::more) break;
    stalls = step.consumed == 0 && step.produced == 0 ? stalls + 1 : 0;
  }
  return r;
}

TEST(RawInflate, AgreesWithZlibThroughAnyBufferSizes) {
  std::string text;
  // The numbers repeat after 977 lines, or 12591 bytes. That is inside Deflate's 32 KiB window, so
  // matches can reach far back across many small output windows.
  for (int i = 0; text.size() < 600000; ++i) text += "row " + std::to_string(i % 977) + " text\n";
  const std::string cases[] = {text, test::test_bytes(300000, 5), std::string(), "x"};
  for (const std::string& data : cases) {
    const std::string packed = deflate_raw(data);
    for (auto [in_step, out_step] : {std::pair{8192u, 8192u}, {1u, 1u}, {7u, 8192u},
                                     {1u << 20, 3u}, {8192u, 1u << 20}}) {
      SCOPED_TRACE(std::to_string(data.size()) + " in " + std::to_string(in_step) + " out " +
                   std::to_string(out_step) + " " + std::string(inflate_library()));
      Result r = inflate_all(packed, in_step, out_step);
      EXPECT_EQ(r.last, RawInflater::State::end);
      EXPECT_EQ(r.out, data);
    }
  }
}

TEST(RawInflate, DamagedAndTruncatedStreamsNeverEnd) {
  const std::string data = test::test_bytes(50000, 6) + std::string(50000, 'z');
  const std::string packed = deflate_raw(data);
  // Block type 3 does not exist.
  EXPECT_EQ(inflate_all("\x07\x00\x00\x00", 8192, 8192).last, RawInflater::State::damaged);
  Result cut = inflate_all(packed.substr(0, packed.size() / 2), 8192, 8192);
  EXPECT_EQ(cut.last, RawInflater::State::more);
  EXPECT_LT(cut.out.size(), data.size());
}

TEST(RawInflate, Crc32IsZipsCrc32) {
  const std::string data = test::test_bytes(100000, 7);
  const auto expected = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  EXPECT_EQ(crc32_update(0, bytes_of(data)), expected);
  std::uint32_t pieces = 0;
  // 100000 bytes make 100 pieces of 999 and a last one of 100, each continuing from the CRC before
  // it.
  for (std::size_t at = 0; at < data.size(); at += 999)
    pieces = crc32_update(pieces, bytes_of(data).subspan(at, std::min<std::size_t>(999, data.size() - at)));
  EXPECT_EQ(pieces, expected);
  EXPECT_EQ(crc32_update(0, {}), 0u);
  // The published check value of CRC-32, which does not depend on the zlib call above.
  EXPECT_EQ(crc32_update(0, bytes_of("123456789")), 0xCBF43926u);
}

}  // namespace
}  // namespace vesk
