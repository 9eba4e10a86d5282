/*
 * Checks manifest text and builds the names and texts that belong to a release.
 * verify_release_manifest parses the text first, then rebuilds the canonical form with
 * signing_text and checks the signature over that, not over the bytes received. The field rules
 * run last, on a record whose signature has held. stored_form embeds the same canonical text, so
 * writer and verifier depend on one serialisation.
 */
#include "download/manifest.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "download/strict_json.hpp"
#include "core/hex.hpp"
#include "core/json_text.hpp"

namespace vesk {

namespace {

constexpr std::uint64_t MAX_SIZE = std::uint64_t{1} << 36;
constexpr std::uint64_t MAX_UNPACKED = std::uint64_t{1} << 37;
constexpr std::string_view ARCHIVE_PREFIX = "OrvelVesk-";
constexpr std::string_view ARCHIVE_SUFFIX = ".zip";

// The plain error of a key or signature of the wrong length or form.
LauncherError signature_error() { return LauncherError::bare("signature error"); }

// sodium_init is itself safe to call from several threads; the static makes it once.
bool sodium_ready() {
  // sodium_init gives 1 when the library is already initialised, so just a negative value is a
  // failure. The result is kept for the life of the process, a failure included.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so to_chars cannot run
  // out of room. It writes no terminator, hence the append by end pointer.
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

bool archive_character(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

bool valid_archive_name(std::string_view name) {
  if (!name.starts_with(ARCHIVE_PREFIX) || !name.ends_with(ARCHIVE_SUFFIX)) return false;
  if (name.size() < ARCHIVE_PREFIX.size() + ARCHIVE_SUFFIX.size()) return false;
  // With no slash, backslash, colon or percent sign allowed, the name stays a single path
  // component and needs no escaping when it is joined to a URL.
  for (unsigned char c : name)
    if (!archive_character(c)) return false;
  return true;
}

std::string manifest_file_name(std::string_view manifest) {
  return std::string(manifest) + ".json";
}

std::string game_archive_name(std::uint64_t build) {
  return std::string(ARCHIVE_PREFIX) + std::to_string(build) + std::string(ARCHIVE_SUFFIX);
}

std::string launcher_archive_name(std::string_view platform, std::uint64_t build) {
  return std::string(ARCHIVE_PREFIX) + "Launcher-" + std::string(platform) + "-" +
         std::to_string(build) + std::string(ARCHIVE_SUFFIX);
}

// Key order, number form and the absence of spaces are all part of what is signed: changing any of
// them makes existing signatures fail.
std::string signing_text(const Release& release) {
  std::string out;
  // Just a starting capacity. A valid block entry needs at most 91 bytes with its comma: 8 + 7
  // digits + 8 + 66 + 1 + 1.
  out.reserve(160 + release.chunks.size() * 96);
  out += "{\"platform\":";
  append_json_string(out, release.platform);
  out += ",\"version\":";
  append_number(out, release.version);
  out += ",\"archive\":";
  append_json_string(out, release.archive);
  out += ",\"size\":";
  append_number(out, release.size);
  out += ",\"unpacked\":";
  append_number(out, release.unpacked);
  out += ",\"hash\":";
  append_json_string(out, release.hash);
  out += ",\"chunks\":[";
  for (std::size_t i = 0; i < release.chunks.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"size\":";
    append_number(out, release.chunks[i].size);
    out += ",\"hash\":";
    append_json_string(out, release.chunks[i].hash);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string stored_form(const Signed& record) {
  std::string out = "{\"release\":";
  out += signing_text(record.release);
  out += ",\"signature\":";
  append_json_string(out, record.signature);
  out.push_back('}');
  return out;
}

Status validate_release(const Release& release, std::string_view expected_platform) {
  if (release.platform != expected_platform) return fail(manifest_text::wrong_platform);
  if (release.version < 1 || release.version > MAX_BUILD_NUMBER) return fail(manifest_text::bad_version);
  if (!valid_archive_name(release.archive)) return fail(manifest_text::bad_archive);
  if (release.size < 1 || release.size > MAX_SIZE) return fail(manifest_text::bad_blocks);
  if (release.unpacked < 1 || release.unpacked > MAX_UNPACKED)
    return fail(manifest_text::bad_blocks);
  auto hash = decode_hex(release.hash);
  if (!hash) return fail(std::move(hash.error()));
  if (hash->size() != 32) return fail(manifest_text::bad_blocks);
  std::uint64_t total = 0;
  for (const Chunk& chunk : release.chunks) {
    // The size bound also limits the block buffer that download_archive reserves from the largest
    // block.
    if (chunk.size < 1 || chunk.size > MAX_BLOCK_SIZE || chunk.hash.size() != 64)
      return fail(manifest_text::bad_blocks);
    // Bounded by the checks above, so the running sum cannot wrap before it passes size.
    total += chunk.size;
    if (total > release.size) return fail(manifest_text::bad_blocks);
  }
  // Blocks are laid end to end from offset 0, so they must cover the archive exactly. An empty
  // list sums to 0 and fails here, because size is at least 1.
  if (total != release.size) return fail(manifest_text::bad_blocks);
  return {};
}

Result<Signed> verify_release_manifest(std::string_view text, const PublicKey& key,
                                       std::string_view expected_platform) {
  // Checked before parsing, so oversized text costs no parsing work. fetch_manifest can return one
  // byte more than the limit, which ends here.
  if (text.size() > MANIFEST_LIMIT) return fail(manifest_text::too_large);

  auto record = read_signed_json(text);
  if (!record) return fail(LauncherError::explained(manifest_text::invalid, record.error()));

  auto signature = decode_hex(record->signature);
  if (!signature) return fail(std::move(signature.error()));
  if (signature->size() != crypto_sign_BYTES) return fail(signature_error());

  // libsodium's detached verification is the strict form: S canonical, R and the key not of
  // small order, R compared by its encoding.
  std::string message = signing_text(record->release);
  if (!sodium_ready() ||
      crypto_sign_verify_detached(signature->data(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.data()) != 0)
    return fail(LauncherError::explained(manifest_text::bad_signature, signature_error()));

  // A genuine signature is not enough: a manifest signed for another platform passes the check
  // above and is refused here.
  if (auto valid = validate_release(record->release, expected_platform); !valid)
    return fail(std::move(valid.error()));
  return std::move(*record);
}

Result<PublicKey> parse_public_key(std::string_view hex) {
  auto bytes = decode_hex(hex);
  if (!bytes) return fail(std::move(bytes.error()));
  // Must come before the copy, which fills a fixed array of 32 bytes.
  if (bytes->size() != crypto_sign_PUBLICKEYBYTES) return fail(signature_error());
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // Refuses non-canonical encodings, points off the curve and points of small order.
  if (!sodium_ready() || crypto_core_ed25519_is_valid_point(key.data()) != 1)
    return fail(signature_error());
  return key;
}

}  // namespace vesk
