#pragma once
// Unpacking a verified ZIP archive under the rules for a Windows package.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "core/records.hpp"

namespace vesk {

namespace extract_text {
inline const LocalizedText incorrect_size{"Incorrect ZIP size", "Неверная длина ZIP"};
inline const LocalizedText invalid_path{"Invalid path in ZIP", "Недопустимый путь ZIP"};
inline const LocalizedText unexpected_link{"Unexpected link in Windows ZIP", "Ссылка в Windows ZIP"};
inline const LocalizedText failed{"Extraction failed", "Ошибка распаковки"};
}  // namespace extract_text

// The separators of a name read as a Windows path: `/` and `\`.
inline bool is_separator(char c) { return c == '/' || c == '\\'; }

// The name read as a Windows path (`/` and `\` both separate) has only ordinary components:
// no drive or UNC prefix, no root, no leading "." and no ".." anywhere. Empty components and
// "." after the first are skipped. A pure string rule, the same on every host.
bool is_plain_windows_path(std::string_view name);

// No `\` or `:` anywhere (and no NUL, which the host would cut the name at).
bool has_only_allowed_characters(std::string_view name);

// The external attributes carry a Unix mode in their upper 16 bits that marks a link.
bool is_unix_link(std::uint32_t external_attributes);

// Unpacks archive into the existing folder destination. Before anything is written, the
// declared sizes must add up to expected_size with no data descriptor, no folder that declares
// bytes and no file named twice as Windows compares names. With progress, one
// "extract" update follows each file. On success every file written is flushed; the folders
// are the caller's to flush. On failure, what was written stays; the caller removes it.
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       std::uint64_t expected_size,
                       const std::optional<ProgressTarget>& progress = std::nullopt);

}  // namespace vesk
