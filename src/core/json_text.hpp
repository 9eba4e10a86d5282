#pragma once
// Exact JSON text writing shared by every record the launcher writes.

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// Appends s as a JSON string: `"` and `\` escaped, \b \t \n \f \r, other characters below
// U+0020 as \u00xx (lower-case hex), everything else as its bytes unchanged.
void append_json_string(std::string& out, std::string_view s);
std::string json_string(std::string_view s);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace vesk
