// The launcher package inspection: what it accepts is one entry, the launcher executable by
// its exact name, whole, announcing the build and carrying the key.

#include <cstdint>
#include <string>

#include "core/hex.hpp"
#include "core/settings.hpp"
#include "fuzz_check.hpp"
#include "install/zip_reader.hpp"
#include "launcher/update.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key_hex = encode_hex(fuzz::fuzz_key().public_key);
  std::string_view package = fuzz::as_text(data, size);
  auto executable = inspect_launcher_package(package, fuzz::FUZZ_LAUNCHER_VERSION, key_hex);
  if (!executable) return 0;

  auto zip = ZipArchive::open_memory(package);
  FUZZ_CHECK(zip && zip->entries().size() == 1);
  const ZipEntry& entry = zip->entries()[0];
  FUZZ_CHECK(entry.name == settings::LAUNCHER_EXECUTABLE);
  FUZZ_CHECK(executable->size() == entry.uncompressed_size);
  FUZZ_CHECK(executable->size() <= LAUNCHER_SIZE_LIMIT);
  FUZZ_CHECK(executable->find("Launcher " + std::to_string(fuzz::FUZZ_LAUNCHER_VERSION)) !=
             std::string::npos);
  FUZZ_CHECK(executable->find(key_hex) != std::string::npos);
  auto again = zip->read_entry(0, LAUNCHER_SIZE_LIMIT);
  FUZZ_CHECK(again && *again == *executable);
  return 0;
}
