/*
 * Manages the builds in a game folder: it reads the signed current.json, checks that a build is
 * complete and that space suffices, and publishes a new build from a staging folder. commit_build
 * first makes the staged content durable, then renames the folder to its build name, then writes
 * current.json, and removes old builds last. Removal of old builds and recovery of an archive both
 * rely on a folder's own signed release.json, read by proven_build, rather than on its name alone.
 * Discarded folders are first moved to a unique name with the staging prefix, so an unfinished
 * deletion does not keep a build's name.
 */
#include "install/builds.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "core/bytes.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace builds_text {
LocalizedText missing_file(const std::string& relative_path) {
  return {"Missing " + relative_path, "Отсутствует " + relative_path};
}
LocalizedText not_enough_space(std::uint64_t megabytes) {
  std::string n = std::to_string(megabytes);
  return {"Not enough disk space. " + n + " MB required.", "Недостаточно места. Нужно " + n + " МБ"};
}
}  // namespace builds_text

namespace {
// Links are followed, so a dangling link counts as absent; a failed question too.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}
}  // namespace

// Tells "nothing installed" apart from "cannot tell": an absent current.json gives an empty
// optional, while one that is unreadable, too large or fails verification is an error.
Result<std::optional<InstallRecord>> read_install_record(const fs::path& game_folder,
                                                         const PublicKey& key) {
  fs::path path = game_folder / "current.json";
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (ec) return fail(LauncherError::os(ec));
  if (!exists) return std::optional<InstallRecord>{};
  auto length = fs::file_size(path, ec);
  if (ec) return fail(LauncherError::os(ec));
  // Tested before reading, so an oversized file is not loaded into memory.
  if (length > MANIFEST_LIMIT) return fail(builds_text::invalid_record);
  auto text = platform::read_file(path);
  if (!text) return fail(text.error());
  auto record = verify_release_manifest(*text, key, settings::PLATFORM);
  if (!record) return fail(record.error());
  return std::optional<InstallRecord>(std::move(*record));
}

// Version 12 with a hash starting 0123456789abcdef gives build-12-0123456789abcdef. Releases that
// share a version but differ in those 16 characters get separate folders.
fs::path build_folder_of(const fs::path& game_folder, const Release& release) {
  return game_folder /
         ("build-" + std::to_string(release.version) + "-" + release.hash.substr(0, 16));
}

// Finds which of the two project folder names the build uses, then requires four files under it
// and names the first one missing. It tests presence, not content. The shipping executable has the
// same name under both projects.
Result<GameCommand> game_command(const fs::path& folder) {
  std::string project = present(folder / "OrvelVesk") ? "OrvelVesk" : "Tessarine";
  const std::array<std::string, 4> required = {
      std::string(settings::GAME_EXECUTABLE),
      project + "/Binaries/Win64/uebridge.exe",
      project + "/Binaries/Win64/OrvelVesk-Win64-Shipping.exe",
      project + "/Content/Paks/" + project + "-Windows.ucas",
  };
  for (const std::string& file : required)
    if (!present(folder / file)) return fail(builds_text::missing_file(file));
  return GameCommand{folder / settings::GAME_EXECUTABLE, folder};
}

// Counts the archive bytes still to come, the unpacked game and the reserve. With size 1000,
// partial 400 and unpacked 3000 that is 600 + 3000 + STAGING_RESERVE. The min keeps the unsigned
// subtraction from wrapping when the partial file is longer than the archive.
std::uint64_t space_needed(const Release& release, std::uint64_t partial_length) {
  return release.size - std::min(partial_length, release.size) + release.unpacked +
         STAGING_RESERVE;
}

Status required_space(const fs::path& game_folder, const Release& release) {
  std::error_code ec;
  std::uint64_t partial = fs::file_size(game_folder / "download.partial", ec);
  // On failure file_size returns the largest value, which space_needed would clamp to the full
  // archive size and so count as already downloaded.
  if (ec) partial = 0;
  std::uint64_t need = space_needed(release, partial);
  auto free = platform::free_space(game_folder);
  if (!free) return fail(free.error());
  // Rounds up to whole megabytes, so a need of 2,500,000 bytes is shown as 3 MB.
  if (*free < need) return fail(builds_text::not_enough_space((need + 999'999) / 1'000'000));
  return {};
}

Result<StagingFolder> create_staging_folder(const fs::path& game_folder) {
  auto created = platform::create_unique(game_folder, STAGING_PREFIX, "", platform::UniqueKind::folder);
  if (!created) return fail(created.error());
  // The handle takes the new folder before game() is created inside it, so a failure there does
  // not leave the folder without an owner.
  StagingFolder staging(std::move(created->path));
  if (auto made = platform::create_folder(staging.game()); !made) return fail(made.error());
  return staging;
}

namespace {
// The build folder's own signed release.json names the release of that folder.
std::optional<Release> proven_build(const fs::path& folder, const PublicKey& key) {
  // Any doubt gives nullopt, and callers then leave the folder alone. A link is not accepted in
  // place of a real directory.
  auto kind = platform::entry_kind(folder);
  if (!kind || *kind != platform::EntryKind::directory) return std::nullopt;
  auto text = platform::read_file(folder / "release.json");
  if (!text) return std::nullopt;
  auto record = verify_release_manifest(*text, key, settings::PLATFORM);
  if (!record) return std::nullopt;
  return std::move(record->release);
}
}  // namespace

// The rename frees the original name in one step, before the slower deletion starts. Failure to
// move is reported; how the deletion went is not.
Status discard_folder(const fs::path& folder, std::string_view aside_prefix) {
  auto aside = platform::move_to_unique(folder, aside_prefix);
  if (!aside) return fail(aside.error());
  aside->remove();
  return {};
}

// Brings back an archive that commit_build had moved into staging when it was cut short before the
// final rename. It does nothing if download.partial exists or its state cannot be determined, so a
// current download is not overwritten.
void recover_archive(const fs::path& game_folder, const std::optional<InstallRecord>& record,
                     const PublicKey& key) {
  fs::path partial = game_folder / "download.partial";
  auto partial_kind = platform::entry_kind(partial);
  if (!partial_kind || *partial_kind != platform::EntryKind::none) return;
  std::error_code ec;
  for (fs::directory_iterator it(game_folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!platform::is_unique_name(utf8_of(it->path().filename()), STAGING_PREFIX)) continue;
    auto proven = proven_build(it->path(), key);
    // Older releases than the installed one are passed over, which matters because discard_folder
    // gives old builds the same prefix. An equal version still qualifies.
    if (!proven || (record && proven->version < record->release.version)) continue;
    // A release whose build folder already holds a complete game has no need of its archive.
    if (game_command(build_folder_of(game_folder, *proven) / "game")) continue;
    auto kind = platform::entry_kind(it->path() / "cache.zip");
    if (!kind || *kind != platform::EntryKind::file) continue;
    std::error_code ignored;
    fs::rename(it->path() / "cache.zip", partial, ignored);
    // The search ends after the first suitable archive, even if the rename failed.
    return;
  }
}

namespace {
// Without folder_prefix, folders are never leftovers.
void remove_leftovers_named(const fs::path& folder, std::optional<std::string_view> folder_prefix,
                            std::string_view file_prefix) {
  std::error_code ec;
  // Paths are gathered first and deleted afterwards, so the directory does not change under the
  // iterator.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = utf8_of(it->path().filename());
    // The entry itself is examined, not a link's target, so links match neither kind and stay.
    auto kind = it->symlink_status(ec).type();
    if (ec) return;
    if ((kind == fs::file_type::directory && folder_prefix &&
         platform::is_unique_name(name, *folder_prefix)) ||
        (kind == fs::file_type::regular && platform::is_unique_name(name, file_prefix)))
      leftovers.push_back(it->path());
  }
  for (const fs::path& leftover : leftovers) fs::remove_all(leftover, ec);
}
}  // namespace

void remove_leftovers(const fs::path& folder, std::string_view folder_prefix,
                      std::string_view file_prefix) {
  remove_leftovers_named(folder, folder_prefix, file_prefix);
}

void remove_leftover_files(const fs::path& folder, std::string_view file_prefix) {
  remove_leftovers_named(folder, std::nullopt, file_prefix);
}

// Publishes a staged build. The order of steps is what lets an interruption leave the earlier
// record usable: nothing refers to the new build until current.json is replaced near the end.
Status commit_build(const fs::path& game_folder, StagingFolder& staging, const Signed& record,
                    const std::optional<InstallRecord>& previous, const PublicKey& key) {
  if (auto check = game_command(staging.game()); !check)
    return fail(LauncherError::explained(builds_text::incomplete_package, check.error()));

  fs::path build = build_folder_of(game_folder, record.release);
  // The same bytes go into release.json and current.json, and they also decide below whether an
  // existing build folder is the same release.
  std::string bytes = stored_form(record);

  {
    auto file = platform::open_file(staging.path() / "release.json",
                                    platform::OpenMode::write_truncate);
    if (!file) return fail(file.error());
    auto data = bytes_of(bytes);
    if (auto written = file->write_all(data); !written) return fail(written.error());
    if (auto flushed = file->flush(); !flushed) return fail(flushed.error());
  }
  // Everything the build holds reaches the disk before its folder gets the build's name: the
  // game files were flushed by their unpacking, the archive by its download.
  if (auto flushed = platform::flush_folders(staging.path()); !flushed) return flushed;

  auto kind = platform::entry_kind(build);
  if (!kind) return fail(kind.error());
  if (*kind == platform::EntryKind::link) return fail(builds_text::folder_in_use);
  // A folder already under this name is replaced only if its release.json matches byte for byte,
  // as after an earlier commit of the same record. Anything else there is left untouched and the
  // commit fails.
  if (*kind != platform::EntryKind::none) {
    auto existing = platform::read_file(build / "release.json");
    if (!existing) return fail(existing.error());
    if (*existing != bytes) return fail(builds_text::folder_in_use);
    if (auto discarded = discard_folder(build, STAGING_PREFIX); !discarded) return discarded;
  }

  std::error_code ec;
  fs::path partial = game_folder / "download.partial";
  // The archive moves as late as possible, because each failure after this point has to put it
  // back for a later attempt.
  fs::rename(partial, staging.path() / "cache.zip", ec);
  if (ec) return fail(LauncherError::os(ec));
  auto moved = platform::flush_folder(staging.path());
  if (moved) {
    fs::rename(staging.path(), build, ec);
    if (ec) moved = fail(LauncherError::os(ec));
  }
  if (!moved) {
    // The verified archive is not dropped with the staging folder.
    std::error_code ignored;
    fs::rename(staging.path() / "cache.zip", partial, ignored);
    return moved;
  }
  // The staging path no longer exists under its old name, so the handle must stop treating the
  // folder as its own.
  staging.mark_committed();
  if (auto flushed = platform::flush_folder(game_folder); !flushed) return flushed;
  if (!previous) {
    // A first install may have created the game folder and the folders above it; they must
    // outlast a power cut as much as the record inside them. Folders the launcher cannot
    // open are not its own.
    for (fs::path above = game_folder.parent_path(); !above.empty();
         above = above.parent_path()) {
      (void)platform::flush_folder(above);
      // The parent of a root is the root itself; without this test the loop would not end.
      if (above == above.parent_path()) break;
    }
  }

  if (auto written = platform::write_file_atomically(game_folder / "current.json", bytes); !written)
    return fail(written.error());

  // With equal versions the previous build can be the very folder just committed, so it must not
  // be removed. Going from 7 to 8, this call removes 7 and the next one removes whatever is below
  // 7.
  if (previous && previous->release.version != record.release.version)
    remove_previous_build(game_folder, *previous, key);
  if (previous) remove_older_builds(game_folder, previous->release.version, key);
  return {};
}

void remove_previous_build(const fs::path& game_folder, const InstallRecord& previous,
                           const PublicKey& key) {
  fs::path old = build_folder_of(game_folder, previous.release);
  auto proven = proven_build(old, key);
  // The folder name carries just 16 characters of the hash, so the full hash from the signed
  // record is compared before anything is deleted.
  if (!proven || proven->hash != previous.release.hash) return;
  (void)discard_folder(old, STAGING_PREFIX);
}

void remove_older_builds(const fs::path& game_folder, std::uint64_t below_version,
                         const PublicKey& key) {
  std::error_code ec;
  std::vector<fs::path> older;
  for (fs::directory_iterator it(game_folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!utf8_of(it->path().filename()).starts_with("build-")) continue;
    auto proven = proven_build(it->path(), key);
    if (proven && proven->version < below_version &&
        build_folder_of(game_folder, *proven) == it->path())
      older.push_back(it->path());
  }
  for (const fs::path& folder : older) (void)discard_folder(folder, STAGING_PREFIX);
}

}  // namespace vesk
