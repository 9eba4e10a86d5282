#pragma once
// The signed release manifest: the only way manifest bytes become a Release.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/settings.hpp"

namespace vesk {

struct Chunk {
  std::uint64_t size = 0;
  std::string hash;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct Release {
  std::string platform;
  std::uint64_t version = 0;
  std::string archive;
  std::uint64_t size = 0;
  std::uint64_t unpacked = 0;
  std::string hash;
  std::vector<Chunk> chunks;
  friend bool operator==(const Release&, const Release&) = default;
};

struct Signed {
  Release release;
  std::string signature;  // as received, letter case kept
  friend bool operator==(const Signed&, const Signed&) = default;
};

using PublicKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t MANIFEST_LIMIT = 4'194'304;
// The largest block of a release and the largest build number a manifest may carry.
inline constexpr std::uint64_t MAX_BLOCK_SIZE = 4'194'304;
inline constexpr std::uint64_t MAX_BUILD_NUMBER = 99'999'999'999'999;

// The manifests on the server, named after the platform identifier they carry, each in the
// file manifest_file_name gives.
inline constexpr std::string_view GAME_MANIFEST = settings::PLATFORM;
inline constexpr std::string_view LAUNCHER_MANIFEST = settings::LAUNCHER_PLATFORM;
std::string manifest_file_name(std::string_view manifest);  // "<manifest>.json"

// The archive name rule: "OrvelVesk-", ".zip", and ASCII letters, digits, '-', '.' and '_'
// only.
bool valid_archive_name(std::string_view name);
// The archive names the release tool gives: "OrvelVesk-<build>.zip" for the game and
// "OrvelVesk-Launcher-<platform>-<build>.zip" for the launcher.
std::string game_archive_name(std::uint64_t build);
std::string launcher_archive_name(std::string_view platform, std::uint64_t build);

namespace manifest_text {
inline const LocalizedText too_large{"Update manifest too large", "Слишком большой манифест"};
inline const LocalizedText invalid{"Invalid update manifest", "Неверный манифест"};
inline const LocalizedText bad_signature{"Update signature verification failed",
                                         "Подпись обновления не прошла проверку"};
inline const LocalizedText wrong_platform{"Wrong platform", "Другая платформа"};
inline const LocalizedText bad_version{"Invalid build number", "Неверная версия"};
inline const LocalizedText bad_archive{"Invalid archive name", "Недопустимое имя архива"};
inline const LocalizedText bad_blocks{"Invalid block list", "Повреждён список блоков"};
}  // namespace manifest_text

// Size limit, strict reading, Ed25519 over the signing text, then validate_release.
Result<Signed> verify_release_manifest(std::string_view text, const PublicKey& key,
                                       std::string_view expected_platform);

// The field rules, in order; run only after the signature has been verified.
Status validate_release(const Release& release, std::string_view expected_platform);

// The canonical compact serialisation of a Release that the signature covers.
std::string signing_text(const Release& release);

// {"release":<signing text>,"signature":"<signature>"}
std::string stored_form(const Signed& record);

// 64 hex digits to a key that is a valid Ed25519 point; bare errors otherwise.
Result<PublicKey> parse_public_key(std::string_view hex);

}  // namespace vesk
