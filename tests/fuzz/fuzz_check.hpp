#pragma once
// What every fuzz target shares: an invariant check that stops the run, and the fixed release
// key that the seed manifests and packages are made with.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "download/signing.hpp"

// Not assert: the targets are also built with NDEBUG for the corpus replay.
#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace vesk::fuzz {

inline const KeyPair& fuzz_key() {
  static const KeyPair pair = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key_pair_from_seed(seed);
  }();
  return pair;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The launcher build number the seed packages announce.
inline constexpr std::uint64_t FUZZ_LAUNCHER_VERSION = 7;

}  // namespace vesk::fuzz
