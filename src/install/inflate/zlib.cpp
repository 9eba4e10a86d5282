/*
 * Does the same work with zlib, whose stream state lives on the heap between the constructor's
 * inflateInit2 and the destructor's inflateEnd.
 */
#include "install/inflate.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace vesk {

// zlib's internal state points back to its z_stream, so the stream must stay at one address.
struct RawInflater::Impl {
  z_stream stream{};
  bool ready = false;
};

RawInflater::RawInflater() : impl_(std::make_unique<Impl>()) {
  // Negative window bits select raw Deflate, with no zlib header or checksum expected.
  impl_->ready = inflateInit2(&impl_->stream, -MAX_WBITS) == Z_OK;
}

RawInflater::~RawInflater() {
  if (impl_->ready) inflateEnd(&impl_->stream);
}

bool RawInflater::ready() const { return impl_->ready; }

RawInflater::Step RawInflater::run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  z_stream& z = impl_->stream;
  constexpr std::size_t most = std::numeric_limits<uInt>::max();
  z.next_in = in.data();
  z.avail_in = static_cast<uInt>(std::min(in.size(), most));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(std::min(out.size(), most));
  const uInt in_before = z.avail_in, out_before = z.avail_out;
  const int status = ::inflate(&z, Z_NO_FLUSH);
  Step step{in_before - z.avail_in, out_before - z.avail_out, State::more};
  // Z_BUF_ERROR only means no progress was possible with these buffers, so it stays more, with
  // consumed and produced both 0.
  if (status == Z_STREAM_END) step.state = State::end;
  else if (status == Z_MEM_ERROR) step.state = State::no_memory;
  else if (status != Z_OK && status != Z_BUF_ERROR) step.state = State::damaged;
  return step;
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // crc32_z takes a size_t length, so no clipping is needed here.
  return static_cast<std::uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

std::string_view inflate_library() { return "zlib"; }

}  // namespace vesk
