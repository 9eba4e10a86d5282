#pragma once
// The game part of a synchronize run: check, install, update or repair the game.

#include <filesystem>

#include "core/records.hpp"
#include "download/manifest.hpp"

namespace vesk {

struct ReleaseSource;

namespace sync_text {
inline const LocalizedText older_version{"The server is offering an older version",
                                         "Сервер предлагает более старую версию"};
inline const LocalizedText build_number_in_use{"This build number is already in use",
                                               "Номер сборки уже использован"};
inline const LocalizedText cannot_create_folder{"Could not create the game folder",
                                                "Не удалось создать папку игры"};
}  // namespace sync_text

// Checks the installed build against the offered one and installs when the user asked, when
// an installed build needs an update or a repair, or when a first download was interrupted.
// Failures of the check or the install land in the state's error.
Result<LauncherState> sync_game(const std::filesystem::path& game_folder,
                                const PublicKey& release_key, ReleaseSource& source,
                                bool requested, ProgressChannel* channel);

}  // namespace vesk
