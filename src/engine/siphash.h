#pragma once
// SipHash, a keyed 64-bit hash of a byte string, with the number of compression and finalisation rounds as
// parameters: SipHash-1-3 seeds the constellation's random thinning; SipHash-2-4 is the standard form (the one
// libsodium's crypto_shorthash computes), against which the rounds are checked.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvek::engine {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  bool operator==(const SipKey&) const = default;
};

namespace detail {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

inline std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace detail

// SipHash-c-d of `data` under `key` (the key's bytes being k0 then k1, each little-endian).
template <int CRounds, int DRounds>
std::uint64_t siphash(const SipKey& key, std::span<const std::uint8_t> data) {
  detail::SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
                     key.k1 ^ 0x7465646279746573ull};
  auto compress = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int r = 0; r < CRounds; ++r) s.round();
    s.v0 ^= m;
  };
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) compress(detail::load_le64(data.data() + i, 8));
  compress(detail::load_le64(data.data() + whole, data.size() - whole) |
           (static_cast<std::uint64_t>(data.size() & 0xff) << 56));
  s.v2 ^= 0xff;
  for (int r = 0; r < DRounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline std::uint64_t siphash13(const SipKey& key, std::span<const std::uint8_t> data) {
  return siphash<1, 3>(key, data);
}

}  // namespace orvek::engine
