/*
 * Holds the parts of File that need no system call of their own, built on close, read_at and read.
 */
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace vesk::platform {

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the handle it is meant to keep.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, CLOSED);
  }
  return *this;
}

File::~File() { close(); }

Status File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  auto got = read_at(offset, buffer);
  if (!got) return fail(got.error());
  // read_at falls short only at the end of the file, so the range reaches past it.
  if (*got != buffer.size()) return fail(LauncherError::bare("failed to fill whole buffer"));
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  auto file = open_file(path, OpenMode::read);
  if (!file) return fail(file.error());
  std::string out;
  std::uint8_t buffer[65536];
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return out;
}

}  // namespace vesk::platform
