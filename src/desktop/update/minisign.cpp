/*
 * Decodes minisign public keys and checks signature texts against them with libsodium. Text is
 * broken down by file_text, lines and base64 into binary records of fixed size: two bytes of
 * algorithm, eight of key id, then the key or the signature. verify_signature compares the key ids
 * first, then checks the signature over the message, then the global one over signature and
 * trusted comment; success needs all three.
 */
#include "desktop/update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace orvek::desktop::update {

namespace {

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is
  // failure. The static runs it once, even with several threads calling.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  text = trim(text);
  // An upper bound, cut to the real length below: 100 characters reserve 78 bytes and may decode
  // to 74. The extra 3 cover lengths that are not a multiple of 4.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, decoding stops at a foreign character without an error. The
  // comparison with the end of the text is what refuses input that decoded only in part.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The views point into the given text, so the caller must keep it alive; both callers hold it in a
// local string. Blank lines are dropped and do not count.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    // Only the line end goes: a trusted comment is signed with any blanks it ends in.
    std::string_view line = s.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim(line).empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The blank at the end belongs to the prefix: what follows it is taken byte for byte as the signed
// comment.
constexpr std::string_view kTrusted = "trusted comment: ";

// A file's text given as is or as Base64 of it.
std::string file_text(std::string_view given) {
  if (trim(given).starts_with(kUntrusted)) return std::string(given);
  if (auto bytes = base64(given)) return std::string(bytes->begin(), bytes->end());
  return std::string(given);
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view configured) {
  const std::string bad = "The public key could not be decoded";
  if (!sodium_ready()) return std::unexpected(bad);
  const auto is_key = [](const std::optional<std::vector<std::uint8_t>>& r) {
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key.
    return r && r->size() == 42 && (*r)[0] == 'E' && (*r)[1] == 'd';
  };
  // A key line is Base64 as well, so it is tried first: read as the Base64 of a file, its bytes could split
  // into a "line" that decodes too.
  std::optional<std::vector<std::uint8_t>> raw = base64(configured);
  if (!is_key(raw)) {
    raw.reset();
    const std::string text = file_text(configured);
    for (std::string_view line : lines(text)) {
      if (line.starts_with(kUntrusted)) continue;
      // Only the first line that is not a comment is tried; if it does not decode to a key, later
      // lines are not searched.
      raw = base64(line);
      break;
    }
  }
  if (!is_key(raw)) return std::unexpected(bad);
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<void, std::string> verify_signature(std::span<const std::uint8_t> message, std::string_view signature,
                                                  const PublicKey& key) {
  const std::string bad = "The signature could not be decoded";
  if (!sodium_ready()) return std::unexpected(bad);
  const std::string text = file_text(signature);
  std::vector<std::string_view> ls = lines(text);
  // untrusted comment, signature, trusted comment, global signature
  if (ls.size() != 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted)) return std::unexpected(bad);
  auto sig = base64(ls[1]);
  auto global = base64(ls[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is the bare
  // 64. The sizes are checked before the fixed offsets below are read.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return std::unexpected(bad);
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(bad);
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return std::unexpected(std::string(kKeyMismatchText));
  const std::uint8_t* ed = sig->data() + 10;

  int ok;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(ed, digest.data(), digest.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(ed, message.data(), message.size(), key.key.data());
  }
  if (ok != 0) return std::unexpected(std::string(kVerifyFailedText));

  // The trusted comment is signed together with the signature itself.
  const std::string_view comment = ls[2].substr(kTrusted.size());
  // The signed data is the bare 64-byte signature, without algorithm and key id, followed by the
  // comment without its prefix: a comment of 20 bytes gives 84.
  std::vector<std::uint8_t> signed_comment(ed, ed + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
    return std::unexpected(std::string(kVerifyFailedText));
  return {};
}

}  // namespace orvek::desktop::update
