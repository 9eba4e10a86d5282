#pragma once
// Launcher packages for the self-update tests: executables, packages, releases, build folders.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "download/manifest.hpp"
#include "install/zip_writer.hpp"
#include "launcher/update.hpp"
#include "core/hex.hpp"
#include "support/process.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {

inline constexpr std::string_view EXE = "OrvelVeskLauncher.exe";

inline std::string key_hex(const TestKey& key) { return encode_hex(key.public_key); }

// A launcher executable that runs: the tests' own program (tests/support/game) with the given
// texts after it. Started as OrvelVeskLauncher.exe, it writes its working folder and its
// argument count to started.txt in that folder.
inline std::string launcher_script(std::string_view texts) {
  return read_text(bin("vesk-test-game")) + "\n# " + std::string(texts) + "\n";
}

inline std::string launcher_script(std::uint64_t version, std::string_view key_hex) {
  return launcher_script("Launcher " + std::to_string(version) + " " + std::string(key_hex));
}

inline std::string zip_of(const std::vector<ZipWriterEntry>& entries) {
  TempDir dir;
  auto written = write_zip(dir / "p.zip", entries);
  if (!written) throw std::runtime_error("write_zip: " + written.error().message());
  return read_text(dir / "p.zip");
}

// The one executable as a package, mode 0755 so that it can be started after unpacking.
inline std::string package_of(std::string_view executable) {
  return zip_of({ZipWriterEntry::file(std::string(EXE), std::string(executable), 0100755)});
}

inline Release launcher_release(std::string_view package, std::uint64_t version,
                                std::uint64_t unpacked, std::uint64_t chunk = 4'194'304) {
  Release release = release_of(package, version, unpacked, chunk, "launcher-windows-x64");
  release.archive = launcher_archive_name(version);
  return release;
}

// A release of one executable, its package and manifest text signed with key.
struct LauncherBuild {
  std::string executable;
  std::string package;
  Release release;
  std::string manifest;
};

inline LauncherBuild launcher_build(std::uint64_t version, const TestKey& key,
                                    std::uint64_t chunk = 4'194'304) {
  LauncherBuild build;
  build.executable = launcher_script(version, key_hex(key));
  build.package = package_of(build.executable);
  build.release = launcher_release(build.package, version, build.executable.size(), chunk);
  build.manifest = signed_text(build.release, key);
  return build;
}

// Lays out a complete build folder as staging leaves it.
inline std::filesystem::path place_build(const LauncherUpdateContext& context,
                                         const LauncherBuild& build) {
  std::filesystem::path folder = launcher_build_folder(context, build.release);
  write_text(folder / "package.zip", build.package);
  write_text(folder / EXE, build.executable);
  std::filesystem::permissions(folder / EXE, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  return folder;
}

// Waits for a file that a detached process moves into place; the bound only keeps a broken
// test from hanging.
inline bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vesk::test
