#pragma once
// The play command: start the installed game and wait for it.

#include <cstdint>
#include <string>

#include "main/app.hpp"
#include "main/errors.hpp"

namespace vesk {

namespace play_text {
inline const LocalizedText not_installed{"Game not installed", "Игра не установлена"};
inline const LocalizedText cannot_start{"Could not start the game", "Не удалось запустить игру"};
}  // namespace play_text

Status play(AppHandle& app);

// "exit code: N", or "exit code: 0x..." when bit 31 is set.
std::string exit_status_text(std::uint32_t code);

}  // namespace vesk
