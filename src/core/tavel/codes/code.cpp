/*
 * Checks and repairs slot code words by syndrome lookup. Parity rows are parsed from hexadecimal
 * text, transposed into one column per bit, and the columns and their pairwise sums become the
 * keys of the repair maps. Each stage is a static built on first use from the stage before, so
 * callers need no set-up order. Decoding computes the syndrome, then tries a one-bit repair before
 * a two-bit one.
 */
#include "core/tavel/codes/code.h"

#include "base/invariant.h"

namespace orvek::tavel {
namespace {

// The included list must supply 134 strings. Extra entries do not compile, but missing ones become
// null pointers that the row parser would read.
constexpr const char* row_texts[code_word_checks] = {
#include "core/tavel/codes/code_rows.inc"
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

bool test_bit(const PackedWord& w, std::size_t i) { return (w[i / 64] >> (63 - i % 64)) & 1U; }

}  // namespace

std::size_t SyndromeHash::operator()(const Syndrome& s) const noexcept {
  // The syndromes of sparse error patterns are well spread already; a multiply-mix keeps buckets even.
  std::uint64_t h = s[0] * 0x9E3779B97F4A7C15ULL;
  h ^= (s[1] + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
  h ^= (s[2] + 0x165667B19E3779F9ULL) * 0x27D4EB2F165667C5ULL;
  // Multiplication carries only upwards, so a syndrome with just check 0 set (bit 63) would leave
  // the low hash bits unchanged. The shift folds the high bits down.
  return static_cast<std::size_t>(h ^ (h >> 29));
}

PackedWord code_word_row_from_text(const char* text) {
  PackedWord w{};
  bool ended = false;
  for (std::size_t b = 0; b < code_word_bits / 8; ++b) {
    int digits[2] = {0, 0};
    for (int d = 0; d < 2; ++d) {
      // Once the terminator is seen, no later character is read and the remaining digits stay 0,
      // so a short text such as "a" gives a first byte of 160 and zeros after it.
      if (!ended && text[2 * b + d] == '\0') ended = true;
      if (!ended) digits[d] = hex_digit(text[2 * b + d]);
    }
    const auto byte = static_cast<std::uint64_t>(digits[0] * 16 + digits[1]);
    // Byte b holds bits 8b..8b+7 with bit 8b most significant, the same order as the packed word.
    const std::size_t bit = 8 * b;
    // Byte 9 starts at bit 72, so it goes into word 1 shifted left by 48.
    w[bit / 64] |= byte << (56 - bit % 64);
  }
  return w;
}

const std::array<PackedWord, code_word_checks>& code_word_patterns() {
  static const auto rows = [] {
    std::array<PackedWord, code_word_checks> r{};
    for (std::size_t j = 0; j < code_word_checks; ++j) r[j] = code_word_row_from_text(row_texts[j]);
    return r;
  }();
  return rows;
}

const std::array<Syndrome, code_word_bits>& code_word_columns() {
  static const auto cols = [] {
    const auto& rows = code_word_patterns();
    std::array<Syndrome, code_word_bits> c{};
    for (std::size_t i = 0; i < code_word_bits; ++i) {
      for (std::size_t j = 0; j < code_word_checks; ++j) {
        // Transposes the rows: column i collects the checks that include bit i. Check 70 lands in
        // word 1 at bit 57.
        if (test_bit(rows[j], i)) c[i][j / 64] |= std::uint64_t{1} << (63 - j % 64);
      }
    }
    return c;
  }();
  return cols;
}

const std::vector<std::uint16_t>& code_word_positions() {
  static const auto positions = [] {
    const auto& cols = code_word_columns();
    std::vector<std::uint16_t> p;
    for (std::size_t i = 0; i < code_word_bits; ++i) {
      // A zero column means that no check covers the bit, so an error there cannot be seen or
      // repaired.
      if (cols[i] != Syndrome{}) p.push_back(static_cast<std::uint16_t>(i));
    }
    return p;
  }();
  return positions;
}

const CodeWordTable& code_word_table() {
  static const auto table = [] {
    const auto& cols = code_word_columns();
    const auto& pos = code_word_positions();
    CodeWordTable t;
    t.single.reserve(pos.size());
    // If two positions share a column, the lower one keeps the entry, as try_emplace does not
    // overwrite.
    for (auto p : pos) t.single.try_emplace(cols[p], PositionPair{p, no_position});
    t.pair.reserve(pos.size() * (pos.size() - 1) / 2);
    for (std::size_t a = 0; a < pos.size(); ++a) {
      for (std::size_t b = a + 1; b < pos.size(); ++b) {
        const auto& ca = cols[pos[a]];
        const auto& cb = cols[pos[b]];
        const Syndrome s{ca[0] ^ cb[0], ca[1] ^ cb[1], ca[2] ^ cb[2]};
        // Equal columns cancel to zero, which already means a code word, and a sum that matches a
        // single column would never be reached, since decoding looks in the single map first.
        if (s == Syndrome{} || t.single.contains(s)) continue;
        t.pair.try_emplace(s, PositionPair{pos[a], pos[b]});  // the first pair in order wins
      }
    }
    return t;
  }();
  return table;
}

Syndrome code_word_syndrome(std::span<const std::uint8_t> bits) {
  if (bits.size() < code_word_bits) broken_invariant("code word needs 336 bits");
  // The parities of v AND each row, gathered column by column: the syndrome is the XOR of the columns of the
  // set bits, and only the covered positions have non-zero columns.
  const auto& cols = code_word_columns();
  Syndrome s{};
  for (const auto p : code_word_positions()) {
    // Turns the lowest bit into a mask of all ones or all zeros by unsigned wrap-around, so a
    // clear bit adds nothing and no branch is needed.
    const std::uint64_t mask = std::uint64_t{0} - (bits[p] & 1U);
    s[0] ^= cols[p][0] & mask;
    s[1] ^= cols[p][1] & mask;
    s[2] ^= cols[p][2] & mask;
  }
  return s;
}

bool is_code_word(std::span<const std::uint8_t> bits) {
  // The length test must come first, because the syndrome function treats a short input as a
  // broken invariant.
  return bits.size() >= code_word_bits && code_word_syndrome(bits) == Syndrome{};
}

std::optional<std::vector<std::uint64_t>> decode_code_word(std::span<std::uint8_t> bits) {
  if (bits.size() < code_word_bits) return std::nullopt;
  const Syndrome s = code_word_syndrome(bits);
  if (s == Syndrome{}) return std::vector<std::uint64_t>{};
  const auto& table = code_word_table();
  if (auto it = table.single.find(s); it != table.single.end()) {
    // Flipping this bit XORs its column into the syndrome, which equals that column, so the
    // repaired word checks to zero. The pair case below works the same way.
    bits[it->second.first] ^= 1U;
    return std::vector<std::uint64_t>{it->second.first};
  }
  if (auto it = table.pair.find(s); it != table.pair.end()) {
    bits[it->second.first] ^= 1U;
    bits[it->second.second] ^= 1U;
    return std::vector<std::uint64_t>{it->second.first, it->second.second};
  }
  return std::nullopt;
}

}  // namespace orvek::tavel
