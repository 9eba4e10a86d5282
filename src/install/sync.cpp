#include "install/sync.hpp"

#include <system_error>

#include "download/download.hpp"
#include "download/install_report.hpp"
#include "download/release_source.hpp"
#include "install/builds.hpp"
#include "install/extract.hpp"
#include "launcher/swap.hpp"
#include "main/json_text.hpp"
#include "main/settings.hpp"
#include "platform/files.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

Status install_build(const LauncherContext& context, ReleaseSource& source, const Signed& record,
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
  if (previous) {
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

Result<LauncherState> sync_game(const LauncherContext& context, ReleaseSource& source,
                                bool requested, ProgressChannel* channel) {
  auto record = read_install_record(context.game_folder, context.release_key);
  if (!record) return fail(record.error());

  std::optional<std::uint64_t> installed;
  if (*record &&
      game_command(build_folder_of(context.game_folder, (*record)->release) / "game"))
    installed = (*record)->release.version;

  LauncherState state;
  state.launcher = settings::LAUNCHER_LABEL;
  state.path = lossy_utf8(context.game_folder.native());
  state.installed = installed;

  auto text = fetch_manifest(source, settings::PLATFORM, false);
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

}  // namespace

Result<LauncherState> synchronize(AppHandle& app, const SynchronizeArgs& args) {
  auto context = open_context(app);
  if (!context) return fail(context.error());
  auto source = connect_release_server();
  if (!source) return fail(source.error());

  // The launcher updates itself before the game is looked at, in every run but an install.
  std::optional<LocalizedText> launcher_message;
  switch (update_launcher(args.requested, args.manual, *context, *source, args.channel.get())) {
    case LauncherUpdateOutcome::handed_over: {
      // The newer launcher runs already: let go of the game folder and its lock, then end.
      { LauncherContext released = std::move(*context); }
      app.exit_application(0);
      LauncherState ending;
      ending.handed_over = true;
      return ending;
    }
    case LauncherUpdateOutcome::failed: launcher_message = swap_text::update_failed; break;
    case LauncherUpdateOutcome::nothing_to_do: break;
  }

  auto state = sync_game(*context, *source, args.requested, args.channel.get());
  if (!state) return fail(state.error());
  // The game part's own error is the one the user needs to see.
  if (launcher_message && !state->error) state->error = std::move(launcher_message);

  if (args.count_install && args.requested && state->fresh_install)
    start_install_count(std::move(*source));
  return state;
}

}  // namespace vesk
