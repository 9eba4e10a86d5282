// Extraction into a temporary folder: nothing is written outside the destination, the
// archive is never changed, no link is made, and a success leaves exactly the declared bytes.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <system_error>

#include "fuzz_check.hpp"
#include "install/extract.hpp"
#include "install/zip_reader.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& work_folder() {
  static const fs::path folder = [] {
    // Memory-backed where there is one: the target writes and deletes files at every run.
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path made = base / ("vesk-fuzz-extract-" + std::to_string(std::random_device{}()));
    if (!fs::create_directory(made, ec)) std::abort();
    std::atexit([] { std::error_code ignored; fs::remove_all(work_folder(), ignored); });
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& work = work_folder();
  const fs::path archive = work / "in.zip";
  const fs::path destination = work / "out";
  std::error_code ec;
  fs::remove_all(destination, ec);
  FUZZ_CHECK(fs::create_directory(destination, ec));
  std::string_view input = vesk::fuzz::as_text(data, size);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    FUZZ_CHECK(out.good());
  }

  // The size the archive promises, so that the fuzzer gets past the size check.
  std::uint64_t expected = 0;
  auto zip = vesk::ZipArchive::open_memory(std::span<const std::uint8_t>(data, size));
  if (zip)
    for (const auto& entry : zip->entries()) expected += entry.uncompressed_size;

  auto done = vesk::extract_archive(archive, destination, expected);

  for (const auto& entry : fs::directory_iterator(work)) {
    auto name = entry.path().filename();
    FUZZ_CHECK(name == "in.zip" || name == "out");
  }
  auto kept = vesk::platform::read_file(archive);
  FUZZ_CHECK(kept && *kept == input);

  std::uint64_t on_disk = 0;
  for (auto it = fs::recursive_directory_iterator(destination); it != fs::end(it); ++it) {
    auto status = it->symlink_status();
    FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status));
    if (fs::is_regular_file(status)) on_disk += it->file_size();
  }
  if (done) {
    FUZZ_CHECK(zip.has_value());
    // Every declared byte is on disk, once.
    FUZZ_CHECK(on_disk == expected);
  }
  return 0;
}
