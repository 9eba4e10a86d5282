#pragma once
// Outputs are written beside their final name and moved there in one step.

#include <filesystem>

#include "platform/files.hpp"

namespace vesk::publish {

// A new file ".<name>.<random>.tmp" beside target; removed unless kept.
inline Result<platform::UniqueEntry> create_part_file(const std::filesystem::path& target) {
  return platform::create_unique(target.parent_path(), "." + target.filename().string() + ".",
                                 ".tmp", platform::UniqueKind::file);
}

}  // namespace vesk::publish
