/*
 * Finds where slots begin in a stream of symbols, together with the rotation and inversion under
 * which the sync fields match. A search scores combinations of phase, rotation and inversion over
 * the whole stream, and the best one is then expanded into one candidate per whole slot. Both
 * searches share the scorer and the expander, which read the sync fields through the same
 * extractor, so they agree on field positions. Nothing is kept between calls.
 */
#include "core/tavel/framesync.h"

namespace orvek::tavel {
namespace {

// The array length of 193 counts the terminating null, so a literal with any other number of
// digits does not compile. The digits themselves are not checked.
constexpr std::array<std::uint8_t, 192> parse_pattern(const char (&digits)[193]) {
  std::array<std::uint8_t, 192> out{};
  for (std::size_t i = 0; i < 192; ++i) out[i] = static_cast<std::uint8_t>(digits[i] - '0');
  return out;
}

inline unsigned matches(const std::array<std::uint8_t, 8>& s, const std::array<std::uint8_t, 8>& p) {
  unsigned n = 0;
  for (std::size_t i = 0; i < 8; ++i) n += s[i] == p[i];
  return n;
}

}  // namespace

const std::array<std::uint8_t, 192> idle_slot_pattern = parse_pattern(
    "0333101201321112330131220102010100003010130102311113013221021203"
    "0330111331223202330131231101220120000302310201203103330123223232"
    "0100103323022120221030322203002212201120203003110232101231220213");

std::optional<std::array<std::uint8_t, 8>> block_sync_symbols(std::span<const std::uint8_t> symbols,
                                                               std::uint64_t p, unsigned block,
                                                               std::uint8_t rotation, bool inverted) {
  // Sync fields are 64 symbols apart and start 15 symbols into their block. With p = 0, block 2
  // reads symbols 143 to 150.
  const std::uint64_t first = p + 64ull * block + 15;
  if (symbols.size() < first + 8) return std::nullopt;
  std::array<std::uint8_t, 8> out;
  for (std::size_t i = 0; i < 8; ++i) out[i] = transform_symbol(symbols[first + i], rotation, inverted);
  return out;
}

std::optional<float> frame_sync_score(std::span<const std::uint8_t> symbols, std::uint64_t p,
                                      std::uint8_t rotation, bool inverted) {
  const std::uint64_t n = symbols.size();
  // Testing p > n first keeps the unsigned n - p from wrapping. A score needs five whole slots,
  // which gives at least 15 fields and 120 examined symbols.
  if (p > n || n - p < 960) return std::nullopt;
  const std::uint64_t slots = (n - p) / 192;
  std::uint64_t total = 0, examined = 0;
  for (std::uint64_t k = 0; k < slots; ++k) {
    for (unsigned b = 0; b < 3; ++b) {
      const auto s = block_sync_symbols(symbols, p + 192 * k, b, rotation, inverted);
      if (!s) continue;
      const unsigned a = matches(*s, sync_pattern_a), bb = matches(*s, sync_pattern_b);
      // Blocks 0 and 1 are expected to carry pattern A and block 2 pattern B. A field that leans
      // to the other pattern adds nothing but still counts as examined, so it pulls the score
      // down. A tie counts for A in the first two blocks and for nothing in the third.
      if (b < 2) {
        if (a >= bb) total += a;
      } else if (bb > a) {
        total += bb;
      }
      examined += 8;
    }
  }
  if (examined == 0) return std::nullopt;
  return static_cast<float>(total) / static_cast<float>(examined);
}

std::vector<FrameSyncCandidate> frame_sync_candidates(std::span<const std::uint8_t> symbols, std::uint64_t p,
                                                      std::uint8_t rotation, bool inverted) {
  std::vector<FrameSyncCandidate> out;
  const std::uint64_t n = symbols.size();
  if (p > n || n - p < 192) return out;
  const std::uint64_t slots = (n - p) / 192;
  out.reserve(static_cast<std::size_t>(slots));
  for (std::uint64_t k = 0; k < slots; ++k) {
    FrameSyncCandidate c;
    c.position = p + 192 * k;
    c.rotation = rotation;
    c.inverted = inverted ? 1 : 0;
    for (unsigned b = 0; b < 3; ++b) {
      const auto s = block_sync_symbols(symbols, c.position, b, rotation, inverted);
      if (!s) continue;
      const unsigned a = matches(*s, sync_pattern_a), bb = matches(*s, sync_pattern_b);
      // Unlike frame_sync_score, the matches are added even when the other pattern fits better, so
      // a slot scores 0 to 24. The subframe flag records which pattern won, with a tie giving 0.
      c.score += b < 2 ? a : bb;
      c.subframes[b] = a < bb ? 1 : 0;
    }
    out.push_back(c);
  }
  return out;
}

// Tries all 1536 combinations of 192 phases, 4 rotations and 2 inversions. The strict comparison
// keeps the first of equal scores, so upright beats inverted, then the lower rotation and the
// lower phase win.
std::vector<FrameSyncCandidate> frame_sync(std::span<const std::uint8_t> symbols) {
  if (symbols.size() < 384) return {};
  float best = -1.0f;
  std::uint64_t best_p = 0;
  std::uint8_t best_r = 0;
  bool best_inv = false;
  for (int inv = 0; inv < 2; ++inv) {
    for (std::uint8_t r = 0; r < 4; ++r) {
      for (std::uint64_t p = 0; p < 192; ++p) {
        const auto s = frame_sync_score(symbols, p, r, inv != 0);
        if (s && *s > best) {
          best = *s;
          best_p = p;
          best_r = r;
          best_inv = inv != 0;
        }
      }
    }
  }
  return frame_sync_candidates(symbols, best_p, best_r, best_inv);
}

std::vector<FrameSyncCandidate> frame_sync_near(std::span<const std::uint8_t> symbols, std::uint64_t centre,
                                                std::uint64_t tolerance) {
  if (symbols.size() < 384) return {};
  float best = -1.0f;
  bool found = false;
  std::uint64_t best_p = 0;
  std::uint8_t best_r = 0;
  bool best_inv = false;
  const std::uint64_t c = centre % 192;
  // Adding a multiple of 192 larger than the tolerance keeps the unsigned sum from going below
  // zero. With centre 5 and tolerance 10, p runs from 187 through 191 and 0 up to 15.
  for (std::uint64_t k = 0; k <= 2 * tolerance; ++k) {
    // Phases wrap around the slot; tolerances beyond a slot simply revisit phases.
    const std::uint64_t p = (c + k + 192 * (tolerance / 192 + 1) - tolerance) % 192;
    for (int inv = 0; inv < 2; ++inv) {
      for (std::uint8_t r = 0; r < 4; ++r) {
        const auto s = frame_sync_score(symbols, p, r, inv != 0);
        if (s && *s > best) {
          best = *s;
          best_p = p;
          best_r = r;
          best_inv = inv != 0;
          found = true;
        }
      }
    }
  }
  // Nothing is found when no phase has the 960 symbols a score needs. The result is then empty
  // rather than candidates at the default phase 0.
  if (!found) return {};
  return frame_sync_candidates(symbols, best_p, best_r, best_inv);
}

}  // namespace orvek::tavel
