// The ZIP reader: any bytes are refused or read within their declared sizes, and the name
// lookup finds the first entry of a name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "install/zip_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto zip = vesk::ZipArchive::open_memory(std::span<const std::uint8_t>(data, size));
  if (!zip) return 0;
  const auto& entries = zip->entries();
  std::array<std::uint8_t, 4096> buffer;
  for (std::size_t i = 0; i < entries.size() && i < 64; ++i) {
    auto found = zip->find(entries[i].name);
    FUZZ_CHECK(found && *found <= i && entries[*found].name == entries[i].name);

    auto reader = zip->open_entry(i);
    if (!reader) continue;
    // Deflate can expand a lot; a bounded amount per entry keeps runs fast.
    std::uint64_t total = 0;
    while (total < (1u << 22)) {
      auto got = reader->read(buffer);
      if (!got) {
        FUZZ_CHECK(reader->bytes_read() <= entries[i].uncompressed_size);
        break;
      }
      FUZZ_CHECK(*got <= buffer.size());
      FUZZ_CHECK(reader->bytes_read() <= reader->entry().uncompressed_size);
      if (*got == 0) break;
      total += *got;
    }
  }
  FUZZ_CHECK(!zip->open_entry(entries.size()));
  return 0;
}
