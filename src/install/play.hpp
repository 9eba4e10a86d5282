#pragma once
// Starting the installed game and waiting for it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "download/manifest.hpp"

namespace vesk {

namespace play_text {
inline const LocalizedText not_installed{"Game not installed", "Игра не установлена"};
inline const LocalizedText cannot_start{"Could not start the game", "Не удалось запустить игру"};
}  // namespace play_text

// Starts the game recorded in the game folder and waits for it to end; the caller holds the
// game lock for the whole time.
Status play_installed_game(const std::filesystem::path& game_folder, const PublicKey& release_key);

// "exit code: N", or "exit code: 0x..." when bit 31 is set.
std::string exit_status_text(std::uint32_t code);

}  // namespace vesk
