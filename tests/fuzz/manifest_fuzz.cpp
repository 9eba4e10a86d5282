// The manifest reader with the signature check. The seeds are signed with the fuzz key, so
// mutations of them that keep the signing text reach the field rules; every text the strict
// reader accepts is also re-signed and verified, so the field rules see every mutation. A
// record that verifies reads back to itself through its stored form.

#include <cstdint>
#include <string_view>

#include "download/manifest.hpp"
#include "download/release_source.hpp"
#include "download/signing.hpp"
#include "download/strict_json.hpp"
#include "fuzz_check.hpp"

using namespace vesk;

namespace {

void check_round_trip(const Signed& record, const PublicKey& key, std::string_view platform) {
  auto again = verify_release_manifest(stored_form(record), key, platform);
  FUZZ_CHECK(again && *again == record);
  FUZZ_CHECK(stored_form(*again) == stored_form(record));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const KeyPair& key = fuzz::fuzz_key();
  std::string_view text = fuzz::as_text(data, size);
  auto record = read_signed_json(text);

  for (std::string_view platform : {GAME_MANIFEST, LAUNCHER_MANIFEST}) {
    auto direct = verify_release_manifest(text, key.public_key, platform);
    if (direct) {
      FUZZ_CHECK(record && record->release == direct->release);
      check_round_trip(*direct, key.public_key, platform);
    }
    if (!record) continue;
    Signed resigned = sign_release(record->release, key.secret_key);
    auto verified = verify_release_manifest(stored_form(resigned), key.public_key, platform);
    FUZZ_CHECK(verified.has_value() == validate_release(record->release, platform).has_value());
    if (verified) {
      FUZZ_CHECK(verified->release == record->release);
      check_round_trip(*verified, key.public_key, platform);
    }
  }
  return 0;
}
