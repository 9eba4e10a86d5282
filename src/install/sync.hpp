#pragma once
// The synchronize command: check, install, update or repair the game.

#include "main/commands.hpp"
#include "main/context.hpp"
#include "main/records.hpp"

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

Result<LauncherState> synchronize(AppHandle& app, const SynchronizeArgs& args);

}  // namespace vesk
