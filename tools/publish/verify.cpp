/*
 * Checks a manifest and its archive as they lie on disk, and words releases and errors for the
 * command line. A manifest is read whole and passed to verify_release_manifest; the Release it
 * yields is what verify_archive_file compares the archive with. archive_ranges gives the update
 * preview its names and offsets. Failures come back as results, mostly with the path or block they
 * concern.
 */
#include "verify.hpp"

#include <limits>
#include <vector>

#include "files.hpp"
#include "install/zip_reader.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"

namespace vesk::publish {

namespace fs = std::filesystem;

Result<Signed> verify_manifest_file(const fs::path& path, const PublicKey& key,
                                    std::string_view platform) {
  auto file = platform::open_file(path, platform::OpenMode::read);
  if (!file) return fail(error_at(path, file.error().message()));
  auto length = file->size();
  if (!length) return fail(error_at(path, length.error().message()));
  // Tested before the text is allocated, so the file's length cannot dictate how much memory is
  // taken.
  if (*length > MANIFEST_LIMIT) return fail(manifest_text::too_large);
  std::string text(static_cast<std::size_t>(*length), '\0');
  auto bytes = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  if (auto read = file->read_exact_at(0, bytes); !read) return fail(error_at(path, read.error().message()));
  return verify_release_manifest(text, key, platform);
}

// Goes from cheap to costly: the length first, then one pass over the blocks that feeds both the
// block hashes and the whole hash, and the ZIP directory last.
Status verify_archive_file(const fs::path& path, const Release& release) {
  auto file = platform::open_file(path, platform::OpenMode::read);
  if (!file) return fail(error_at(path, file.error().message()));
  auto length = file->size();
  if (!length) return fail(error_at(path, length.error().message()));
  if (*length != release.size)
    return fail(LauncherError::bare("the archive has " + std::to_string(*length) +
                                    " bytes, the manifest says " + std::to_string(release.size)));

  platform::Sha256 whole;
  std::vector<std::uint8_t> block;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < release.chunks.size(); ++i) {
    const Chunk& chunk = release.chunks[i];
    block.resize(static_cast<std::size_t>(chunk.size));
    if (auto read = file->read_exact_at(offset, block); !read)
      return fail(error_at(path, read.error().message()));
    // Checking block by block lets the message name the damaged bytes, both ends included: a first
    // block of 100 bytes is reported as 0 to 99.
    if (platform::sha256_hex(block) != chunk.hash)
      return fail(LauncherError::bare("block " + std::to_string(i) + " (bytes " +
                                      std::to_string(offset) + " to " +
                                      std::to_string(offset + chunk.size - 1) +
                                      ") does not match its hash"));
    whole.update(block);
    offset += chunk.size;
  }
  if (whole.finish_hex() != release.hash)
    return fail(LauncherError::bare("the archive's SHA-256 does not match the manifest's hash"));
  // The ZIP reader opens the path itself, so this handle is given up first.
  file->close();

  auto zip = ZipArchive::open_file(path);
  if (!zip) return fail(error_at(path, zip.error().message()));
  std::uint64_t declared = 0;
  for (const ZipEntry& entry : zip->entries()) {
    if (entry.uses_data_descriptor())
      return fail(LauncherError::bare("entry " + entry.name + " uses a data descriptor"));
    // Compares with the room left, since an unsigned sum would wrap unnoticed. If declared is 10
    // below 2^64, the room is 9 and an entry of 10 bytes is refused.
    if (entry.uncompressed_size > std::numeric_limits<std::uint64_t>::max() - declared)
      return fail(LauncherError::bare("the entries' declared sizes overflow"));
    declared += entry.uncompressed_size;
  }
  if (declared != release.unpacked)
    return fail(LauncherError::bare("the entries declare " + std::to_string(declared) +
                                    " unpacked bytes, the manifest says " +
                                    std::to_string(release.unpacked)));
  return {};
}

Result<std::vector<NamedRange>> archive_ranges(const fs::path& path) {
  auto zip = ZipArchive::open_file(path);
  if (!zip) return fail(error_at(path, zip.error().message()));
  std::vector<NamedRange> ranges;
  for (const ZipEntry& entry : zip->entries()) {
    // An entry ends where the next header starts: headers at 0 and 300 with the directory at 900
    // give 0-300 and 300-900. The last end is set after the loop.
    if (!ranges.empty()) ranges.back().end = entry.local_header_offset;
    ranges.push_back({entry.name, entry.local_header_offset, 0});
  }
  const std::uint64_t directory = zip->directory_offset();
  if (!ranges.empty()) ranges.back().end = directory;
  ranges.push_back({"(directory)", directory, fs::file_size(path)});
  return ranges;
}

std::string describe_release(const Release& release) {
  return release.platform + " build " + std::to_string(release.version) + ", " +
         release.archive + ", " + std::to_string(release.size) + " bytes in " +
         std::to_string(release.chunks.size()) + " blocks, " + std::to_string(release.unpacked) +
         " bytes unpacked";
}

std::string describe_error(const LauncherError& error) {
  std::string text = error.message();
  // Follows the chain from the outermost error inwards, giving "outer: middle: inner".
  for (const LauncherError* cause = error.cause(); cause; cause = cause->cause())
    text += ": " + cause->message();
  return text;
}

}  // namespace vesk::publish
