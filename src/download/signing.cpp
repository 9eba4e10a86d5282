#include "download/signing.hpp"

#include <sodium.h>

#include "core/hex.hpp"

namespace vesk {

namespace {
// Its result is not needed: these calls work without it, and libsodium's random source aborts
// rather than hand out weak bytes.
void start_sodium() {
  static const int started = sodium_init();
  (void)started;
}
}  // namespace

KeyPair generate_key_pair() {
  start_sodium();
  KeyPair pair;
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

KeyPair key_pair_from_seed(const std::array<std::uint8_t, 32>& seed) {
  start_sodium();
  KeyPair pair;
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data());
  return pair;
}

Signed sign_release(const Release& release, const std::array<std::uint8_t, 64>& secret_key) {
  start_sodium();
  std::string text = signing_text(release);
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       secret_key.data());
  return {release, encode_hex(signature)};
}

std::string manifest_document(const Signed& record) { return stored_form(record); }

}  // namespace vesk
