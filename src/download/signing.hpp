#pragma once
// The publishing side of the signed manifest: release keys and signatures.

#include <array>
#include <cstdint>
#include <string>

#include "download/manifest.hpp"

namespace vesk {

struct KeyPair {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};  // the 32-byte seed followed by the public key
};

KeyPair generate_key_pair();
// The same seed always gives the same pair: the release tool keeps only the seed.
KeyPair key_pair_from_seed(const std::array<std::uint8_t, 32>& seed);

// Ed25519 over the signing text; the signature as 128 lower-case hex digits.
Signed sign_release(const Release& release, const std::array<std::uint8_t, 64>& secret_key);

// The text a server serves and a game folder stores: the stored form of the record.
std::string manifest_document(const Signed& record);

}  // namespace vesk
