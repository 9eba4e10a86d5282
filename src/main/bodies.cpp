#include "main/bodies.hpp"

#include "download/install_report.hpp"
#include "download/release_source.hpp"
#include "install/play.hpp"
#include "install/sync.hpp"
#include "launcher/swap.hpp"
#include "main/context.hpp"

namespace vesk {

Result<LauncherState> synchronize(AppHandle& app, const SynchronizeArgs& args) {
  auto context = open_context(app);
  if (!context) return fail(context.error());
  auto source = connect_release_server();
  if (!source) return fail(source.error());

  // The launcher updates itself before the game is looked at, in every run but an install.
  std::optional<LocalizedText> launcher_message;
  switch (update_launcher(args.requested, args.manual,
                          launcher_update_context(context->launcher_folder(),
                                                  context->release_key),
                          *source, args.channel.get())) {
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

  auto state = sync_game(context->game_folder, context->release_key, *source, args.requested,
                         args.channel.get());
  if (!state) return fail(state.error());
  // The game part's own error is the one the user needs to see.
  if (launcher_message && !state->error) state->error = std::move(launcher_message);

  if (args.count_install && args.requested && state->fresh_install)
    start_install_count(std::move(*source));
  return state;
}

Status play(AppHandle& app) {
  auto context = open_context(app);
  if (!context) return fail(context.error());
  // The lock stays held for the whole life of the game.
  return play_installed_game(context->game_folder, context->release_key);
}

}  // namespace vesk
