/*
 * Writes the new content under a temporary name and renames it over the target, so a failure
 * before the rename leaves the old content whole. Until keep is called, each early return deletes
 * the temporary file through ScopedPath.
 */
#include <system_error>

#include "platform/files.hpp"
#include "core/bytes.hpp"

namespace vesk::platform {

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
  // Made in the target's own folder because a rename cannot cross file systems.
  auto created = create_unique(target.parent_path(), TEMPORARY_PREFIX, "", UniqueKind::file);
  if (!created) return fail(created.error());
  ScopedPath& temporary = created->path;
  File& file = created->file;
  if (auto mark = set_temporary_mark(temporary.path(), true); !mark)
    return fail(mark.error());
  auto data = bytes_of(bytes);
  if (auto written = file.write_all(data); !written) return fail(written.error());
  if (auto flushed = file.flush(); !flushed) return fail(flushed.error());
  file.close();

  if (auto mark = set_temporary_mark(temporary.path(), false); !mark)
    return fail(mark.error());
  if (auto moved = replace_file(temporary.path(), target); !moved) {
    // The rename itself may have happened before the folder flush failed.
    std::error_code ec;
    // A vanished temporary name means the target already has the new content.
    if (!fs::exists(temporary.path(), ec)) temporary.keep();
    else (void)set_temporary_mark(temporary.path(), true);
    return fail(moved.error());
  }
  temporary.keep();
  return {};
}

}  // namespace vesk::platform
