/*
 * Builds the release data that tests sign and serve, and lays out a fake game folder. A release is
 * computed from archive bytes held in memory: release_of hashes the whole and each chunk, sign
 * adds the signature, and signed_text turns the result into its stored form. The build's own key
 * is read from disk once per process and shared.
 */
#include "support/release_fixture.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/hex.hpp"
#include "platform/sha256.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {

namespace fs = std::filesystem;

namespace {
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

const TestKey& build_key() {
  // A static initialised by a lambda is set up once, even with several threads; if it throws, the
  // next call tries again.
  static const TestKey key = [] {
    std::string hex = read_text(pki() / "release.key");
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    auto seed = decode_hex(hex);
    // The file holds the seed as hex, so 32 bytes are 64 digits once trailing line ends are gone.
    if (!seed || seed->size() != 32) throw std::runtime_error("bad release.key");
    std::array<std::uint8_t, 32> bytes;
    std::copy(seed->begin(), seed->end(), bytes.begin());
    return key_pair_from_seed(bytes);
  }();
  return key;
}

Release release_of(std::string_view archive, std::uint64_t version, std::uint64_t unpacked,
                   std::uint64_t chunk_size, std::string platform) {
  Release r;
  r.platform = std::move(platform);
  r.version = version;
  r.archive = "OrvelVesk-" + std::to_string(version) + ".zip";
  r.size = archive.size();
  r.unpacked = unpacked;
  r.hash = platform::sha256_hex(bytes_of(archive));
  // The last chunk takes what is left: 10 bytes with a chunk_size of 4 give chunks of 4, 4 and 2.
  // An empty archive gives none, and chunk_size must be above zero for the loop to advance.
  for (std::size_t at = 0; at < archive.size(); at += chunk_size) {
    auto piece = archive.substr(at, chunk_size);
    r.chunks.push_back({piece.size(), platform::sha256_hex(bytes_of(piece))});
  }
  return r;
}

Signed sign(const Release& release, const TestKey& key) {
  return sign_release(release, key.secret_key);
}

std::string signed_text(const Release& release, const TestKey& key) {
  return stored_form(sign(release, key));
}

void write_game_files(const fs::path& game, std::string_view project) {
  std::string p(project);
  fs::create_directories(game);
  fs::copy_file(bin("vesk-test-game"), game / "OrvelVesk.exe",
                fs::copy_options::overwrite_existing);
  fs::permissions(game / "OrvelVesk.exe", fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
  write_text(game / p / "Binaries/Win64/uebridge.exe", "bridge");
  write_text(game / p / "Binaries/Win64/OrvelVesk-Win64-Shipping.exe", "shipping");
  write_text(game / p / "Content/Paks" / (p + "-Windows.ucas"), "pak");
}

}  // namespace vesk::test
