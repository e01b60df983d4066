#pragma once
// The outer code that guards the A-to-B link word of an uplink slot.
//
// Word w[0..13], packed from slot bits 142..253, eight bits per byte, MSB first
// (bit 142 is bit 7 of w[0], bit 253 is bit 0 of w[13]):
//
//   w[0..3]   payload
//   w[4..5]   identifier, big-endian
//   w[6..7]   CRC field: CRC-16 0x1021 over w[0..5] (initial 0, bytes fed LSB first, final XOR 0x0E10);
//             w[6] is the CRC's high byte bit-reversed, w[7] its low byte bit-reversed
//   w[8..13]  Reed-Solomon check bytes: sum_i w[i] x^i has the roots 1, a, ..., a^5 in GF(2^8) mod 0x171
//
// The receiver knows which identifier a slot must carry, so identifier bytes that differ from it are known
// to be wrong. The decoder corrects up to five bytes by solving the check equations for every set of
// positions of growing size and answers only when exactly one valid word is found at the smallest size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvek::datalink {

inline constexpr std::size_t kOuterWordBytes = 14;
inline constexpr std::size_t kOuterFirstBit = 142;
inline constexpr std::size_t kOuterMinBits = kOuterFirstBit + 8 * kOuterWordBytes;  // 254
inline constexpr unsigned kOuterMaxCorrected = 5;

using OuterWord = std::array<std::uint8_t, kOuterWordBytes>;
using OuterSyndromes = std::array<std::uint8_t, 6>;

// Built once on first use, then shared read-only by every thread.
struct OuterTables {
  std::array<std::array<std::uint8_t, 256>, 256> mul;  // mul[a][b] = a*b
  std::array<std::uint8_t, 256> inv;                   // inv[a]*a = 1; inv[0] = 0
  std::array<std::array<std::uint8_t, 14>, 6> H;       // H[r][i] = a^(r*i)
  std::array<std::array<std::uint8_t, 8>, 6> P;        // w[8+r] = sum_j P[r][j] * w[j]
};

const OuterTables& outer_tables();

OuterSyndromes outer_syndromes(const OuterWord& w);

// The CRC-16 of six bytes, before it is written bit-reversed into w[6..7].
std::uint16_t outer_crc(std::span<const std::uint8_t, 6> bytes);

// Systematic encoder: payload in word order plus identifier give the whole code word.
OuterWord outer_encode(std::span<const std::uint8_t, 4> payload, std::uint16_t identifier);

// The word carries `identifier`, all syndromes are zero, the CRC field matches and re-encoding gives it back.
bool outer_word_valid(const OuterWord& w, std::uint16_t identifier);

// Every k-element subset of the ascending `positions`, each ascending, in lexicographic order. k = 0 gives one
// empty subset; fewer than k positions give none.
std::vector<std::vector<std::uint8_t>> position_subsets(std::span<const std::uint8_t> positions, std::size_t k);

struct OuterResult {
  OuterWord word{};
  unsigned corrected = 0;  // size of the position set solved for (0..5)

  bool operator==(const OuterResult&) const = default;
};

// The word of slot bits 142..253 (only bit 0 of each element counts), MSB-first; zeros past the end.
OuterWord outer_word_of(std::span<const std::uint8_t> bits);

// Writes w into slot bits 142..253 (a corrected word back into its slot, or a built word into a new one);
// bits past the end of the sequence are not written.
void store_outer_word(std::span<std::uint8_t> bits, const OuterWord& w);

// Decodes the slot's word against the expected identifier. Absent for fewer than 254 bits, for a word that
// cannot be corrected within five positions, and for an ambiguous word. Allocates nothing.
std::optional<OuterResult> outer_decode(std::span<const std::uint8_t> bits, std::uint16_t identifier);

// The slot's word when it is valid as received, with the identifier it carries itself (no search).
std::optional<OuterWord> outer_decode_candidates(std::span<const std::uint8_t> bits);

}  // namespace orvek::datalink
