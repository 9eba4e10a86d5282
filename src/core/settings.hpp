#pragma once
// Built-in settings. The values of the last group come from the build (one generated unit).

#include <cstdint>
#include <string_view>

namespace vesk::settings {

inline constexpr std::string_view PRODUCT_NAME = "Orvel Vesk Launcher";
inline constexpr std::string_view APP_IDENTIFIER = "game.orvelvesk.launcher";
inline constexpr std::string_view RELEASE_CHANNEL = "alpha";
inline constexpr std::string_view PLATFORM = "windows-x64";
inline constexpr std::string_view LAUNCHER_PLATFORM = "launcher-windows-x64";
inline constexpr std::string_view GAME_EXECUTABLE = "OrvelVesk.exe";
inline constexpr std::string_view LAUNCHER_EXECUTABLE = "OrvelVeskLauncher.exe";

extern const std::uint64_t LAUNCHER_BUILD;
extern const char LAUNCHER_LABEL[];   // "Launcher " + LAUNCHER_BUILD
extern const char RELEASE_KEY_HEX[];  // empty when the build has no key
extern const char DOWNLOAD_URL[];
extern const char SITE_URL[];
extern const char CA_BUNDLE[];  // empty: the system certificate store

}  // namespace vesk::settings
