// Hex text: decoding and encoding are inverse up to letter case, and every refusal is of text
// that is not hex.

#include <cstdint>
#include <span>
#include <string>

#include "core/hex.hpp"
#include "fuzz_check.hpp"

using namespace vesk;

namespace {
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  bool all_hex = size % 2 == 0;
  for (char c : text) all_hex = all_hex && is_hex_digit(c);

  auto decoded = decode_hex(text);
  FUZZ_CHECK(decoded.has_value() == all_hex);
  if (decoded) {
    FUZZ_CHECK(decoded->size() * 2 == size);
    std::string expected;
    for (char c : text) expected.push_back(lower(c));
    FUZZ_CHECK(encode_hex(*decoded) == expected);
  }

  std::string encoded = encode_hex(std::span<const std::uint8_t>(data, size));
  auto back = decode_hex(encoded);
  FUZZ_CHECK(back && back->size() == size && std::equal(back->begin(), back->end(), data));
  return 0;
}
