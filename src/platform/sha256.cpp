#include "platform/sha256.hpp"

namespace vesk::platform {

std::string Sha256::finish_hex() {
  // Written here rather than through the core's hex helper: the platform layer sits below it.
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : finish()) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

}  // namespace vesk::platform
