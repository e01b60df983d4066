/*
 * Reads PHC hash strings and checks passwords against them with Argon2. parse_phc settles the
 * shape alone, for any algorithm name, and keeps salt and hash as text; argon2_params narrows that
 * to what Argon2 can run and decodes both; verify_argon2 recomputes the hash and compares. A
 * string may therefore parse and still never verify. The base64 and comparison helpers wrap
 * libsodium.
 */
#include "web/auth/phc.h"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>

namespace orvek::web {
namespace {

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
// Wider than base64 by `.` and `-`, because parameter values use it too; a salt that passes may
// still fail to decode in argon2_params.
bool b64_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}
bool is_name(std::string_view s) { return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), name_char); }
bool is_b64_text(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), b64_char); }

// Ten digits are enough for 4294967295; 4294967296 has the length too, but from_chars reports it
// out of range. `0` passes, `019` does not, and a sign or trailing character is refused.
std::optional<std::uint32_t> decimal_u32(std::string_view s) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<PhcString, std::string> parse_phc(std::string_view text) {
  if (text.empty() || text.front() != '$') return std::unexpected("先頭が「$」ではありません");
  std::vector<std::string_view> fields;
  // At least one field comes out, so fields[0] exists; a lone `$` gives an empty one, which fails
  // as a name.
  for (std::size_t start = 1;;) {
    const auto next = text.find('$', start);
    fields.push_back(text.substr(start, next == std::string_view::npos ? next : next - start));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  PhcString out;
  std::size_t i = 0;
  if (!is_name(fields[i])) return std::unexpected("アルゴリズム名が不正です");
  out.id = fields[i++];
  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto v = decimal_u32(fields[i].substr(2));
    if (!v) return std::unexpected("バージョンが不正です");
    out.version = *v;
    ++i;
  }
  // `=` marks a parameter list, since b64_char excludes it and a salt cannot contain it. With the
  // list left out, this field is taken as the salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::string_view list = fields[i++];
    for (std::size_t start = 0;;) {
      const auto comma = list.find(',', start);
      const auto item = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
      const auto eq = item.find('=');
      if (eq == std::string_view::npos || !is_name(item.substr(0, eq)) || !is_b64_text(item.substr(eq + 1)))
        return std::unexpected("パラメーターが不正です");
      PhcParam p{std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))};
      // argon2_params would let the last of two equal names win, so a repeat is refused here.
      if (std::any_of(out.params.begin(), out.params.end(), [&](const PhcParam& q) { return q.name == p.name; }))
        return std::unexpected("パラメーターが重複しています");
      out.params.push_back(std::move(p));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (i < fields.size()) {
    if (!is_b64_text(fields[i])) return std::unexpected("ソルトが不正です");
    out.salt = std::string(fields[i++]);
  }
  if (i < fields.size()) {
    // Decoded just to test it; the text is what is kept. A single field left after the parameters
    // is the salt, so a hash cannot stand without one.
    if (!decode_base64(fields[i], false)) return std::unexpected("ハッシュが不正です");
    out.hash = std::string(fields[i++]);
  }
  if (i < fields.size()) return std::unexpected("余分なフィールドがあります");
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, bool padded) {
  // Leaves room for a partial group at the end: 22 characters give 5 * 3 + 3 = 18 bytes of space
  // for 16 decoded ones.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // No ignored characters and no end pointer: every byte must be part of the encoding.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string encode_base64_unpadded(std::span<const std::uint8_t> bytes) {
  // The length includes the closing NUL: 16 bytes need 23, and the resize below leaves 22
  // characters.
  const std::size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // A difference in length shows at once; for equal lengths the time does not depend on where the
  // bytes differ.
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<Argon2Params> argon2_params(const PhcString& phc) {
  Argon2Params out{};
  if (phc.id == "argon2d")
    out.variant = Argon2Params::Variant::D;
  else if (phc.id == "argon2i")
    out.variant = Argon2Params::Variant::I;
  else if (phc.id == "argon2id")
    out.variant = Argon2Params::Variant::ID;
  else
    return std::nullopt;
  out.version = phc.version.value_or(ARGON2_VERSION_13);
  if (out.version != ARGON2_VERSION_10 && out.version != ARGON2_VERSION_13) return std::nullopt;
  // Defaults for a string that leaves parameters out. Changing them makes such stored hashes fail
  // to verify.
  out.m_cost = 19456;
  out.t_cost = 2;
  out.parallelism = 1;
  for (const auto& p : phc.params) {
    // A value such as `m=abc` gets through parse_phc and is refused here.
    auto v = decimal_u32(p.value);
    if (!v) return std::nullopt;
    if (p.name == "m")
      out.m_cost = *v;
    else if (p.name == "t")
      out.t_cost = *v;
    else if (p.name == "p")
      out.parallelism = *v;
    else
      return std::nullopt;  // a secret key id or associated data: not ours to supply
  }
  if (!phc.salt || !phc.hash) return std::nullopt;
  auto salt = decode_base64(*phc.salt, false);
  auto hash = decode_base64(*phc.hash, false);
  if (!salt || !hash || salt->size() < ARGON2_MIN_SALT_LENGTH || hash->size() < ARGON2_MIN_OUTLEN) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

bool verify_argon2(std::string_view password, const PhcString& phc) {
  auto params = argon2_params(phc);
  if (!params) return false;
  const argon2_type type = params->variant == Argon2Params::Variant::D   ? Argon2_d
                           : params->variant == Argon2Params::Variant::I ? Argon2_i
                                                                         : Argon2_id;
  // The output length enters Argon2's own computation, so it must be that of the stored hash.
  // Costs the library rejects come back as an error code and count as no match.
  std::vector<std::uint8_t> computed(params->hash.size());
  const int rc = argon2_hash(params->t_cost, params->m_cost, params->parallelism, password.data(), password.size(),
                             params->salt.data(), params->salt.size(), computed.data(), computed.size(), nullptr, 0,
                             type, params->version);
  if (rc != ARGON2_OK) return false;
  const bool same = sodium_memcmp(computed.data(), params->hash.data(), computed.size()) == 0;
  sodium_memzero(computed.data(), computed.size());
  return same;
}

}  // namespace orvek::web
