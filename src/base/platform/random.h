#pragma once
// The operating system's cryptographically secure random source.

#include <cstdint>
#include <span>

namespace orvek::platform {

// Fills `out` from getrandom(2), waiting until the kernel's pool is seeded; false when the source fails.
bool os_random(std::span<std::uint8_t> out);

}  // namespace orvek::platform
