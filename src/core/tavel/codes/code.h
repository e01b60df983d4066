#pragma once
// Slot code words: 134 parity checks over a slot's 336 hard bits. A zero syndrome marks a code word;
// `decode_code_word` repairs one or two wrong bits by table lookup.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace orvek::tavel {

inline constexpr std::size_t code_word_bits = 336;
inline constexpr std::size_t code_word_checks = 134;

// 336 bits, most significant bit first: bit i is bit 63 - (i mod 64) of word i / 64.
using PackedWord = std::array<std::uint64_t, 6>;
// 134 check bits, most significant bit first: bit j is bit 63 - (j mod 64) of word j / 64.
using Syndrome = std::array<std::uint64_t, 3>;

struct SyndromeHash {
  std::size_t operator()(const Syndrome& s) const noexcept;
};

inline constexpr std::uint16_t no_position = 0xFFFF;

struct PositionPair {
  std::uint16_t first = no_position;
  std::uint16_t second = no_position;
  bool operator==(const PositionPair&) const = default;
};

struct CodeWordTable {
  std::unordered_map<Syndrome, PositionPair, SyndromeHash> single;  // column -> (position, no_position)
  std::unordered_map<Syndrome, PositionPair, SyndromeHash> pair;    // sum of two columns -> (p, q), p < q
};

// The tables are built once, on first use (thread-safe), and read-only afterwards.
const std::array<PackedWord, code_word_checks>& code_word_patterns();
const std::array<Syndrome, code_word_bits>& code_word_columns();
// Positions whose column is not zero, ascending.
const std::vector<std::uint16_t>& code_word_positions();
const CodeWordTable& code_word_table();

// One row from its 84-digit hexadecimal text; a character outside 0-9 and a-f counts as 0.
PackedWord code_word_row_from_text(const char* text);

Syndrome code_word_syndrome(std::span<const std::uint8_t> bits);
bool is_code_word(std::span<const std::uint8_t> bits);  // false for fewer than 336 bits

// Corrects up to two wrong bits in place. Result: the positions flipped (empty for a code word), or none
// when there are fewer than 336 bits or the syndrome is in neither map; the bits are then unchanged.
std::optional<std::vector<std::uint64_t>> decode_code_word(std::span<std::uint8_t> bits);

}  // namespace orvek::tavel
