#pragma once
// From quadrant symbols to a slot's hard bits, the slot-type field and its patterns, the reference bursts,
// and the removal of the whole-slot scrambling.
//
// Slot layout (192 symbols, three blocks of 64; S = sync symbols 15..22 of each block):
//
//   block 0: sym 0..14 | S 15..22 | 23..63    data bits   0..111
//   block 1: sym 64..78 | S 79..86 | 87..127  data bits 112..223 (slot-type field: bits 174..189 = sym 103..110)
//   block 2: sym 128..142 | S 143..150 | 151..191  data bits 224..335

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tavel/codes/scramble.h"

namespace orvek::tavel {

inline constexpr std::size_t kSlotSymbols = 192;
inline constexpr std::size_t kSlotTypeFieldBit = 174;
inline constexpr std::size_t kSlotTypeFieldBits = 16;
inline constexpr std::size_t kReferenceBurstBits = 280;
// Largest Hamming distance at which bits 0..279 still count as a reference burst.
inline constexpr std::size_t kReferenceBurstMaxDistance = 40;

using SlotBits = std::array<std::uint8_t, kSlotBits>;

// The 336 data bits of one slot (fewer when fewer than 192 symbols are given; symbols from 192 on are not read).
// Gray map 0 -> 00, 1 -> 01, 2 -> 11, 3 -> 10. A symbol above 3 is a broken invariant.
std::vector<std::uint8_t> symbols_to_bits(std::span<const std::uint8_t> symbols);
// The same into bits, reusing its storage.
void symbols_to_bits(std::span<const std::uint8_t> symbols, std::vector<std::uint8_t>& bits);

// The two bits of a symbol (first bit in bit 1), and the symbol of a bit pair.
std::uint8_t symbol_dibit(std::uint8_t symbol);
std::uint8_t dibit_symbol(std::uint8_t first, std::uint8_t second);

struct SlotTypePattern {
  std::uint8_t type;
  std::uint16_t field;  // bit 174 in the most significant position
};
// The 31 fixed slot-type fields, received as they are (not descrambled).
extern const std::array<SlotTypePattern, 31> slot_type_patterns;

// The four reference bursts (bits 0..279 as received), written as 70 hex digits, MSB first.
extern const std::array<const char*, 4> reference_burst_hex;
const std::array<std::array<std::uint8_t, kReferenceBurstBits>, 4>& reference_bursts();
// Smallest Hamming distance of bits[0..280) to the four reference bursts; none for fewer than 280 bits.
std::optional<std::size_t> reference_burst_distance(std::span<const std::uint8_t> bits);

// The marker some candidates carry in their raw slot-type field.
inline constexpr std::uint16_t slot_marker_pattern = 0b0011000100011000;

// Sixteen bits packed with the first in the most significant position; nothing if any byte is not 0 or 1.
std::optional<std::uint16_t> pack_field(std::span<const std::uint8_t, kSlotTypeFieldBits> field);

std::optional<std::uint8_t> slot_type_from_pattern(std::span<const std::uint8_t> bits);
bool slot_pattern_known(std::span<const std::uint8_t> bits);

struct KnownLinkMatch {
  std::uint8_t group;
  std::uint8_t type;
  bool operator==(const KnownLinkMatch&) const = default;
};
// First entry of the known link patterns (group 0 first, in type order) equal to the field.
std::optional<KnownLinkMatch> match_known_link_pattern(std::span<const std::uint8_t, kSlotTypeFieldBits> field);

// Only exactly 336 bits descramble: lowest bit of each byte XOR the joined sequence.
std::optional<SlotBits> descramble_slot(std::span<const std::uint8_t> bits);

struct DescrambledCandidate {
  std::uint64_t index = 0;  // 0-based index of the vector
  SlotBits bits{};
};

struct MarkedDescrambledCandidate {
  std::uint64_t index = 0;  // records consumed, this one included (the first record gives 1)
  bool marker = false;
  SlotBits bits{};
};

// Steps over the vectors from `cursor`, skipping those that do not descramble; advances the cursor.
std::optional<DescrambledCandidate> next_descrambled_candidate(std::span<const std::vector<std::uint8_t>> vectors,
                                                               std::size_t& cursor);
std::vector<DescrambledCandidate> descrambled_candidates(std::span<const std::vector<std::uint8_t>> vectors);

bool has_slot_marker(std::span<const std::uint8_t> bits);

// As next_descrambled_candidate over any records; bits_of(record) gives the record's bit vector.
template <class Record, class BitsOf>
std::optional<MarkedDescrambledCandidate> next_descrambled_candidate_marked(std::span<const Record> records,
                                                                            std::size_t& cursor, BitsOf bits_of) {
  while (cursor < records.size()) {
    const std::span<const std::uint8_t> bits = bits_of(records[cursor]);
    ++cursor;
    if (auto d = descramble_slot(bits)) return MarkedDescrambledCandidate{cursor, has_slot_marker(bits), *d};
  }
  return std::nullopt;
}

}  // namespace orvek::tavel
