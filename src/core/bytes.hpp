#pragma once
// Text handed to code that reads and writes bytes.

#include <cstdint>
#include <span>
#include <string_view>

namespace vesk {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vesk
