#pragma once
// Whether a newer launcher is published, and the checks that prove a launcher package or a
// launcher build folder to be that launcher.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/manifest.hpp"
#include "core/errors.hpp"

namespace vesk {

struct ReleaseSource;

// Internal texts of the self-update. They travel as bare errors and are never shown: the
// user sees one bilingual message for every launcher-update failure instead.
namespace launcher_text {
inline constexpr std::string_view invalid_package = "Invalid launcher package";
inline constexpr std::string_view invalid_receipt = "Invalid launcher receipt";
inline constexpr std::string_view version_conflict = "Launcher downgrade or version conflict";
inline constexpr std::string_view restart_failed = "Previous launcher restart failed";
inline constexpr std::string_view wrong_zip_size = "Wrong launcher ZIP size";
inline constexpr std::string_view checksum_mismatch = "Launcher checksum mismatch";
inline constexpr std::string_view executable_mismatch = "Launcher executable mismatch";
inline constexpr std::string_view too_large = "Launcher too large";
inline constexpr std::string_view invalid_path = "Invalid launcher ZIP path";
inline constexpr std::string_view invalid_entry = "Invalid launcher entry";
inline constexpr std::string_view expected_one_exe = "Expected one launcher EXE";
inline constexpr std::string_view build_or_key_mismatch = "Launcher build or public key mismatch";
inline constexpr std::string_view downgrade = "Launcher downgrade";
}  // namespace launcher_text

// Packages are small enough to be held in memory whole.
inline constexpr std::uint64_t LAUNCHER_SIZE_LIMIT = 134'217'728;

inline constexpr std::string_view LAUNCHER_RECEIPT = "current.json";
inline constexpr std::string_view LAUNCHER_PENDING = "pending.json";
inline constexpr std::string_view LAUNCHER_PACKAGE = "package.zip";

struct LauncherUpdateContext {
  std::filesystem::path folder;  // the launcher folder of the channel
  PublicKey key{};
  std::uint64_t build = 0;  // LAUNCHER_BUILD of the running launcher
};

struct LauncherUpdate {
  Release release;
  std::string manifest;  // exactly as the server delivered it; stored as is, never rewritten
};

// "OrvelVesk-Launcher-windows-x64-<version>.zip"
std::string launcher_archive_name(std::uint64_t version);

// "build-<version>-<16 hash characters>" in the launcher folder.
std::filesystem::path launcher_build_folder(const LauncherUpdateContext& context,
                                            const Release& release);

// The signed-manifest checks for platform launcher-windows-x64, then the launcher's own rules.
Result<Release> verify_launcher_manifest(const LauncherUpdateContext& context,
                                         std::string_view bytes);

// A verified launcher file and its bytes as read.
struct LauncherFile {
  Release release;
  std::string bytes;
};

// current.json or pending.json of the launcher folder; nullopt when there is no such file.
Result<std::optional<LauncherFile>> read_launcher_file_bytes(const LauncherUpdateContext& context,
                                                             std::string_view name);
Result<std::optional<Release>> read_launcher_file(const LauncherUpdateContext& context,
                                                  std::string_view name);

// A newer launcher that may be installed, or nullopt when none is published or it is not newer.
Result<std::optional<LauncherUpdate>> check_launcher_update(const LauncherUpdateContext& context,
                                                            ReleaseSource& source, bool manual);

// Proves that folder holds exactly the release's package and its unpacked executable; the
// path of that executable.
Result<std::filesystem::path> verify_launcher_build(const LauncherUpdateContext& context,
                                                    const std::filesystem::path& folder,
                                                    const Release& release);

// The version of a folder that proves itself a launcher build of ours without any manifest:
// named as launcher_build_folder names the build of its package.zip's SHA-256 and the version
// in the name, that package's one executable announcing that version and carrying the
// release key, unpacked beside it unchanged. nullopt for anything else (links included).
std::optional<std::uint64_t> proven_launcher_build(const LauncherUpdateContext& context,
                                                   const std::filesystem::path& folder);

// The label a launcher build announces: "Launcher <build>".
std::string launcher_label(std::uint64_t build);
// Whether an executable's bytes hold text anywhere.
bool carries(std::string_view executable, std::string_view text);

// The package's one executable, which must announce "Launcher <version>" and carry key_hex.
Result<std::string> inspect_launcher_package(std::string_view package, std::uint64_t version,
                                             std::string_view key_hex);

// An entry name read with Windows path rules ('/' and '\' both separate), normalised: empty
// and "." components dropped, ".." cancelling the component before it. nullopt for a NUL
// byte, a drive or other prefix, a root, or a ".." that climbs above the top.
std::optional<std::vector<std::string>> enclosed_components(std::string_view name);

}  // namespace vesk
