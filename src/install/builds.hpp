#pragma once
// Build folders of the game folder and the installation record that names the current one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "download/manifest.hpp"
#include "core/errors.hpp"
#include "platform/files.hpp"

namespace vesk {

namespace builds_text {
inline const LocalizedText invalid_record{"Invalid installation record",
                                          "Повреждена запись установки"};
inline const LocalizedText incomplete_package{"Incomplete game package", "Неполная сборка игры"};
inline const LocalizedText folder_in_use{"The build folder is already in use",
                                         "Папка сборки уже занята"};
LocalizedText missing_file(const std::string& relative_path);
LocalizedText not_enough_space(std::uint64_t megabytes);
}  // namespace builds_text

// current.json and a build's release.json: the stored form of a verified Signed record.
using InstallRecord = Signed;

inline constexpr std::uint64_t STAGING_RESERVE = 33'554'432;

Result<std::optional<InstallRecord>> read_install_record(const std::filesystem::path& game_folder,
                                                         const PublicKey& key);

// "build-<version>-<first 16 characters of hash>" in the game folder.
std::filesystem::path build_folder_of(const std::filesystem::path& game_folder,
                                      const Release& release);

struct GameCommand {
  std::filesystem::path executable;
  std::filesystem::path working_folder;
};

// Checks the required game files of a folder and forms the command that starts the game.
Result<GameCommand> game_command(const std::filesystem::path& folder);

// What an install needs on the volume: the rest of the archive, the unpacked files and a
// reserve; a partial download longer than the archive counts as the archive.
std::uint64_t space_needed(const Release& release, std::uint64_t partial_length);

// Fails with the disk-space message when the install does not fit on the game folder's volume.
Status required_space(const std::filesystem::path& game_folder, const Release& release);

// An install in progress; deleted with everything in it unless the commit moved it away.
class StagingFolder {
 public:
  explicit StagingFolder(platform::ScopedPath path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_.path(); }
  std::filesystem::path game() const { return path() / "game"; }
  void mark_committed() { path_.keep(); }

 private:
  platform::ScopedPath path_;
};

Result<StagingFolder> create_staging_folder(const std::filesystem::path& game_folder);

// The files in the staging folder's game folder are flushed already (extract_archive does);
// the commit flushes its own files and every folder.
Status commit_build(const std::filesystem::path& game_folder, StagingFolder& staging,
                    const Signed& record, const std::optional<InstallRecord>& previous,
                    const PublicKey& key);

// Deletes the previous build folder only when its own signed release.json proves which build
// it is; every failure is ignored.
void remove_previous_build(const std::filesystem::path& game_folder,
                           const InstallRecord& previous, const PublicKey& key);

// Deletes build folders of versions below the given one, which no record names any more (a
// run killed between the switch of current.json and the deletion leaves one), each only when
// its own signed release.json proves it is the build its name says.
void remove_older_builds(const std::filesystem::path& game_folder, std::uint64_t below_version,
                         const PublicKey& key);

inline constexpr std::string_view STAGING_PREFIX = "ov-stage-";
inline constexpr std::string_view TEMPORARY_PREFIX = platform::TEMPORARY_PREFIX;

// Moves a folder aside in one rename, to a free random name with aside_prefix beside it, and
// then deletes it. A run killed half-way leaves the whole folder under its old name or a
// leftover under a name of the launcher's own, never a half-deleted folder under the old name.
// Only the move can fail; what the deletion leaves, later runs remove.
Status discard_folder(const std::filesystem::path& folder, std::string_view aside_prefix);

// A run killed between moving download.partial into its staging folder and renaming that
// folder leaves the verified archive in a leftover: it becomes download.partial again, when
// there is none, as long as its build is still to be installed (not older than the record's
// and not complete on the disk).
void recover_archive(const std::filesystem::path& game_folder,
                     const std::optional<InstallRecord>& record, const PublicKey& key);

// Deletes what killed runs left directly in folder: folders with the random names of
// folder_prefix and files with those of file_prefix, nothing else (links are not followed).
// Only while the GameLock is held, so that no run is still using them.
void remove_leftovers(const std::filesystem::path& folder, std::string_view folder_prefix,
                      std::string_view file_prefix);
// The same for a folder in which the launcher makes files only (the channel folder): no
// folder is a leftover there, whatever its name.
void remove_leftover_files(const std::filesystem::path& folder, std::string_view file_prefix);

}  // namespace vesk
