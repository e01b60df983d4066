#pragma once
// The console's password hash: Argon2id, v=19, m=19456 KiB, t=2, p=1, 32 bytes over a fresh 16-byte salt,
// written as a PHC string. The password itself is never kept.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace orvek::web {

// Fills the bytes from a cryptographically secure source; false when it cannot.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;

// The operating system's source (getrandom(2), waiting until it is seeded).
bool os_random(std::span<std::uint8_t> out);

inline constexpr std::uint32_t kConsoleArgon2Memory = 19456;
inline constexpr std::uint32_t kConsoleArgon2Time = 2;
inline constexpr std::uint32_t kConsoleArgon2Lanes = 1;

// The PHC string of the password, or "argon2 のハッシュを作れません". Slow (tens of milliseconds, 19 MiB): run it
// on the blocking pool.
std::expected<std::string, std::string> hash_console_password(std::string_view password,
                                                              const RandomFill& random = os_random);

}  // namespace orvek::web
