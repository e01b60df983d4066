#pragma once
// PHC strings ("$id$v=19$m=19456,t=2,p=1$salt$hash"), the stored form of the console's password hash, and the
// Argon2 check of a password against one. Base64 here is the standard alphabet, strict: libsodium refuses
// missing padding and non-zero leftover bits.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::web {

struct PhcParam {
  std::string name;   // [a-z0-9-]{1,32}
  std::string value;  // [A-Za-z0-9/+.-]+
  bool operator==(const PhcParam&) const = default;
};

struct PhcString {
  std::string id;                      // [a-z0-9-]{1,32}: "argon2id", or any other algorithm's name
  std::optional<std::uint32_t> version;  // "v=19"
  std::vector<PhcParam> params;
  std::optional<std::string> salt;     // as written ([A-Za-z0-9/+.-]+)
  std::optional<std::string> hash;     // as written (unpadded Base64)
  bool operator==(const PhcString&) const = default;
};

// Reads the PHC syntax; the error is a short description of the fault.
std::expected<PhcString, std::string> parse_phc(std::string_view text);

// Base64 of RFC 4648's standard alphabet: with `padded`, '=' padding must be there and canonical; without it,
// no '=' may appear. Leftover bits must be zero either way.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, bool padded);
std::string encode_base64_unpadded(std::span<const std::uint8_t> bytes);

// Whether two byte strings are equal: lengths first, then a comparison whose time does not depend on where they
// differ.
bool equal_constant_time(std::string_view a, std::string_view b);

// The Argon2 parameters a PHC string asks for; m, t and p default to the console's own (19456, 2, 1) and the
// version to 19 when they are left out. Nothing for another algorithm or anything the verifier cannot use.
struct Argon2Params {
  enum class Variant : std::uint8_t { D, I, ID };
  Variant variant;
  std::uint32_t version, m_cost, t_cost, parallelism;
  std::vector<std::uint8_t> salt, hash;
};
std::optional<Argon2Params> argon2_params(const PhcString& phc);

// Argon2 (RFC 9106) over the password with the PHC string's own variant, version, parameters and salt, compared
// with its hash; no secret key. False for anything that does not verify.
bool verify_argon2(std::string_view password, const PhcString& phc);

}  // namespace orvek::web
