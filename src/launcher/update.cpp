/*
 * Decides whether a published launcher may replace the running one, and proves that a package or a
 * build folder is that launcher. Manifests, fetched or stored, pass through
 * verify_launcher_manifest, and the release it yields supplies the size, hash and version that
 * verify_launcher_build holds a folder to. proven_launcher_build works without a manifest, taking
 * the version from the folder name and the hash from the package itself. Both end in the same
 * comparison of the packed executable with the unpacked one. Nothing here writes to disk; the
 * caller's context is the only state the calls share.
 */
#include "launcher/update.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <system_error>

#include "core/bytes.hpp"
#include "download/release_source.hpp"
#include "install/builds.hpp"
#include "install/extract.hpp"
#include "install/zip_reader.hpp"
#include "core/hex.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Returns the bare unexpected value, so it converts to whichever Result type the calling function
// returns.
std::unexpected<LauncherError> refuse(std::string_view text) {
  return fail(LauncherError::bare(std::string(text)));
}


// Tests plain ASCII ranges, because std::isalpha depends on the locale and is undefined for
// negative char values.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// inspect_launcher_package searches a new executable for exactly this text, so a changed wording
// would refuse packages whose executable announces the old one.
std::string launcher_label(std::uint64_t build) { return "Launcher " + std::to_string(build); }

bool carries(std::string_view executable, std::string_view text) {
  if (text.empty()) return true;
  auto found = std::search(executable.begin(), executable.end(),
                           std::boyer_moore_horspool_searcher(text.begin(), text.end()));
  return found != executable.end();
}

// The name is built from PLATFORM, while manifests are checked against LAUNCHER_PLATFORM; the two
// constants are not interchangeable.
std::string launcher_archive_name(std::uint64_t version) {
  return launcher_archive_name(settings::PLATFORM, version);
}

fs::path launcher_build_folder(const LauncherUpdateContext& context, const Release& release) {
  // The same naming rule as the game's build folders.
  return build_folder_of(context.folder, release);
}

std::optional<std::vector<std::string>> enclosed_components(std::string_view name) {
  // A string_view can hold a NUL, but a C-style file call would end the name there and see a
  // different path from the one checked here.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // Two leading separators start a UNC, device or verbatim prefix; a letter and a colon a
  // drive; one separator a root. None of them stays inside the archive's folder.
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) return std::nullopt;
  // This also refuses drive-relative names such as "C:x", which have no separator after the colon.
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return std::nullopt;
  if (!name.empty() && is_separator(name[0])) return std::nullopt;

  std::vector<std::string> components;
  std::size_t start = 0;
  // The bound is inclusive, so an empty name or a trailing separator yields one last empty part,
  // which is dropped; start then becomes size + 1 and ends the loop. "a/./b/../c" builds a, then a
  // b, then a, then a c.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      // In "a/../../b" the first ".." removes a and the second finds nothing left to cancel, so
      // the whole name is refused.
      if (components.empty()) return std::nullopt;
      components.pop_back();
    } else if (!part.empty() && part != ".") {
      components.emplace_back(part);
    }
    start = end + 1;
  }
  return components;
}

Result<Release> verify_launcher_manifest(const LauncherUpdateContext& context,
                                         std::string_view bytes) {
  auto record = verify_release_manifest(bytes, context.key, settings::LAUNCHER_PLATFORM);
  if (!record) return fail(record.error());
  Release& release = record->release;
  // The archive name has to be the one its own version gives, so a manifest cannot pair one
  // version with another version's file.
  if (release.archive != launcher_archive_name(release.version))
    return refuse(launcher_text::invalid_package);
  // Both sizes are bounded because package and executable are later held in memory whole; exactly
  // LAUNCHER_SIZE_LIMIT still passes.
  if (release.size > LAUNCHER_SIZE_LIMIT || release.unpacked > LAUNCHER_SIZE_LIMIT)
    return refuse(launcher_text::invalid_package);
  return std::move(release);
}

// An absent file is a success holding nullopt, while an unreadable, oversized or unverifiable one
// is an error. Stored files get the same check as a fresh download, so a changed copy on disk is
// not believed.
Result<std::optional<LauncherFile>> read_launcher_file_bytes(const LauncherUpdateContext& context,
                                                             std::string_view name) {
  fs::path path = context.folder / name;
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (ec) return fail(LauncherError::os(ec));
  if (!exists) return std::optional<LauncherFile>{};
  std::uintmax_t length = fs::file_size(path, ec);
  if (ec) return fail(LauncherError::os(ec));
  // Checked before reading, so that an oversized file is not loaded into memory.
  if (length > MANIFEST_LIMIT) return refuse(launcher_text::invalid_receipt);
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(bytes.error());
  auto release = verify_launcher_manifest(context, *bytes);
  if (!release) return fail(release.error());
  return std::optional<LauncherFile>(LauncherFile{std::move(*release), std::move(*bytes)});
}

Result<std::optional<Release>> read_launcher_file(const LauncherUpdateContext& context,
                                                  std::string_view name) {
  auto file = read_launcher_file_bytes(context, name);
  if (!file) return fail(file.error());
  if (!*file) return std::optional<Release>{};
  return std::optional<Release>(std::move((*file)->release));
}

Result<std::optional<LauncherUpdate>> check_launcher_update(const LauncherUpdateContext& context,
                                                            ReleaseSource& source, bool manual) {
  auto text = fetch_manifest(source, LAUNCHER_MANIFEST, true);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<LauncherUpdate>{};  // no launcher is published
  auto release = verify_launcher_manifest(context, **text);
  if (!release) return fail(release.error());
  // With build 7 running, a published 7 or 6 ends here as "no update" and 8 goes on. Because this
  // precedes the guards, their errors arise only when something newer is published.
  if (release->version <= context.build) return std::optional<LauncherUpdate>{};

  // The guards read what earlier runs wrote; a file that cannot be read guards nothing.
  auto receipt = read_launcher_file(context, LAUNCHER_RECEIPT);
  // With 9 in the receipt, a published 8 is refused, and so is a 9 with a different hash. The same
  // 9 passes, so an older running build can still be offered the release already committed.
  if (receipt && *receipt) {
    const Release& current = **receipt;
    if (current.version > release->version ||
        (current.version == release->version && current.hash != release->hash))
      return refuse(launcher_text::version_conflict);
  }
  // A manual check skips only this guard, which lets the user retry a failed restart; the receipt
  // guard above holds for both kinds of run.
  if (!manual) {
    // The same release was staged and started before, yet an older build still runs.
    auto pending = read_launcher_file(context, LAUNCHER_PENDING);
    if (pending && *pending && (*pending)->hash == release->hash)
      return refuse(launcher_text::restart_failed);
  }
  return std::optional<LauncherUpdate>(LauncherUpdate{std::move(*release), std::move(**text)});
}

namespace {

// The package's executable is the file unpacked beside it, byte for byte; its path.
Result<fs::path> verify_unpacked(const LauncherUpdateContext& context, const fs::path& folder,
                                 std::string package, std::uint64_t version) {
  // The executable comes back as a string of its own, so the package can be freed before the
  // unpacked file is read as a third large buffer.
  auto executable = inspect_launcher_package(package, version, encode_hex(context.key));
  if (!executable) return fail(executable.error());
  package.clear();
  package.shrink_to_fit();

  fs::path unpacked = folder / settings::LAUNCHER_EXECUTABLE;
  auto kind = platform::entry_kind(unpacked);
  if (!kind) return fail(kind.error());
  if (*kind == platform::EntryKind::directory || *kind == platform::EntryKind::link)
    return refuse(launcher_text::executable_mismatch);

  // A missing executable fails here with the system's own "not found".
  std::error_code ec;
  std::uintmax_t unpacked_length = fs::file_size(unpacked, ec);
  if (ec) return fail(LauncherError::os(ec));
  // Comparing lengths first avoids reading a file that cannot match; the byte comparison below is
  // what decides.
  if (unpacked_length != executable->size()) return refuse(launcher_text::executable_mismatch);
  auto on_disk = platform::read_file(unpacked);
  if (!on_disk) return fail(on_disk.error());
  if (*on_disk != *executable) return refuse(launcher_text::executable_mismatch);
  return unpacked;
}

// The number after "build-"; whether the whole name is one launcher_build_folder forms is the
// caller's check.
std::optional<std::uint64_t> version_in_name(std::string_view name) {
  constexpr std::string_view prefix = "build-";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  std::uint64_t version = 0;
  // Parsing stops at the first non-digit, so "build-12-ab" gives 12. A name without digits after
  // the prefix, or a number too large for 64 bits, gives nullopt.
  if (std::from_chars(rest.data(), rest.data() + rest.size(), version).ec != std::errc{})
    return std::nullopt;
  return version;
}

}  // namespace

// Goes from cheap to costly: length, hash, then contents. The release must come from a verified
// manifest, since its size and hash are the measure for everything in the folder.
Result<fs::path> verify_launcher_build(const LauncherUpdateContext& context, const fs::path& folder,
                                       const Release& release) {
  fs::path package_path = folder / LAUNCHER_PACKAGE;
  std::error_code ec;
  std::uintmax_t length = fs::file_size(package_path, ec);
  if (ec) return fail(LauncherError::os(ec));
  if (length != release.size) return refuse(launcher_text::wrong_zip_size);
  auto package = platform::read_file(package_path);
  if (!package) return fail(package.error());
  // The file may have changed since its length was read; the hash needs the same bytes.
  if (package->size() != release.size) return refuse(launcher_text::wrong_zip_size);
  if (platform::sha256_hex(bytes_of(*package)) != release.hash)
    return refuse(launcher_text::checksum_mismatch);
  return verify_unpacked(context, folder, std::move(*package), release.version);
}

// Any doubt or read error gives nullopt, so a caller that deletes proven folders leaves doubtful
// ones alone.
std::optional<std::uint64_t> proven_launcher_build(const LauncherUpdateContext& context,
                                                   const fs::path& folder) {
  std::string name = utf8_of(folder.filename());
  auto version = version_in_name(name);
  if (!version) return std::nullopt;
  auto kind = platform::entry_kind(folder);
  if (!kind || *kind != platform::EntryKind::directory) return std::nullopt;
  fs::path package_path = folder / LAUNCHER_PACKAGE;
  auto package_kind = platform::entry_kind(package_path);
  if (!package_kind || *package_kind != platform::EntryKind::file) return std::nullopt;
  std::error_code ec;
  std::uintmax_t length = fs::file_size(package_path, ec);
  if (ec || length > LAUNCHER_SIZE_LIMIT) return std::nullopt;
  auto package = platform::read_file(package_path);
  if (!package || package->size() > LAUNCHER_SIZE_LIMIT) return std::nullopt;
  // The name must be the one the package's own hash and version give.
  Release named;
  named.version = *version;
  named.hash = platform::sha256_hex(bytes_of(*package));
  // Comparing the whole name also catches trailing text that version_in_name ignored.
  if (utf8_of(launcher_build_folder(context, named).filename()) != name) return std::nullopt;
  if (!verify_unpacked(context, folder, std::move(*package), *version)) return std::nullopt;
  return version;
}

Result<std::string> inspect_launcher_package(std::string_view package, std::uint64_t version,
                                             std::string_view key_hex) {
  auto archive = ZipArchive::open_memory(package);
  if (!archive) return fail(archive.error());
  const std::vector<ZipEntry>& entries = archive->entries();

  // From the central directory alone, before anything is decompressed.
  std::uint64_t declared = 0;
  for (const ZipEntry& entry : entries) {
    if (entry.uses_data_descriptor()) return refuse(launcher_text::too_large);
    // declared never exceeds the limit, so the subtraction cannot wrap, whereas adding first could
    // overflow. With 100,000,000 declared, 34,217,728 remain and an entry of 40,000,000 is
    // refused.
    if (entry.uncompressed_size > LAUNCHER_SIZE_LIMIT - declared)
      return refuse(launcher_text::too_large);
    declared += entry.uncompressed_size;
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    if (auto opened = archive->open_entry(i); !opened) return fail(opened.error());
    auto path = enclosed_components(entry.name);
    if (!path) return refuse(launcher_text::invalid_path);
    if (is_unix_link(entry.external_attributes)) return refuse(launcher_text::invalid_entry);
    if (!has_only_allowed_characters(entry.name)) return refuse(launcher_text::invalid_entry);
    // The count is tested inside the loop, so an entry's own path or type error is reported first.
    // An archive of two entries therefore always ends at its first one.
    if (entries.size() != 1 || path->size() != 1 ||
        (*path)[0] != settings::LAUNCHER_EXECUTABLE)
      return refuse(launcher_text::expected_one_exe);
  }

  // An archive with no entries skips both loops and is left to this lookup.
  auto index = archive->find(settings::LAUNCHER_EXECUTABLE);
  if (!index) return fail(index.error());
  auto executable = archive->read_entry(*index, LAUNCHER_SIZE_LIMIT);
  if (!executable) return fail(executable.error());
  // The sizes added up above were only declared; this tests what was really unpacked.
  if (executable->size() > LAUNCHER_SIZE_LIMIT) return refuse(launcher_text::too_large);

  // The new build must announce its own number and verify with the same release key.
  if (!carries(*executable, launcher_label(version)) || !carries(*executable, key_hex))
    return refuse(launcher_text::build_or_key_mismatch);
  return std::move(*executable);
}

}  // namespace vesk
