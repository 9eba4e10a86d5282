#pragma once
// orvel-vesk-publish launcher: one launcher executable as a signed launcher package.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "download/manifest.hpp"
#include "download/signing.hpp"
#include "core/errors.hpp"

namespace vesk::publish {

struct LauncherOptions {
  std::filesystem::path executable;
  std::filesystem::path output;
  std::uint64_t version = 0;
};

struct PublishedLauncher {
  Signed manifest;
  std::filesystem::path package_path;
  std::filesystem::path manifest_path;
};

// Writes OrvelVesk-Launcher-windows-x64-<version>.zip (the executable as OrvelVeskLauncher.exe,
// mode 0755) and the signed launcher-windows-x64.json into the output folder, after checking
// that the executable carries "Launcher <version>" and the public key's hex text. The result
// is read back through the launcher's own package checks before it is kept.
Result<PublishedLauncher> publish_launcher_package(const LauncherOptions& options,
                                                   const KeyPair& key);

// The subcommand: the arguments after "launcher", that is --secret FILE --executable PATH
// --version N --output OUT. Exit status 0, 1 on failure, 2 for a refused command line.
int publish_launcher(const std::vector<std::string>& args);

}  // namespace vesk::publish
