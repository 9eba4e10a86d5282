/*
 * Gives a test a uniquely named folder that is deleted with its contents, and reads and writes
 * whole files as raw bytes.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/files.hpp"

namespace vesk::test {

TempDir::TempDir() {
  auto made = platform::create_unique(std::filesystem::temp_directory_path(), "vesk-test-", "",
                                      platform::UniqueKind::folder);
  if (!made) throw std::runtime_error("no temporary folder: " + made.error().message());
  made->path.keep();
  path_ = made->path.path();
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode stops Windows from turning "\n" into "\r\n", so hashes and sizes match the text
  // given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vesk::test
