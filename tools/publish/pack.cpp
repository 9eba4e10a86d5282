#include "pack.hpp"

#include <algorithm>
#include <system_error>

#include "install/builds.hpp"
#include "install/extract.hpp"
#include "install/zip_reader.hpp"
#include "install/zip_writer.hpp"
#include "core/json_text.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "part_file.hpp"
#include "platform/sha256.hpp"

namespace vesk::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MANIFEST_FILE = "windows-x64.json";

LauncherError error_at(const fs::path& path, const std::string& what) {
  return LauncherError::bare(path.string() + ": " + what);
}

std::string stored_name(const GameEntry& entry) {
  return entry.folder ? entry.name + "/" : entry.name;
}

Status write_archive(const fs::path& path, const fs::path& input,
                     const std::vector<GameEntry>& entries, const GameOptions& options) {
  ZipWriterOptions zip_options;
  zip_options.level = options.level;
  auto writer = ZipWriter::create(path, zip_options);
  if (!writer) return fail(writer.error());
  for (const GameEntry& entry : entries) {
    ZipWriterEntry item = entry.folder
                              ? ZipWriterEntry::directory(entry.name, entry.mode)
                              : ZipWriterEntry::from_file(entry.name, input / entry.name, entry.mode);
    item.deflate = options.deflate;
    if (auto added = writer->add(item); !added)
      return fail(error_at(input / entry.name, added.error().message()));
  }
  return writer->finish();
}

// The records of the written archive, read back with the launcher's own ZIP reader, which
// also proves that the archive opens and declares what was packed.
Result<std::vector<Span>> archive_records(const fs::path& path,
                                          const std::vector<GameEntry>& entries,
                                          std::uint64_t length) {
  auto zip = ZipArchive::open_file(path);
  if (!zip) return fail(zip.error());
  const auto& read = zip->entries();
  if (read.size() != entries.size())
    return fail(LauncherError::bare("the written archive does not list every entry"));
  std::vector<Span> records;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i].name != stored_name(entries[i]) || read[i].uncompressed_size != entries[i].size ||
        read[i].uses_data_descriptor())
      return fail(LauncherError::bare("the written archive does not match entry " +
                                      entries[i].name));
    std::uint64_t start = read[i].local_header_offset;
    if ((records.empty() ? start != 0 : start <= records.back().offset) || start >= length)
      return fail(LauncherError::bare("the written archive's entries are out of order"));
    if (!records.empty()) records.back().length = start - records.back().offset;
    records.push_back({start, 0});
  }
  records.back().length = length - records.back().offset;
  return records;
}

}  // namespace

Result<std::vector<GameEntry>> scan_game_folder(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    return fail(error_at(root, ec ? LauncherError::os(ec).message() : "not a folder"));
  std::vector<GameEntry> entries;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::string name = path.lexically_relative(root).generic_string();
    auto status = it->symlink_status(ec);
    if (ec) return fail(error_at(path, LauncherError::os(ec).message()));
    if (!is_valid_utf8(name))
      return fail(error_at(path, "the name is not UTF-8, which the archive cannot carry"));
    if (!has_only_allowed_characters(name) || !is_plain_windows_path(name))
      return fail(error_at(path, "the launcher refuses a '\\' or ':' in a name"));
    GameEntry entry;
    entry.name = std::move(name);
    auto perms = static_cast<std::uint32_t>(status.permissions()) & 07777;
    if (fs::is_symlink(status))
      return fail(error_at(path, "a link; the launcher refuses links in a game archive"));
    if (fs::is_directory(status)) {
      entry.folder = true;
      entry.mode = 040000 | perms;
    } else if (fs::is_regular_file(status)) {
      entry.mode = 0100000 | perms;
      entry.size = it->file_size(ec);
      if (ec) return fail(error_at(path, LauncherError::os(ec).message()));
    } else {
      return fail(error_at(path, "neither a file nor a folder"));
    }
    entries.push_back(std::move(entry));
  }
  if (ec) return fail(error_at(root, LauncherError::os(ec).message()));
  std::sort(entries.begin(), entries.end(), [](const GameEntry& a, const GameEntry& b) {
    return stored_name(a) < stored_name(b);
  });
  return entries;
}

bool valid_archive_name(std::string_view name) {
  if (name.size() < 14 || !name.starts_with("OrvelVesk-") || !name.ends_with(".zip")) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
  });
}

std::vector<Span> plan_blocks(const std::vector<Span>& records, std::uint64_t max_block) {
  std::vector<Span> blocks;
  std::uint64_t start = 0, length = 0;
  auto close = [&] {
    blocks.push_back({start, length});
    start += length;
    length = 0;
  };
  for (const Span& record : records) {
    if (length > 0 && length + record.length > max_block) close();
    for (std::uint64_t left = record.length; left > 0;) {
      std::uint64_t take = std::min(max_block - length, left);
      length += take;
      left -= take;
      if (length == max_block) close();
    }
  }
  if (length > 0) close();
  return blocks;
}

Result<PublishedGame> publish_game(const GameOptions& options, const KeyPair& key) {
  if (!valid_archive_name(options.archive))
    return fail(LauncherError::bare(
        "the archive name must be OrvelVesk-<name>.zip of ASCII letters, digits, '-', '.', '_'"));
  if (options.max_block < 1 || options.max_block > MAX_BLOCK)
    return fail(LauncherError::bare("the block size must be 1 to 4194304 bytes"));

  std::error_code ec;
  // An output inside the game would be packed into the next release.
  auto resolved = [&ec](const fs::path& p) {
    fs::path out = fs::weakly_canonical(p, ec);
    return out.has_filename() ? out : out.parent_path();
  };
  fs::path input = resolved(options.input);
  fs::path output = ec ? fs::path() : resolved(options.output);
  if (ec) return fail(error_at(options.output, LauncherError::os(ec).message()));
  if (std::mismatch(input.begin(), input.end(), output.begin(), output.end()).first == input.end())
    return fail(error_at(options.output, "the output folder must not be inside the game folder"));

  auto entries = scan_game_folder(options.input);
  if (!entries) return fail(entries.error());
  // A release the launcher would refuse as incomplete is never published.
  if (auto command = game_command(options.input); !command)
    return fail(error_at(options.input, "not a complete game: " + command.error().message()));
  std::uint64_t unpacked = 0;
  for (const GameEntry& entry : *entries) unpacked += entry.size;
  if (unpacked == 0) return fail(error_at(options.input, "every file is empty"));

  fs::create_directories(options.output, ec);
  if (ec) return fail(error_at(options.output, LauncherError::os(ec).message()));
  const fs::path archive_path = options.output / options.archive;
  const fs::path manifest_path = options.output / MANIFEST_FILE;

  auto archive_part = create_part_file(archive_path);
  if (!archive_part) return fail(archive_part.error());
  archive_part->file.close();
  platform::ScopedPath& archive = archive_part->path;
  if (auto written = write_archive(archive.path(), options.input, *entries, options); !written)
    return fail(written.error());

  auto file = platform::open_file(archive.path(), platform::OpenMode::read);
  if (!file) return fail(file.error());
  auto length = file->size();
  if (!length) return fail(length.error());
  auto records = archive_records(archive.path(), *entries, *length);
  if (!records) return fail(records.error());

  Release release;
  release.platform = std::string(settings::PLATFORM);
  release.version = options.version;
  release.archive = options.archive;
  release.size = *length;
  release.unpacked = unpacked;
  platform::Sha256 whole;
  std::vector<std::uint8_t> block;
  for (const Span& span : plan_blocks(*records, options.max_block)) {
    block.resize(static_cast<std::size_t>(span.length));
    if (auto read = file->read_exact_at(span.offset, block); !read) return fail(read.error());
    release.chunks.push_back({span.length, platform::sha256_hex(block)});
    whole.update(block);
  }
  release.hash = whole.finish_hex();
  if (auto flushed = file->flush(); !flushed) return fail(flushed.error());
  file->close();
  if (auto valid = validate_release(release, settings::PLATFORM); !valid)
    return fail(LauncherError::bare("the release breaks a manifest rule: " +
                                    valid.error().message()));

  Signed record = sign_release(release, key.secret_key);
  std::string document = manifest_document(record);
  if (document.size() > MANIFEST_LIMIT)
    return fail(LauncherError::bare("the manifest would take " + std::to_string(document.size()) +
                                    " bytes, above the launcher's limit of 4194304; use larger "
                                    "blocks"));
  // The launcher's own check, so that nothing it would refuse leaves this tool.
  if (auto verified = verify_release_manifest(document, key.public_key, settings::PLATFORM);
      !verified)
    return fail(verified.error());

  auto manifest_part = create_part_file(manifest_path);
  if (!manifest_part) return fail(manifest_part.error());
  platform::ScopedPath& manifest = manifest_part->path;
  {
    platform::File out = std::move(manifest_part->file);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
    if (auto written = out.write_all(bytes); !written) return fail(written.error());
    if (auto flushed = out.flush(); !flushed) return fail(flushed.error());
  }
  // The archive first: a manifest must never name an archive that is not there yet.
  if (auto moved = platform::replace_file(archive.path(), archive_path); !moved)
    return fail(moved.error());
  archive.keep();
  if (auto moved = platform::replace_file(manifest.path(), manifest_path); !moved)
    return fail(moved.error());
  manifest.keep();
  return PublishedGame{std::move(record), archive_path, manifest_path, entries->size()};
}

}  // namespace vesk::publish
