/*
 * Decompresses raw Deflate and computes CRC-32 through ISA-L, with the decoder state kept between
 * run calls so a stream can arrive in pieces.
 */
#include "install/inflate.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>
#include <new>

namespace vesk {

struct RawInflater::Impl {
  inflate_state state;
};

RawInflater::RawInflater() : impl_(new (std::nothrow) Impl) {
  if (impl_) {
    isal_inflate_init(&impl_->state);
    impl_->state.crc_flag = ISAL_DEFLATE;  // raw Deflate: the ZIP reader checks the CRC itself
  }
}

RawInflater::~RawInflater() = default;

// False when the nothrow allocation failed; run dereferences impl_ without a check, so ask here
// first.
bool RawInflater::ready() const { return impl_ != nullptr; }

RawInflater::Step RawInflater::run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  inflate_state& s = impl_->state;
  // The library counts in 32 bits, so a longer span is offered in part: of 5,000,000,000 input
  // bytes, 4,294,967,295 at most are consumed, and the caller passes the rest again.
  constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
  // The library takes a non-const pointer but never writes through it.
  s.next_in = const_cast<std::uint8_t*>(in.data());
  s.avail_in = static_cast<std::uint32_t>(std::min(in.size(), most));
  s.next_out = out.data();
  s.avail_out = static_cast<std::uint32_t>(std::min(out.size(), most));
  const std::uint32_t in_before = s.avail_in, out_before = s.avail_out;
  const int status = isal_inflate(&s);
  Step step{in_before - s.avail_in, out_before - s.avail_out, State::more};
  // Only negative codes are errors; positive ones such as exhausted input leave the state at more.
  if (status < 0) step.state = State::damaged;
  else if (s.block_state == ISAL_BLOCK_FINISH) step.state = State::end;
  return step;
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

std::string_view inflate_library() { return "ISA-L"; }

}  // namespace vesk
