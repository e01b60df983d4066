#pragma once
// minisign signatures on libsodium: the public key of the updater's configuration (Base64 of a minisign public-key
// file), and a signature file's text checked against it: the key id, Ed25519 over the message ("Ed") or over its
// BLAKE2b-512 ("ED"), then the global signature over the signature and its trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orvek::desktop::update {

inline constexpr std::string_view kKeyMismatchText =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerifyFailedText = "The signature verification failed";

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The configuration's "pubkey": Base64 of the public-key file's text ("untrusted comment: …" and the key line).
// The key line alone is read as well.
std::expected<PublicKey, std::string> read_public_key(std::string_view configured);

// `signature`: the signature file's text, or Base64 of it.
std::expected<void, std::string> verify_signature(std::span<const std::uint8_t> message, std::string_view signature,
                                                  const PublicKey& key);

}  // namespace orvek::desktop::update
