/*
 * Converts between the system's own path form and UTF-8. Both outward functions go through
 * converted, which returns the text and says through a flag whether anything had to be replaced:
 * utf8_of drops the flag, exact_utf8_of turns it into an empty result.
 */
#include "core/paths.hpp"

#include <type_traits>

#include "core/json_text.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 by hand: the library's own conversion throws on an unpaired surrogate, which a
// file name on a wide-character system may hold.
template <class Wide>
std::string from_utf16(const Wide& units, bool& exact) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = static_cast<char16_t>(units[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
      char32_t low = static_cast<char16_t>(units[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a low surrogate alone and by a high one with no low after it; the following unit
    // is then read on its own.
    if (c >= 0xD800 && c <= 0xDFFF) {
      exact = false;
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string converted(const fs::path& path, bool& exact) {
  // Both callers pass an uninitialised flag, so it must be set before any return.
  exact = true;
  if constexpr (std::is_same_v<fs::path::value_type, char>) {
    // The bytes are the name; they are meant as UTF-8 but nothing guarantees it.
    std::u8string bytes = path.u8string();
    std::string text(bytes.begin(), bytes.end());
    if (is_valid_utf8(text)) return text;
    exact = false;
    return lossy_utf8(text);
  } else {
    return from_utf16(path.native(), exact);
  }
}

}  // namespace

std::string utf8_of(const fs::path& path) {
  bool exact;
  return converted(path, exact);
}

std::optional<std::string> exact_utf8_of(const fs::path& path) {
  bool exact;
  std::string text = converted(path, exact);
  if (!exact) return std::nullopt;
  return text;
}

fs::path path_from_utf8(std::string_view text) {
  // The char8_t string makes the path read the text as UTF-8; plain char would be taken in the
  // system's narrow encoding.
  return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace vesk
