#pragma once
// Release keys of the publishing side: the secret seed file and the public key text.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "download/signing.hpp"
#include "core/errors.hpp"

namespace vesk::publish {

// Makes a new key pair and writes its seed to a new file readable by its owner only, as 64
// hex digits and a line feed. An existing file is never replaced.
Result<KeyPair> create_secret_file(const std::filesystem::path& path);

// Reads a seed file written by create_secret_file (or a development PKI's release.key).
Result<KeyPair> read_secret_file(const std::filesystem::path& path);

// The text of a seed file.
std::string secret_file_text(const std::array<std::uint8_t, 32>& seed);

}  // namespace vesk::publish
