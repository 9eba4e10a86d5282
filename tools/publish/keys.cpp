#include "keys.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/bytes.hpp"
#include "core/hex.hpp"
#include "platform/errors.hpp"
#include "files.hpp"
#include "platform/files.hpp"

namespace vesk::publish {

namespace fs = std::filesystem;

namespace {

// Copies of secret bytes, wiped when they go out of scope.
struct WipedSeed {
  std::array<std::uint8_t, 32> value{};
  ~WipedSeed() { sodium_memzero(value.data(), value.size()); }
};
struct WipedText {
  std::string value;
  ~WipedText() { sodium_memzero(value.data(), value.size()); }
};

}  // namespace

std::string secret_file_text(const std::array<std::uint8_t, 32>& seed) {
  return encode_hex(seed) + "\n";
}

Result<KeyPair> create_secret_file(const fs::path& path) {
  KeyPair pair = generate_key_pair();
  WipedSeed seed;
  std::copy_n(pair.secret_key.begin(), 32, seed.value.begin());
  WipedText text;
  text.value = secret_file_text(seed.value);

  // Created with the owner-only mode in one step: a file that is readable for a moment can
  // be opened by others and read later, whatever mode it gets afterwards.
  auto opened = platform::open_file(path, platform::OpenMode::create_private);
  if (!opened) {
    if (platform::is_already_exists(opened.error()))
      return fail(error_at(path, "already exists; not replaced"));
    return fail(error_at(path, opened.error().message()));
  }
  // A secret file that was not written whole is not left behind.
  platform::ScopedPath created(path);
  platform::File file = std::move(*opened);
  Status written = file.write_all(bytes_of(text.value));
  if (written) written = file.flush();
  file.close();
  if (!written) return fail(error_at(path, written.error().message()));
  created.keep();
  return pair;
}

Result<KeyPair> read_secret_file(const fs::path& path) {
  auto content = platform::read_file(path);
  if (!content) return fail(error_at(path, content.error().message()));
  WipedText text;
  text.value = std::move(*content);
  std::string_view digits = text.value;
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r'))
    digits.remove_suffix(1);
  auto decoded = decode_hex(digits);
  if (!decoded) return fail(error_at(path, decoded.error().message()));
  if (decoded->size() != 32) {
    sodium_memzero(decoded->data(), decoded->size());
    return fail(error_at(path, "not a 32-byte Ed25519 seed"));
  }
  WipedSeed seed;
  std::copy(decoded->begin(), decoded->end(), seed.value.begin());
  sodium_memzero(decoded->data(), decoded->size());
  return key_pair_from_seed(seed.value);
}

}  // namespace vesk::publish
