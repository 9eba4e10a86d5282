#pragma once
// The tool's files: errors that name them, and outputs written beside their final name and
// moved there in one step.

#include <filesystem>
#include <string_view>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "platform/files.hpp"

namespace vesk::publish {

// "<path>: <what>", the path as the user gave it.
inline LauncherError error_at(const std::filesystem::path& path, std::string_view what) {
  return LauncherError::bare(utf8_of(path) + ": " + std::string(what));
}

// A new file ".<name>.<random>.tmp" beside target; removed unless kept.
inline Result<platform::UniqueEntry> create_part_file(const std::filesystem::path& target) {
  return platform::create_unique(target.parent_path(), "." + utf8_of(target.filename()) + ".",
                                 ".tmp", platform::UniqueKind::file);
}

}  // namespace vesk::publish
