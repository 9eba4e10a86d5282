#include "install/extract.hpp"

#include <array>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>

#include "core/paths.hpp"
#include "download/manifest.hpp"
#include "install/zip_reader.hpp"
#include "platform/files.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t WRITEBACK_STEP = 8 << 20;

bool is_folder_name(std::string_view name) { return !name.empty() && is_separator(name.back()); }

// Adds the entry's execute bits where the file is readable by the same class, so that the
// game and launcher executables can run; the rest of the mode is not applied.
Status apply_execute_bits(const fs::path& path, std::uint32_t mode) {
  constexpr auto exec = static_cast<unsigned>(fs::perms::owner_exec | fs::perms::group_exec |
                                              fs::perms::others_exec);
  if ((mode & exec) == 0) return {};
  std::error_code ec;
  auto current = static_cast<unsigned>(fs::status(path, ec).permissions());
  if (ec) return fail(LauncherError::os(ec));
  unsigned add = mode & exec & (current >> 2);
  if (add == 0) return {};
  fs::permissions(path, static_cast<fs::perms>(add), fs::perm_options::add, ec);
  if (ec) return fail(LauncherError::os(ec));
  return {};
}

// The name under which Windows stores a file: components as the path reading keeps them,
// trailing dots and spaces dropped, letters compared without case (ASCII only: wider case
// folding is the volume's own table).
std::string windows_file_key(std::string_view name) {
  std::string key;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
      if (!key.empty()) key.push_back('/');
      for (char c : part) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    start = end + 1;
  }
  return key;
}

}  // namespace

bool is_plain_windows_path(std::string_view name) {
  // A leading separator is a root, or the start of a UNC, device or verbatim prefix.
  if (!name.empty() && is_separator(name.front())) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.size() >= 2 && letter(name[0]) && name[1] == ':') return false;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string_view component = name.substr(start, end - start);
    if (component == "..") return false;
    if (component == "." && first) return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

bool has_only_allowed_characters(std::string_view name) {
  return name.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

bool is_unix_link(std::uint32_t external_attributes) {
  constexpr std::uint32_t LINK = 0120000;
  std::uint32_t mode = external_attributes >> 16;
  return mode != 0 && (mode & LINK) == LINK;
}

Status extract_archive(const fs::path& archive, const fs::path& destination,
                       std::uint64_t expected_size, const std::optional<ProgressTarget>& progress) {
  auto zip = ZipArchive::open_file(archive);
  if (!zip) return fail(zip.error());

  // Only the central directory is looked at here, so a wrong archive writes nothing.
  // A folder that declares bytes, or a file named twice (the later would replace the earlier),
  // makes the declared total count bytes that never reach the disk.
  std::uint64_t declared = 0;
  std::unordered_set<std::string> files;
  for (const ZipEntry& entry : zip->entries()) {
    if (entry.uses_data_descriptor()) return fail(extract_text::incorrect_size);
    if (is_folder_name(entry.name)) {
      if (entry.uncompressed_size != 0) return fail(extract_text::incorrect_size);
    } else if (!files.insert(windows_file_key(entry.name)).second) {
      return fail(extract_text::invalid_path);
    }
    if (entry.uncompressed_size > std::numeric_limits<std::uint64_t>::max() - declared)
      return fail(extract_text::incorrect_size);
    declared += entry.uncompressed_size;
  }
  if (declared != expected_size) return fail(extract_text::incorrect_size);

  const std::uint64_t total =
      progress && progress->release ? progress->release->unpacked : expected_size;
  std::uint64_t done = 0;
  std::array<std::uint8_t, ZIP_BUFFER_SIZE> buffer;
  // Each file goes to the disk while the next ones are unpacked, on threads of its own.
  platform::FlushPool flushes;

  for (std::size_t i = 0; i < zip->entries().size(); ++i) {
    auto reader = zip->open_entry(i);
    if (!reader) return fail(reader.error());
    const ZipEntry& entry = reader->entry();
    const std::string& name = entry.name;

    if (!is_plain_windows_path(name)) return fail(extract_text::invalid_path);
    if (!has_only_allowed_characters(name)) return fail(extract_text::invalid_path);
    if (is_unix_link(entry.external_attributes)) return fail(extract_text::unexpected_link);

    const fs::path out = destination / path_from_utf8(name);
    std::error_code ec;
    if (is_folder_name(name)) {
      fs::create_directories(out, ec);
      if (ec) return fail(LauncherError::os(ec));
      continue;
    }

    fs::create_directories(out.parent_path(), ec);
    if (ec) return fail(LauncherError::os(ec));
    // The launcher package is unpacked beside itself; an entry of the same name must not
    // truncate the archive that is being read.
    if (fs::exists(out, ec) && fs::equivalent(out, archive, ec))
      return fail(extract_text::failed);

    auto file = platform::open_file(out, platform::OpenMode::write_truncate);
    if (!file) return fail(file.error());
    std::uint64_t copied = 0;
    for (;;) {
      auto got = reader->read(buffer);
      if (!got) {
        if (reader->exceeded_declared_size()) return fail(extract_text::failed);
        return fail(got.error());
      }
      if (*got == 0) break;
      if (auto written = file->write_all(std::span(buffer.data(), *got)); !written) return written;
      copied += *got;
      // A large file goes to the disk while it is being written, not all at its flush; a whole
      // step behind, so that the write-back never holds the pages being written.
      std::uint64_t step = copied / WRITEBACK_STEP;
      if (step >= 2 && step != (copied - *got) / WRITEBACK_STEP)
        flushes.start_writeback(*file, (step - 2) * WRITEBACK_STEP, WRITEBACK_STEP);
    }
    if (copied != entry.uncompressed_size) return fail(extract_text::failed);
    if (auto mode = entry.unix_mode())
      if (auto applied = apply_execute_bits(out, *mode); !applied) return applied;

    done += entry.uncompressed_size;
    if (progress) send_progress(progress->channel, {"extract", done, total, 0});
    flushes.flush(std::move(*file));
  }
  return flushes.wait();
}

}  // namespace vesk
