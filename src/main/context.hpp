#pragma once
// The per-command context: release key, channel folder, the game lock and the game folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "download/manifest.hpp"
#include "core/app.hpp"
#include "core/errors.hpp"
#include "platform/files.hpp"

namespace vesk {

namespace context_text {
inline const LocalizedText missing_key{"Missing release key", "Нет ключа выпуска"};
inline const LocalizedText lock_held{"The game is already running or installing.",
                                     "Уже идёт установка или игра запущена."};
inline const LocalizedText invalid_path{"Invalid installation path",
                                        "Недопустимый путь установки"};
inline const LocalizedText already_installed{"Game already installed", "Игра уже установлена"};
inline const LocalizedText folder_not_empty{
    "The Orvel Vesk folder is not empty. Choose another folder.",
    "Папка Orvel Vesk занята. Выберите другую папку."};
inline const LocalizedText picker_title{"Where should we create the Orvel Vesk folder?",
                                        "Где создать папку Orvel Vesk?"};
}  // namespace context_text

inline constexpr std::string_view DEFAULT_GAME_FOLDER = "Orvel Vesk";

// The launcher's own folder, beside folder.json in the channel's folder.
inline constexpr std::string_view LAUNCHER_FOLDER = "launcher";

// The channel's folder in the application data folder: folder.json, the lock, the launcher.
std::filesystem::path channel_folder(const std::filesystem::path& app_data);

struct LauncherContext {
  std::filesystem::path folder_choice_path;
  std::filesystem::path game_folder;
  PublicKey release_key{};
  platform::File lock;  // holds the GameLock; dropping the context releases it

  std::filesystem::path launcher_folder() const {
    return folder_choice_path.parent_path() / LAUNCHER_FOLDER;
  }
};

// The built-in release key, decoded and checked.
Result<PublicKey> load_release_key();

Result<LauncherContext> open_context(AppHandle& app);

// The body of choose_folder.
Status choose_game_folder(AppHandle& app, std::string_view lang);

// folder.json: one JSON string, white space around it allowed.
Result<std::filesystem::path> parse_folder_choice(std::string_view text);
Result<std::string> folder_choice_text(const std::filesystem::path& folder);

}  // namespace vesk
