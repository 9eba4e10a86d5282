#pragma once
// Releases for tests: signing keys, chunked releases of given bytes, and game files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "download/manifest.hpp"
#include "download/signing.hpp"

namespace vesk::test {

using TestKey = KeyPair;

inline TestKey generate_test_key() { return generate_key_pair(); }
// The key pair of this build's release key (the development PKI's release.key).
const TestKey& build_key();

// A release of the given archive bytes, split into chunks of at most chunk_size.
Release release_of(std::string_view archive, std::uint64_t version, std::uint64_t unpacked,
                   std::uint64_t chunk_size = 4'194'304,
                   std::string platform = "windows-x64");

Signed sign(const Release& release, const TestKey& key);
// The stored form of a freshly signed release: what a server serves and current.json holds.
std::string signed_text(const Release& release, const TestKey& key);

// The four required files of a game build. OrvelVesk.exe is the tests' own game built for the
// host (tests/support/game): it writes its working folder to $VESK_GAME_TRACE, waits for the
// file $VESK_GAME_WAIT to appear (each when set) and exits with $VESK_GAME_EXIT (default 0),
// or crashes when $VESK_GAME_CRASH is set.
void write_game_files(const std::filesystem::path& game, std::string_view project = "Tessarine");

}  // namespace vesk::test
