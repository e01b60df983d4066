/*
 * Turns a password into the PHC string that parse_phc and verify_argon2 later take apart: fresh
 * salt, raw Argon2id hash, then both as unpadded base64. A failing random source and an Argon2
 * error yield the same error text and no string.
 */
#include "web/auth/password.h"

#include <argon2.h>
#include <fmt/format.h>
#include <sodium.h>

#include <array>

#include "base/platform/random.h"
#include "web/auth/phc.h"

namespace orvek::web {

bool os_random(std::span<std::uint8_t> out) { return platform::os_random(out); }

std::expected<std::string, std::string> hash_console_password(std::string_view password, const RandomFill& random) {
  const auto failed = [] { return std::unexpected(std::string("argon2 のハッシュを作れません")); };
  std::array<std::uint8_t, 16> salt{};
  if (!random || !random(salt)) return failed();
  std::array<std::uint8_t, 32> hash{};
  // argon2_hash takes t before m, while the string below lists m first.
  if (argon2_hash(kConsoleArgon2Time, kConsoleArgon2Memory, kConsoleArgon2Lanes, password.data(), password.size(),
                  salt.data(), salt.size(), hash.data(), hash.size(), nullptr, 0, Argon2_id,
                  ARGON2_VERSION_13) != ARGON2_OK)
    return failed();
  std::string out = fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", kConsoleArgon2Memory, kConsoleArgon2Time,
                                kConsoleArgon2Lanes, encode_base64_unpadded(salt), encode_base64_unpadded(hash));
  sodium_memzero(hash.data(), hash.size());
  return out;
}

}  // namespace orvek::web
