#pragma once
// Placing a verified launcher build beside the running one, handing over to it, and the
// receipt that makes it the current launcher.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "launcher/update.hpp"
#include "core/errors.hpp"
#include "core/records.hpp"

namespace vesk {

struct ReleaseSource;

namespace swap_text {
// The one message of every launcher-update failure; the detailed error is dropped.
inline const LocalizedText update_failed{
    "Launcher update failed. Check for updates to retry.",
    "Лаунчер не обновился. Нажмите «Проверить обновления» для повтора."};
}  // namespace swap_text

enum class LauncherUpdateOutcome {
  nothing_to_do,
  handed_over,  // a newer launcher runs; the caller releases the lock and ends the application
  failed,       // the caller shows swap_text::update_failed unless the game part has an error
};

// The self-update step of a synchronize run. Skipped for install requests; never fails.
LauncherUpdateOutcome update_launcher(bool requested, bool manual,
                                      const LauncherUpdateContext& context,
                                      ReleaseSource& source, ProgressChannel* channel);

// The context of the self-update for a launcher folder and key, with this build's number.
LauncherUpdateContext launcher_update_context(std::filesystem::path folder, const PublicKey& key);

enum class CommitOutcome { nothing_to_do, committed };

// Turns pending.json into current.json when the running executable is the staged build.
Result<CommitOutcome> commit_pending_launcher(const LauncherUpdateContext& context,
                                              const std::filesystem::path& running_executable);

// Deletes the launcher build folders below a version that prove themselves builds of ours
// (proven_launcher_build); every failure is ignored.
void remove_older_launcher_builds(const LauncherUpdateContext& context,
                                  std::uint64_t below_version);

// Downloads, unpacks and verifies the update in a temporary folder, renames it to the build
// folder and then names it in pending.json; the path of the new executable.
Result<std::filesystem::path> stage_launcher_update(const LauncherUpdateContext& context,
                                                    ReleaseSource& source,
                                                    ProgressChannel* channel,
                                                    const LauncherUpdate& update);

// A detached process in the executable's own folder, with no arguments.
Status start_launcher(const std::filesystem::path& executable);

// The verified executable of a committed launcher newer than this build, if any.
Result<std::optional<std::filesystem::path>> launcher_to_start(
    const LauncherUpdateContext& context);

// What start-up should start instead of the running executable: launcher_to_start's answer
// unless it is the running file itself. Every failure means "nothing".
std::optional<std::filesystem::path> handover_target(
    const LauncherUpdateContext& context, const std::filesystem::path& running_executable);

}  // namespace vesk
