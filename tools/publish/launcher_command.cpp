/*
 * Turns a built launcher executable into a signed release: a zip package with that one file, and a
 * manifest describing it. publish_launcher parses the command line and reads the secret, then
 * publish_launcher_package does the work. It checks the executable, builds the package under a
 * temporary name, signs its description and runs both through the launcher's own update checks.
 * Neither output appears under its final name until those checks have passed.
 */
#include "launcher_command.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <system_error>

#include "core/bytes.hpp"
#include "keys.hpp"
#include "launcher/update.hpp"
#include "core/hex.hpp"
#include "core/settings.hpp"
#include "options.hpp"
#include "files.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "install/zip_writer.hpp"
#include "verify.hpp"

namespace vesk::publish {

namespace fs = std::filesystem;

namespace {


// Accepts plain decimal digits only; a sign, a space, a leading zero or a value above
// MAX_BUILD_NUMBER gives nullopt.
std::optional<std::uint64_t> parse_version(std::string_view text) {
  // More digits than any 64-bit value has could overflow before the range check.
  if (text.empty() || text.size() > std::numeric_limits<std::uint64_t>::digits10 ||
      text[0] == '0')
    return std::nullopt;
  // The limit above is 19 digits, and even nineteen nines stay below 2^64, about 1.8e19, so the
  // loop cannot wrap.
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value < 1 || value > MAX_BUILD_NUMBER) return std::nullopt;
  return value;
}

// Type and size are checked before the read, so that a directory, a device or an oversized file is
// refused without being loaded. A symbolic link to a regular file is accepted, because fs::status
// follows it.
Result<std::string> read_executable(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return fail(error_at(path, LauncherError::os(ec).message()));
  if (!fs::is_regular_file(status)) return fail(error_at(path, "not a regular file"));
  std::uintmax_t length = fs::file_size(path, ec);
  if (ec) return fail(error_at(path, LauncherError::os(ec).message()));
  if (length > LAUNCHER_SIZE_LIMIT)
    return fail(error_at(path, "larger than the launcher limit of " +
                                   std::to_string(LAUNCHER_SIZE_LIMIT) + " bytes"));
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(error_at(path, bytes.error().message()));
  return bytes;
}

// Describes the exact package bytes: a hash over the whole and one for each consecutive block, in
// file order. The unpacked size is passed in because it cannot be taken from the package's length.
Release package_release(std::string_view package, std::uint64_t version,
                        std::uint64_t unpacked) {
  Release release;
  release.platform = settings::LAUNCHER_PLATFORM;
  release.version = version;
  release.archive = launcher_archive_name(version);
  release.size = package.size();
  release.unpacked = unpacked;
  release.hash = platform::sha256_hex(bytes_of(package));
  // substr shortens the last block to what is left: with a block size of 4, a package of 10 bytes
  // would give chunks of 4, 4 and 2. An empty package gives no chunks.
  for (std::uint64_t at = 0; at < package.size(); at += MAX_BLOCK_SIZE) {
    std::string_view block = package.substr(at, MAX_BLOCK_SIZE);
    release.chunks.push_back({block.size(), platform::sha256_hex(bytes_of(block))});
  }
  return release;
}

}  // namespace

Result<PublishedLauncher> publish_launcher_package(const LauncherOptions& options,
                                                   const KeyPair& key) {
  // Repeats the range check of parse_version for callers that fill LauncherOptions themselves.
  if (options.version < 1 || options.version > MAX_BUILD_NUMBER)
    return fail(LauncherError::bare("the version must lie between 1 and " +
                                    std::to_string(MAX_BUILD_NUMBER)));
  auto executable = read_executable(options.executable);
  if (!executable) return fail(executable.error());
  if (executable->empty()) return fail(error_at(options.executable, "empty file"));

  // A launcher that lacks either text would be refused by every older launcher.
  std::string label = launcher_label(options.version);
  std::string key_hex = encode_hex(key.public_key);
  if (!carries(*executable, label))
    return fail(error_at(options.executable, "does not carry its label \"" + label + "\""));
  if (!carries(*executable, key_hex))
    return fail(error_at(options.executable,
                         "does not carry the public key " + key_hex + " of the secret"));

  std::error_code ec;
  fs::create_directories(options.output, ec);
  if (ec) return fail(error_at(options.output, LauncherError::os(ec).message()));

  fs::path package_path = options.output / launcher_archive_name(options.version);
  auto part_file = create_part_file(package_path);
  if (!part_file) return fail(error_at(package_path, part_file.error().message()));
  // The steps below work by path, so the open handle is not needed any more.
  part_file->file.close();
  // Until keep() is called, each early return below removes the part file through this guard,
  // which lives inside part_file.
  platform::ScopedPath& part = part_file->path;
  // The mode is octal: a regular file with permissions rwxr-xr-x, so the entry is marked
  // executable.
  ZipWriterEntry entry = ZipWriterEntry::file(std::string(settings::LAUNCHER_EXECUTABLE),
                                              *executable, 0100755);
  if (auto written = write_zip(part.path(), {entry}); !written)
    return fail(error_at(part.path(), written.error().message()));

  // Read back from disk, so that the size, the hashes and the checks below cover the bytes that
  // were really written.
  auto package = platform::read_file(part.path());
  if (!package) return fail(error_at(part.path(), package.error().message()));
  if (package->size() > LAUNCHER_SIZE_LIMIT)
    return fail(error_at(package_path, "the package is larger than " +
                                           std::to_string(LAUNCHER_SIZE_LIMIT) + " bytes"));

  Release release = package_release(*package, options.version, executable->size());
  Signed record = sign_release(release, key.secret_key);
  std::string document = manifest_document(record);

  // What was written must pass the checks of the launcher that will fetch it.
  LauncherUpdateContext context{options.output, key.public_key, 0};
  if (auto verified = verify_launcher_manifest(context, document); !verified)
    return fail(LauncherError::bare("the manifest does not verify: " +
                                    describe_error(verified.error())));
  auto inside = inspect_launcher_package(*package, options.version, key_hex);
  if (!inside)
    return fail(LauncherError::bare("the package does not verify: " +
                                    describe_error(inside.error())));
  // The last link between input and output: the file taken out of the package must equal the one
  // read at the start, byte for byte.
  if (*inside != *executable)
    return fail(LauncherError::bare("the package does not hold the executable unchanged"));

  // The package goes first. If writing the manifest then fails, the directory holds a package
  // without its new manifest, not a manifest that names an absent package.
  if (auto moved = platform::replace_file(part.path(), package_path); !moved)
    return fail(error_at(package_path, moved.error().message()));
  // The file now lives under its final name, so the guard has nothing left to remove.
  part.keep();
  fs::path manifest_path = options.output / manifest_file_name(LAUNCHER_MANIFEST);
  if (auto written = platform::write_file_atomically(manifest_path, document); !written)
    return fail(error_at(manifest_path, written.error().message()));
  return PublishedLauncher{std::move(record), package_path, manifest_path};
}

// Returns 0 on success, 2 for a mistake on the command line and 1 when reading the key or
// publishing fails.
int publish_launcher(const std::vector<std::string>& args) {
  static constexpr OptionRule rules[] = {
      {"secret", true}, {"executable", true}, {"version", true}, {"output", true}};
  // The parser takes mutable char pointers, so they point into copies of the arguments; copies
  // must not change once they are taken.
  std::vector<std::string> copies = args;
  std::vector<char*> pointers;
  for (std::string& arg : copies) pointers.push_back(arg.data());
  UsageError usage;
  auto options = Options::parse(pointers, rules, usage);
  if (!options) {
    std::fprintf(stderr,
                 "orvel-vesk-publish launcher: %s\n"
                 "usage: orvel-vesk-publish launcher --secret FILE --executable PATH "
                 "--version N --output OUT\n",
                 usage.message.c_str());
    return 2;
  }
  auto version = parse_version(options->get("version"));
  if (!version) {
    std::fprintf(stderr,
                 "orvel-vesk-publish launcher: --version must be a build number from 1 to "
                 "%llu without leading zeros\n",
                 static_cast<unsigned long long>(MAX_BUILD_NUMBER));
    return 2;
  }

  // Reached only with valid options, so a usage mistake never touches the secret file.
  auto key = read_secret_file(options->path("secret"));
  if (!key) {
    std::fprintf(stderr, "orvel-vesk-publish launcher: %s\n", describe_error(key.error()).c_str());
    return 1;
  }
  LauncherOptions launcher{options->path("executable"), options->path("output"), *version};
  auto published = publish_launcher_package(launcher, *key);
  if (!published) {
    std::fprintf(stderr, "orvel-vesk-publish launcher: %s\n",
                 describe_error(published.error()).c_str());
    return 1;
  }
  const Release& release = published->manifest.release;
  // The casts match %llu, since std::uint64_t is unsigned long on some platforms.
  std::printf("launcher %llu: %s, %llu bytes, sha256 %s\n",
              static_cast<unsigned long long>(release.version),
              utf8_of(published->package_path).c_str(),
              static_cast<unsigned long long>(release.size), release.hash.c_str());
  return 0;
}

}  // namespace vesk::publish
