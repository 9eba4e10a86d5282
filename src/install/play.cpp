/*
 * Runs the installed game and blocks until it exits: the install record names the release, the
 * release gives the build folder, and a failed step or nonzero exit becomes text for the user.
 */
#include "install/play.hpp"

#include <cstdio>

#include "install/builds.hpp"
#include "platform/process.hpp"

namespace vesk {

std::string exit_status_text(std::uint32_t code) {
  if (code & 0x8000'0000u) {
    // Codes with bit 31 set are usually quoted in hex: 0xC0000005 gives "exit code: 0xc0000005",
    // not 3221225477. Eight digits and the terminator fit the buffer.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", code);
    return std::string("exit code: 0x") + buffer;
  }
  return "exit code: " + std::to_string(code);
}

Status play_installed_game(const std::filesystem::path& game_folder,
                           const PublicKey& release_key) {
  auto record = read_install_record(game_folder, release_key);
  if (!record) return fail(record.error());
  // A readable but empty result means no game was recorded, unlike the failure above.
  if (!*record) return fail(play_text::not_installed);
  auto command = game_command(build_folder_of(game_folder, (*record)->release) / "game");
  if (!command) return fail(command.error());
  // The lock stays held for the whole life of the game.
  auto code = platform::run_and_wait(command->executable, command->working_folder);
  if (!code) return fail(LauncherError::explained(play_text::cannot_start, code.error()));
  if (*code == 0) return {};
  std::string status = exit_status_text(*code);
  return fail(LocalizedText{"The game exited with an error: " + status,
                            "Игра завершилась с ошибкой: " + status});
}

}  // namespace vesk
