// libFuzzer target for the ZIP reader: any bytes must be refused or read within its limits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "install/zip_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto zip = vesk::ZipArchive::open_memory(std::span<const std::uint8_t>(data, size));
  if (!zip) return 0;
  (void)zip->find("OrvelVeskLauncher.exe");
  std::array<std::uint8_t, 4096> buffer;
  for (std::size_t i = 0; i < zip->entries().size() && i < 64; ++i) {
    auto reader = zip->open_entry(i);
    if (!reader) continue;
    // Deflate can expand a lot; a bounded amount per entry keeps runs fast.
    std::uint64_t total = 0;
    while (total < (1u << 22)) {
      auto got = reader->read(buffer);
      if (!got || *got == 0) break;
      if (reader->bytes_read() > reader->entry().uncompressed_size) __builtin_trap();
      total += *got;
    }
  }
  return 0;
}
