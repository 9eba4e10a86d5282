#pragma once
// Hexadecimal text, with the plain error texts that the page shows in the generic form.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace vesk {

// Either letter case. Errors (bare): "Odd number of digits",
// "Invalid character 'x' at position N".
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);
// Lower-case digits.
std::string encode_hex(std::span<const std::uint8_t> bytes);

}  // namespace vesk
