#pragma once
// The bodies of synchronize and play: each opens the context, which holds the game lock for
// as long as the body runs.

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/records.hpp"
#include "main/commands.hpp"

namespace vesk {

// Updates the launcher itself (in every run but an install request), then the game.
Result<LauncherState> synchronize(AppHandle& app, const SynchronizeArgs& args);

// Starts the installed game and waits for it to end.
Status play(AppHandle& app);

}  // namespace vesk
