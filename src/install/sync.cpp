#include "install/sync.hpp"

#include <system_error>

#include "download/download.hpp"
#include "download/release_source.hpp"
#include "install/builds.hpp"
#include "install/extract.hpp"
#include "core/json_text.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Where the game part works: the game folder and the key its records are checked with.
struct GameSite {
  const fs::path& game_folder;
  const PublicKey& release_key;
};

Status install_build(const GameSite& context, ReleaseSource& source, const Signed& record,
                     const std::optional<InstallRecord>& previous, const ProgressTarget& target) {
  const Release& release = record.release;
  if (previous) {
    const Release& old = previous->release;
    if (release.version < old.version) return fail(sync_text::older_version);
    if (release.version == old.version && release.hash != old.hash)
      return fail(sync_text::build_number_in_use);
  }

  if (auto space = required_space(context.game_folder, release); !space) return space;

  std::optional<PreviousArchive> reuse;
  // A build folder of this very release that no record names (a run ended between its rename
  // and the record) holds the whole archive: its blocks are copied, not fetched again.
  fs::path unnamed = build_folder_of(context.game_folder, release);
  if (auto own = platform::read_file(unnamed / "release.json"); own && *own == stored_form(record))
    if (auto cache = platform::open_file(unnamed / "cache.zip", platform::OpenMode::read))
      reuse = PreviousArchive{release, std::move(*cache)};
  if (previous && !reuse) {
    auto cache = platform::open_file(
        build_folder_of(context.game_folder, previous->release) / "cache.zip",
        platform::OpenMode::read);
    if (cache) reuse = PreviousArchive{previous->release, std::move(*cache)};
  }

  fs::path partial = context.game_folder / "download.partial";
  if (auto downloaded = download_archive(source, release, partial, std::move(reuse),
                                         game_download_progress(target));
      !downloaded)
    return downloaded;

  send_progress(target.channel, {"extract", 0, release.unpacked, 0});
  auto staging = create_staging_folder(context.game_folder);
  if (!staging) return fail(staging.error());
  if (auto unpacked = extract_archive(partial, staging->game(), release.unpacked, target);
      !unpacked)
    return unpacked;
  return commit_build(context.game_folder, *staging, record, previous, context.release_key);
}

}  // namespace

Result<LauncherState> sync_game(const fs::path& game_folder, const PublicKey& release_key,
                                ReleaseSource& source, bool requested, ProgressChannel* channel) {
  const GameSite context{game_folder, release_key};
  auto record = read_install_record(context.game_folder, context.release_key);
  if (!record) return fail(record.error());
  // What killed runs left: the lock is held, so no other run is using it.
  recover_archive(context.game_folder, *record, context.release_key);
  remove_leftovers(context.game_folder, STAGING_PREFIX, TEMPORARY_PREFIX);

  std::optional<std::uint64_t> installed;
  if (*record &&
      game_command(build_folder_of(context.game_folder, (*record)->release) / "game"))
    installed = (*record)->release.version;

  LauncherState state;
  state.launcher = settings::LAUNCHER_LABEL;
  state.path = utf8_of(context.game_folder);
  state.installed = installed;

  auto text = fetch_manifest(source, GAME_MANIFEST, false);
  if (!text) {
    state.error = localize_error(text.error());
    return state;
  }
  auto offered = verify_release_manifest(**text, context.release_key, settings::PLATFORM);
  if (!offered) {
    state.error = localize_error(offered.error());
    return state;
  }
  const Release& release = offered->release;
  state.available = release.version;
  state.size = release.size;
  state.unpacked = release.unpacked;

  if (installed && *installed == release.version && (*record)->release.hash == release.hash)
    return state;  // up to date
  // Same version with another hash installs too: the version guard then refuses it.
  bool install = record->has_value() || requested;
  if (!install) {
    // An interrupted first download resumes without the user asking.
    std::error_code ec;
    install = fs::exists(context.game_folder / "download.partial", ec);
  }
  if (!install) return state;

  std::error_code ec;
  fs::create_directories(context.game_folder, ec);
  if (ec) {
    state.error = localize_error(
        LauncherError::explained(sync_text::cannot_create_folder, LauncherError::os(ec)));
    return state;
  }

  ProgressTarget target{channel, &release};
  if (auto done = install_build(context, source, *offered, *record, target); !done) {
    state.error = localize_error(done.error());
    return state;
  }
  state.installed = release.version;
  state.fresh_install = !*record;
  return state;
}

}  // namespace vesk
