#include "platform/sha256.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace vesk::platform {

namespace {
// One provider for the process, opened on first use and never closed.
BCRYPT_ALG_HANDLE provider() {
  static BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      std::abort();  // SHA-256 is part of every supported Windows
    return h;
  }();
  return handle;
}
}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  State() { open(); }
  ~State() { ::BCryptDestroyHash(hash); }
  void open() {
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0)))
      std::abort();
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), ULONG{1} << 30));
    ::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), n, 0);
    bytes = bytes.subspan(n);
  }
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  ::BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  // A finished hash object cannot be used again: the next message starts on a new one.
  ::BCryptDestroyHash(state_->hash);
  state_->open();
  return out;
}

}  // namespace vesk::platform
