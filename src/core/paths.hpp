#pragma once
// Where a path meets text. Text in the launcher is UTF-8 on every system; paths are the
// system's own. These are the only ways between the two.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The path as UTF-8 text for people to read: a part with no UTF-8 form (bytes that are not
// UTF-8, unpaired UTF-16 surrogates) becomes U+FFFD.
std::string utf8_of(const std::filesystem::path& path);

// The path as UTF-8 text that names it exactly, or nothing when it has no UTF-8 form.
std::optional<std::string> exact_utf8_of(const std::filesystem::path& path);

// The path that UTF-8 text names.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace vesk
