#include <string>
#include <system_error>
#include <utility>

#include "platform/errors.hpp"
#include "platform/files.hpp"

namespace vesk::platform {

ScopedPath::ScopedPath(ScopedPath&& other) noexcept
    : path_(std::move(other.path_)), kept_(other.kept_) {
  other.path_.clear();
}

ScopedPath& ScopedPath::operator=(ScopedPath&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    kept_ = other.kept_;
    other.path_.clear();
  }
  return *this;
}

ScopedPath::~ScopedPath() { remove(); }

void ScopedPath::remove() {
  if (kept_ || path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  path_.clear();
}

Result<UniqueEntry> create_unique(const fs::path& folder, std::string_view prefix,
                                  std::string_view suffix, UniqueKind kind) {
  // Six letters of 62 leave a clash to a folder of millions of leftovers; the bound only
  // ends a loop that a broken random source would never leave.
  constexpr int ATTEMPTS = 100;
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = folder / (std::string(prefix) + random_name(6) + std::string(suffix));
    UniqueEntry entry;
    Status made;
    if (kind == UniqueKind::file) {
      auto opened = open_file(candidate, OpenMode::create_exclusive);
      if (opened) entry.file = std::move(*opened);
      else made = fail(opened.error());
    } else {
      made = create_folder(candidate);
    }
    if (made) {
      entry.path = ScopedPath(std::move(candidate));
      return entry;
    }
    if (!is_already_exists(made.error()) || attempt + 1 >= ATTEMPTS) return fail(made.error());
  }
}

}  // namespace vesk::platform
