/*
 * Turns quadrant symbols into slot bits, recognises slot types and removes the slot scrambling.
 * Type detection works on the bits as received: it compares a 16-bit field with fixed and link
 * patterns, then falls back to the distance from the reference bursts. Descrambling is a separate
 * path that yields a new bit array and leaves its input alone. The candidate functions walk a list
 * of bit vectors with a cursor owned by the caller, so a search can stop and resume.
 */
#include "core/tavel/codes/descramble.h"

#include <algorithm>
#include <cstdlib>

#include "base/invariant.h"
#include "core/tavel/codes/link_fec.h"

namespace orvek::tavel {

// Searched from the top, with the first equal field deciding. Several fields may share a type, but
// a field must not be listed under two types, or the later entry is never found.
const std::array<SlotTypePattern, 31> slot_type_patterns{{
    {0, 0b0101000110101110},  {0, 0b0101100000011011},  {1, 0b1101001010110101},  {1, 0b1101101100000000},
    {2, 0b1010000110101110},  {2, 0b1010100000011011},  {3, 0b0010001010110101},  {3, 0b0010101100000000},
    {4, 0b0010111111000110},  {4, 0b1111010010010011},  {5, 0b0101001111011111},  {5, 0b0101101011010010},
    {6, 0b1111000010010101},  {6, 0b1111100100100000},  {7, 0b1110011100100011},  {7, 0b1110111010010110},
    {8, 0b1001011011010000},  {8, 0b1001111101100101},  {9, 0b0001010111001011},  {9, 0b0001110001111110},
    {10, 0b0000001111011010}, {10, 0b0000101001101111}, {11, 0b1000000011000001}, {11, 0b1000100101110100},
    {12, 0b0101011011100111}, {12, 0b1000110110110010}, {12, 0b0011010111110111}, {12, 0b1110111010100010},
    {14, 0b1101000011111000}, {15, 0b0010000001011101}, {15, 0b0010100111101000},
}};

const std::array<const char*, 4> reference_burst_hex{
    "2A4F1B5713B100846139561BDB7228543FB1A1660DC236C9D3694C1EFA8FD368223980",
    "2A4F1B5713B100846139561BDB7228543DB18375AF87BA896940C80C4F292D98223980",
    "2A4F1B57115100846139561BDB7228543FB0E5D1138D5B9C79154DB6281903A8223980",
    "2A4F1B57115100846139561BDB7228543DB0C7C2B1C8D7DCC33CC9A49DBFFD58223980",
};

namespace {

// Neighbouring symbols differ in one bit, including 3 and 0, so mistaking a symbol for the next
// quadrant costs a single bit error.
constexpr std::array<std::uint8_t, 4> kSymbolDibit{0b00, 0b01, 0b11, 0b10};

bool is_sync_position(std::size_t k) { return k >= 15 && k <= 22; }

// Accepts only 0-9 and upper-case A-F, so the reference strings must keep to those; other
// characters are not detected.
unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>(c - 'A' + 10);
}

std::optional<std::uint8_t> fixed_slot_type(std::uint16_t field) {
  for (const auto& p : slot_type_patterns) {
    if (p.field == field) return p.type;
  }
  return std::nullopt;
}

// The fixed-size subspan needs at least 190 bits and does not check for them, so callers must test
// the length first. An empty result means that the field holds a byte other than 0 or 1.
std::optional<std::uint16_t> field_of(std::span<const std::uint8_t> bits) {
  return pack_field(bits.subspan<kSlotTypeFieldBit, kSlotTypeFieldBits>());
}

}  // namespace

std::uint8_t symbol_dibit(std::uint8_t symbol) {
  if (symbol > 3) broken_invariant("quadrant symbol above 3");
  return kSymbolDibit[symbol];
}

std::uint8_t dibit_symbol(std::uint8_t first, std::uint8_t second) {
  // Indexed by the bit pair, this inverts the Gray map: pair 10 is index 2 and gives symbol 3,
  // pair 11 is index 3 and gives symbol 2.
  static constexpr std::array<std::uint8_t, 4> kDibitSymbol{0, 1, 3, 2};
  return kDibitSymbol[((first & 1u) << 1) | (second & 1u)];
}

std::vector<std::uint8_t> symbols_to_bits(std::span<const std::uint8_t> symbols) {
  std::vector<std::uint8_t> bits;
  symbols_to_bits(symbols, bits);
  return bits;
}

void symbols_to_bits(std::span<const std::uint8_t> symbols, std::vector<std::uint8_t>& bits) {
  // Clearing keeps the capacity, so a vector reused from slot to slot is not allocated again.
  bits.clear();
  bits.reserve(kSlotBits);
  const std::size_t n = std::min(symbols.size(), kSlotSymbols);
  for (std::size_t i = 0; i < n; ++i) {
    // Sync symbols carry no data, which leaves 56 of each 64 symbols and 3 * 56 * 2 = 336 bits.
    // Symbol 23 therefore supplies bits 30 and 31. The skip comes before the range check, so a
    // sync symbol above 3 passes unnoticed.
    if (is_sync_position(i % 64)) continue;
    const std::uint8_t d = symbol_dibit(symbols[i]);
    bits.push_back(static_cast<std::uint8_t>(d >> 1));
    bits.push_back(static_cast<std::uint8_t>(d & 1u));
  }
}

std::optional<std::size_t> reference_burst_distance(std::span<const std::uint8_t> bits) {
  if (bits.size() < kReferenceBurstBits) return std::nullopt;
  std::size_t best = kReferenceBurstBits;
  for (const auto& ref : reference_bursts()) {
    std::size_t d = 0;
    // Whole bytes are compared, so a value other than 0 or 1 counts as a mismatch against each
    // reference.
    for (std::size_t k = 0; k < kReferenceBurstBits; ++k) d += bits[k] != ref[k];
    best = std::min(best, d);
  }
  return best;
}

const std::array<std::array<std::uint8_t, kReferenceBurstBits>, 4>& reference_bursts() {
  static const auto table = [] {
    std::array<std::array<std::uint8_t, kReferenceBurstBits>, 4> t{};
    for (std::size_t r = 0; r < t.size(); ++r) {
      for (std::size_t i = 0; i < kReferenceBurstBits; ++i) {
        // Each digit holds four bits, highest first: i = 6 reads digit 1 shifted right by 1.
        t[r][i] = static_cast<std::uint8_t>((hex_value(reference_burst_hex[r][i / 4]) >> (3 - i % 4)) & 1u);
      }
    }
    return t;
  }();
  return table;
}

std::optional<std::uint16_t> pack_field(std::span<const std::uint8_t, kSlotTypeFieldBits> field) {
  unsigned v = 0;
  for (std::uint8_t b : field) {
    // Refuses such a byte instead of masking it, since a larger value would spill into the bits
    // already packed.
    if (b > 1) return std::nullopt;
    v = (v << 1) | b;
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<KnownLinkMatch> match_known_link_pattern(std::span<const std::uint8_t, kSlotTypeFieldBits> field) {
  const auto& table = known_link_patterns();
  for (std::size_t g = 0; g < table.size(); ++g) {
    for (const auto& entry : table[g]) {
      // Only the start of the pattern is passed, so each table entry must hold at least 16
      // elements.
      if (std::equal(field.begin(), field.end(), entry.pattern.begin())) {
        return KnownLinkMatch{static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(entry.type)};
      }
    }
  }
  return std::nullopt;
}

std::optional<std::uint8_t> slot_type_from_pattern(std::span<const std::uint8_t> bits) {
  if (bits.size() < kSlotTypeFieldBit + kSlotTypeFieldBits) return std::nullopt;
  if (const auto field = field_of(bits)) {
    // Exact matches go first because the reference test tolerates many wrong bits and could
    // otherwise override a clear field.
    if (const auto t = fixed_slot_type(*field)) return t;
    if (const auto m = match_known_link_pattern(bits.subspan<kSlotTypeFieldBit, kSlotTypeFieldBits>())) return m->type;
  }
  // Also reached when the field could not be packed. A distance of 40 still counts and 41 does
  // not; with 190 to 279 bits there is no distance and so no match.
  if (const auto d = reference_burst_distance(bits); d && *d <= kReferenceBurstMaxDistance) return 12;
  return std::nullopt;
}

bool slot_pattern_known(std::span<const std::uint8_t> bits) {
  if (bits.size() < kSlotTypeFieldBit + kSlotTypeFieldBits) return false;
  // Link patterns are not consulted here, so a slot can get a type from slot_type_from_pattern and
  // still count as unknown.
  if (const auto field = field_of(bits); field && fixed_slot_type(*field)) return true;
  const auto d = reference_burst_distance(bits);
  return d && *d <= kReferenceBurstMaxDistance;
}

std::optional<SlotBits> descramble_slot(std::span<const std::uint8_t> bits) {
  // Bit k is paired with element k of the sequence, so a vector of another length is refused, not
  // cut or padded.
  if (bits.size() != kSlotBits) return std::nullopt;
  const auto joined = joined_pn9_sequence();
  SlotBits out{};
  for (std::size_t k = 0; k < kSlotBits; ++k) out[k] = static_cast<std::uint8_t>((bits[k] & 1u) ^ joined[k]);
  return out;
}

std::optional<DescrambledCandidate> next_descrambled_candidate(std::span<const std::vector<std::uint8_t>> vectors,
                                                               std::size_t& cursor) {
  while (cursor < vectors.size()) {
    // The cursor moves on before the attempt, so a refused vector is not tried again. With lengths
    // 336, 10, 336 the calls return indexes 0 and 2, then nothing.
    const std::size_t index = cursor++;
    if (auto d = descramble_slot(vectors[index])) return DescrambledCandidate{index, *d};
  }
  return std::nullopt;
}

std::vector<DescrambledCandidate> descrambled_candidates(std::span<const std::vector<std::uint8_t>> vectors) {
  std::vector<DescrambledCandidate> out;
  std::size_t cursor = 0;
  while (auto c = next_descrambled_candidate(vectors, cursor)) {
    // Reserving after the first hit means that a list without candidates allocates nothing.
    if (out.empty()) out.reserve(4);
    out.push_back(*c);
  }
  return out;
}

bool has_slot_marker(std::span<const std::uint8_t> bits) {
  if (bits.size() < kSlotTypeFieldBit + kSlotTypeFieldBits) return false;
  const auto field = field_of(bits);
  // Expects the bits as received, not descrambled ones. The match is exact, and a field that
  // cannot be packed counts as unmarked.
  return field && *field == slot_marker_pattern;
}

}  // namespace orvek::tavel
