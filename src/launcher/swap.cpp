#include "launcher/swap.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "download/download.hpp"
#include "download/release_source.hpp"
#include "install/builds.hpp"
#include "install/extract.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace vesk {

namespace fs = std::filesystem;

LauncherUpdateContext launcher_update_context(fs::path folder, const PublicKey& key) {
  return {std::move(folder), key, settings::LAUNCHER_BUILD};
}

Result<CommitOutcome> commit_pending_launcher(const LauncherUpdateContext& context,
                                              const fs::path& running_executable) {
  auto pending = read_launcher_file_bytes(context, LAUNCHER_PENDING);
  if (!pending) return fail(pending.error());
  if (!*pending) return CommitOutcome::nothing_to_do;
  const Release& staged = (*pending)->release;
  if (staged.version != context.build) return CommitOutcome::nothing_to_do;

  // Only the staged executable itself confirms the update, not a copy of the same build.
  fs::path staged_executable =
      launcher_build_folder(context, staged) / settings::LAUNCHER_EXECUTABLE;
  auto staged_path = platform::canonical_path(staged_executable);
  if (!staged_path) return fail(staged_path.error());
  auto running_path = platform::canonical_path(running_executable);
  if (!running_path) return fail(running_path.error());
  if (*staged_path != *running_path) return CommitOutcome::nothing_to_do;

  auto receipt = read_launcher_file(context, LAUNCHER_RECEIPT);
  std::optional<Release> previous = receipt ? std::move(*receipt) : std::nullopt;
  if (previous && previous->version > staged.version)
    return fail(LauncherError::bare(std::string(launcher_text::downgrade)));

  // Staged by a launcher that may not have flushed it: the build is on the disk before the
  // receipt names it.
  fs::path staged_build = launcher_build_folder(context, staged);
  if (auto flushed = platform::flush_tree(staged_build); !flushed) return fail(flushed.error());
  if (auto flushed = platform::flush_folder(context.folder); !flushed)
    return fail(flushed.error());

  // The receipt gets exactly the bytes that were just verified.
  if (auto written = platform::write_file_atomically(context.folder / LAUNCHER_RECEIPT, (*pending)->bytes);
      !written)
    return fail(written.error());
  std::error_code ignored;
  fs::remove(context.folder / LAUNCHER_PENDING, ignored);
  if (previous && previous->version < staged.version)
    (void)discard_folder(launcher_build_folder(context, *previous), TEMPORARY_PREFIX);
  // A run killed between its receipt and the deletion above left the build before it, which no
  // file names any more.
  remove_older_launcher_builds(context, staged.version);
  return CommitOutcome::committed;
}

void remove_older_launcher_builds(const LauncherUpdateContext& context,
                                  std::uint64_t below_version) {
  std::error_code ec;
  std::vector<fs::path> older;
  for (fs::directory_iterator it(context.folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto version = proven_launcher_build(context, it->path());
    if (version && *version < below_version) older.push_back(it->path());
  }
  for (const fs::path& folder : older) (void)discard_folder(folder, TEMPORARY_PREFIX);
}

Result<fs::path> stage_launcher_update(const LauncherUpdateContext& context, ReleaseSource& source,
                                       ProgressChannel* channel, const LauncherUpdate& update) {
  const Release& release = update.release;
  std::error_code ec;
  fs::create_directories(context.folder, ec);
  if (ec) return fail(LauncherError::os(ec));

  // A staging area of the launcher folder, deleted with everything in it unless it was moved.
  auto created = platform::create_unique(context.folder, TEMPORARY_PREFIX, "", platform::UniqueKind::folder);
  if (!created) return fail(created.error());
  platform::ScopedPath& temporary = created->path;

  send_progress(channel, {"launcher", 0, release.size, 0});
  fs::path package = temporary.path() / LAUNCHER_PACKAGE;
  if (auto downloaded = download_archive(source, release, package, std::nullopt,
                                         launcher_download_progress(channel, release));
      !downloaded)
    return fail(downloaded.error());
  if (auto unpacked = extract_archive(package, temporary.path(), release.unpacked); !unpacked)
    return fail(unpacked.error());
  if (auto verified = verify_launcher_build(context, temporary.path(), release); !verified)
    return fail(verified.error());

  // The package was flushed by its download, the files by their unpacking.
  if (auto flushed = platform::flush_folders(temporary.path()); !flushed)
    return fail(flushed.error());

  fs::path build = launcher_build_folder(context, release);
  auto kind = platform::entry_kind(build);
  if (!kind) return fail(kind.error());
  if (*kind == platform::EntryKind::directory && verify_launcher_build(context, build, release)) {
    // A whole copy of this build, say one whose hand-over failed, which pending.json may name:
    // kept, so that no kill leaves pending.json naming a folder half replaced.
    if (auto flushed = platform::flush_tree(build); !flushed) return fail(flushed.error());
  } else {
    // A broken copy is replaced.
    if (*kind != platform::EntryKind::none)
      if (auto discarded = discard_folder(build, TEMPORARY_PREFIX); !discarded)
        return fail(discarded.error());
    fs::rename(temporary.path(), build, ec);
    if (ec) return fail(LauncherError::os(ec));
    temporary.keep();
  }
  // The rename outlasts a power cut before pending.json names the build; so does the
  // launcher folder itself, which the first update creates.
  if (auto flushed = platform::flush_folder(context.folder); !flushed)
    return fail(flushed.error());
  if (auto flushed = platform::flush_folder(context.folder.parent_path()); !flushed)
    return fail(flushed.error());

  // The build folder is complete before pending.json names it.
  if (auto written = platform::write_file_atomically(context.folder / LAUNCHER_PENDING, update.manifest);
      !written)
    return fail(written.error());
  return build / settings::LAUNCHER_EXECUTABLE;
}

Status start_launcher(const fs::path& executable) { return platform::start_detached(executable); }

Result<std::optional<fs::path>> launcher_to_start(const LauncherUpdateContext& context) {
  auto receipt = read_launcher_file(context, LAUNCHER_RECEIPT);
  if (!receipt) return fail(receipt.error());
  if (!*receipt || (*receipt)->version <= context.build) return std::optional<fs::path>{};
  auto executable =
      verify_launcher_build(context, launcher_build_folder(context, **receipt), **receipt);
  if (!executable) return fail(executable.error());
  return std::optional<fs::path>(std::move(*executable));
}

std::optional<fs::path> handover_target(const LauncherUpdateContext& context,
                                        const fs::path& running_executable) {
  auto target = launcher_to_start(context);
  if (!target || !*target) return std::nullopt;
  auto newer = platform::canonical_path(**target);
  auto running = platform::canonical_path(running_executable);
  if (!newer || !running) return std::nullopt;
  // Component by component, letter case significant: this process is already the newest.
  if (*newer == *running) return std::nullopt;
  return std::move(**target);
}

LauncherUpdateOutcome update_launcher(bool requested, bool manual,
                                      const LauncherUpdateContext& update_context,
                                      ReleaseSource& source, ProgressChannel* channel) {
  // Install requests never update the launcher; only checks do.
  if (requested) return LauncherUpdateOutcome::nothing_to_do;
  // What killed runs left; the synchronize run holds the lock.
  remove_leftovers(update_context.folder, TEMPORARY_PREFIX, TEMPORARY_PREFIX);

  auto running = platform::executable_path();
  if (!running) return LauncherUpdateOutcome::failed;
  auto committed = commit_pending_launcher(update_context, *running);
  if (!committed) return LauncherUpdateOutcome::failed;
  if (*committed == CommitOutcome::committed) return LauncherUpdateOutcome::nothing_to_do;

  auto update = check_launcher_update(update_context, source, manual);
  if (!update) return LauncherUpdateOutcome::failed;
  if (!*update) return LauncherUpdateOutcome::nothing_to_do;
  auto executable = stage_launcher_update(update_context, source, channel, **update);
  if (!executable) return LauncherUpdateOutcome::failed;
  if (!start_launcher(*executable)) return LauncherUpdateOutcome::failed;
  return LauncherUpdateOutcome::handed_over;
}

}  // namespace vesk
