#include <cerrno>
#include <system_error>

#include "platform/files.hpp"

namespace vesk::platform {

namespace {
// Deletes the temporary file unless it was moved onto the target.
struct TemporaryFile {
  fs::path path;
  bool keep = false;
  ~TemporaryFile() {
    if (!keep && !path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};
}  // namespace

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
  fs::path folder = target.parent_path();
  TemporaryFile temporary;
  File file;
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = folder / (".tmp" + random_name(6));
    auto opened = open_file(candidate, OpenMode::create_exclusive);
    if (opened) {
      temporary.path = candidate;
      file = std::move(*opened);
      break;
    }
    if (opened.error().os_code() != EEXIST || attempt >= 100) return fail(opened.error());
  }
  if (auto mark = set_temporary_mark(temporary.path, true); !mark)
    return fail(mark.error());
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto written = file.write_all(data); !written) return fail(written.error());
  if (auto flushed = file.flush(); !flushed) return fail(flushed.error());
  file.close();

  if (auto mark = set_temporary_mark(temporary.path, false); !mark)
    return fail(mark.error());
  if (auto moved = replace_file(temporary.path, target); !moved) {
    // The rename itself may have happened before the folder flush failed.
    std::error_code ec;
    if (!fs::exists(temporary.path, ec)) temporary.keep = true;
    else (void)set_temporary_mark(temporary.path, true);
    return fail(moved.error());
  }
  temporary.keep = true;
  return {};
}

}  // namespace vesk::platform
