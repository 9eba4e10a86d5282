/*
 * Declares a move-only hasher that is fed in pieces, and a one-call helper for data already in
 * memory.
 */
#pragma once
// Incremental SHA-256.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vesk::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 32> finish();
  // 64 lower-case hex digits.
  std::string finish_hex();

 private:
  struct State;
  // Null once the object has been moved from; after that it may only be destroyed or assigned to.
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace vesk::platform
