#pragma once
// The system's random source, which each backend reaches its own way.

#include <cstdint>
#include <span>

namespace vesk::platform::detail {

// Fills bytes from the system's cryptographic random source; waits rather than fails.
void fill_random(std::span<std::uint8_t> bytes);

}  // namespace vesk::platform::detail
