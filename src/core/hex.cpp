/*
 * Converts between bytes and hexadecimal text. Decoding stops at the first fault and returns no
 * partial result, only an error naming the character and its zero-based position.
 */
#include "core/hex.hpp"

#include <cstdio>

namespace vesk {

namespace {
// Returns -1 for a character that is no hexadecimal digit.
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as a quoted character, escaped the way a debug print escapes it.
std::string quoted(unsigned char c) {
  std::string out = "'";
  switch (c) {
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\0': out += "\\0"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        out += buf;
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        // The byte read as a Latin-1 character, written in UTF-8.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        // For 0xE9 the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, so the message
        // remains valid UTF-8.
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
  }
  return out + "'";
}
}  // namespace

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // The even length also guarantees that text[i + 1] exists in the loop. Empty text passes and
  // gives an empty vector.
  if (text.size() % 2 != 0) return fail(LauncherError::bare("Odd number of digits"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    if (hi < 0)
      return fail(LauncherError::bare("Invalid character " + quoted(text[i]) + " at position " +
                                      std::to_string(i)));
    int lo = digit(text[i + 1]);
    if (lo < 0)
      return fail(LauncherError::bare("Invalid character " + quoted(text[i + 1]) +
                                      " at position " + std::to_string(i + 1)));
    // "4f" gives 4 << 4 | 15 = 79.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace vesk
