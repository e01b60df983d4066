/*
 * Locates slots in a stream of quadrant symbols and turns them into classified burst records. A
 * hypothesis is a slot phase, a rotation and a mirror flag; frame_sync goes through all 192 * 8 =
 * 1536 of them, frame_sync_near only through phases around a centre, and both keep the highest
 * score. The winner goes to frame_sync_candidates, which lays slots 192 symbols apart from that
 * phase, and sync_search then reads those slots with their magnitudes and phases. In a slot the
 * 8-symbol sync fields start at 15, 79 and 143, the first two expecting pattern a and the last
 * pattern b.
 */
#include "core/tavel/demod/framesync.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/sorting.h"
#include "core/tavel/codes/code.h"
#include "core/tavel/codes/descramble.h"

namespace orvek::tavel {
namespace {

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

// Eight symbols (0..3, one per byte) handled side by side: mirror is s XOR 3, rotation an add per byte.
constexpr std::uint64_t kLow2 = 0x0303030303030303ull;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// memcpy allows a field to start at any byte address. Byte order does not matter, because symbols
// and patterns are loaded alike and compared byte by byte.
inline std::uint64_t load8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t pack8(const std::array<std::uint8_t, 8>& a) { return load8(a.data()); }

// With symbols 0..3 a byte reaches at most 3 + 3 = 6 before the mask, so no carry enters its
// neighbour. Symbol 1 mirrored and rotated by 2: 1 XOR 3 = 2, 2 + 2 = 4, masked to 0.
inline std::uint64_t transform8(std::uint64_t s, std::uint8_t rotation, bool inverted) {
  if (inverted) s ^= kLow2;
  return (s + kOnes * rotation) & kLow2;
}

// Folding the two XOR bits together leaves a 1 in each byte that differs, and the multiply gathers
// their sum in the top byte. Both inputs must hold 0..3 per byte. Three differing bytes give 8 - 3
// = 5.
inline unsigned matches8(std::uint64_t t, std::uint64_t pattern) {
  const std::uint64_t x = t ^ pattern;
  // Bytes of 0/1 summed by one multiply (no population-count instruction in the baseline target).
  return 8u - static_cast<unsigned>((((x | (x >> 1)) & kOnes) * kOnes) >> 56);
}

}  // namespace

const std::array<std::uint8_t, 192> idle_slot_pattern = parse_pattern(
    "0333101201321112330131220102010100003010130102311113013221021203"
    "0330111331223202330131231101220120000302310201203103330123223232"
    "0100103323022120221030322203002212201120203003110232101231220213");

std::optional<std::array<std::uint8_t, 8>> block_sync_symbols(std::span<const std::uint8_t> symbols,
                                                               std::uint64_t p, unsigned block,
                                                               std::uint8_t rotation, bool inverted) {
  const std::uint64_t first = p + 64ull * block + 15;
  if (symbols.size() < first + 8) return std::nullopt;
  std::array<std::uint8_t, 8> out;
  for (std::size_t i = 0; i < 8; ++i) out[i] = transform_symbol(symbols[first + i], rotation, inverted);
  return out;
}

// Share of sync symbols that agree, 0..1, over the whole slots from p on. A block adds its count
// only where the expected pattern wins, a tie going to pattern a, but it adds 8 to the divisor
// either way, so a block resembling the other pattern lowers the score.
std::optional<float> frame_sync_score(std::span<const std::uint8_t> symbols, std::uint64_t p,
                                      std::uint8_t rotation, bool inverted) {
  const std::uint64_t n = symbols.size();
  // Testing p > n first keeps the unsigned difference from wrapping. Fewer than 960 symbols, five
  // slots, give no score.
  if (p > n || n - p < 960) return std::nullopt;
  const std::uint64_t slots = (n - p) / 192;
  std::uint64_t total = 0, examined = 0;
  static const std::uint64_t pa = pack8(sync_pattern_a), pb = pack8(sync_pattern_b);
  for (std::uint64_t k = 0; k < slots; ++k) {
    for (unsigned b = 0; b < 3; ++b) {
      const std::uint64_t first = p + 192 * k + 64ull * b + 15;
      if (n < first + 8) continue;
      const std::uint64_t t = transform8(load8(symbols.data() + first), rotation, inverted);
      const unsigned a = matches8(t, pa), bb = matches8(t, pb);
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

// Lists the whole slots from p on without a threshold, so weak ones appear too. Unlike
// frame_sync_score it adds the expected pattern's count even where the other pattern wins: counts
// of 8, 6 and 7 give 21.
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
      c.score += b < 2 ? a : bb;
      c.subframes[b] = a < bb ? 1 : 0;
    }
    out.push_back(c);
  }
  return out;
}

namespace {

// The best-scoring hypothesis so far; only a strictly higher score replaces it, so the first tried wins ties.
struct BestHypothesis {
  float score = -1.0f;
  bool found = false;
  std::uint64_t phase = 0;
  std::uint8_t rotation = 0;
  bool inverted = false;

  void offer(std::span<const std::uint8_t> symbols, std::uint64_t p, std::uint8_t r, bool inv) {
    const auto s = frame_sync_score(symbols, p, r, inv);
    if (s && *s > score) *this = {*s, true, p, r, inv};
  }
};

}  // namespace

std::vector<FrameSyncCandidate> frame_sync(std::span<const std::uint8_t> symbols) {
  if (symbols.size() < 384) return {};
  BestHypothesis best;
  // Every hypothesis reads the sync blocks at the same positions: what a block at position q adds under each
  // transform (pattern a's count where that wins in blocks 0 and 1, pattern b's where that wins in block 2)
  // is counted once per position, and each hypothesis sums its blocks' entries. The totals are whole
  // numbers, so the scores are those of frame_sync_score exactly.
  const std::size_t n = symbols.size();
  if (n >= 960 + 8) {
    static const std::uint64_t pa = pack8(sync_pattern_a), pb = pack8(sync_pattern_b);
    const std::size_t blocks = n - 7;  // positions with 8 symbols from them on
    // One row of `blocks` entries per transform h; the summing loop finds its row as 4 * inv + r,
    // which matches the split of h into rotation h & 3 and mirror flag h >= 4.
    std::vector<std::uint8_t> add_a(8 * blocks), add_b(8 * blocks);
    for (std::size_t q = 0; q < blocks; ++q) {
      const std::uint64_t s8 = load8(symbols.data() + q);
      for (unsigned h = 0; h < 8; ++h) {
        const std::uint64_t t = transform8(s8, static_cast<std::uint8_t>(h & 3), h >= 4);
        const unsigned a = matches8(t, pa), b = matches8(t, pb);
        add_a[h * blocks + q] = static_cast<std::uint8_t>(a >= b ? a : 0);
        add_b[h * blocks + q] = static_cast<std::uint8_t>(b > a ? b : 0);
      }
    }
    // The nesting and the strict comparison match the fallback branch, so ties settle alike:
    // direct before mirrored, then lower rotation, then lower phase.
    for (int inv = 0; inv < 2; ++inv)
      for (std::uint8_t r = 0; r < 4; ++r) {
        const std::size_t h = static_cast<std::size_t>(4 * inv + r);
        const std::uint8_t* ca = add_a.data() + h * blocks;
        const std::uint8_t* cb = add_b.data() + h * blocks;
        for (std::uint64_t p = 0; p < 192; ++p) {
          if (n - p < 960) continue;  // no score: frame_sync_score is absent there
          const std::uint64_t slots = (n - p) / 192;
          std::uint64_t total = 0;
          // A whole slot ends at or before n, so its last field starts at least 49 symbols before
          // the end and q + 128 stays inside the table.
          for (std::uint64_t k = 0; k < slots; ++k) {
            const std::size_t q = static_cast<std::size_t>(p + 192 * k + 15);
            total += ca[q] + ca[q + 64] + cb[q + 128];
          }
          const float score = static_cast<float>(total) / static_cast<float>(24 * slots);
          if (score > best.score) best = {score, true, p, r, inv != 0};
        }
      }
  } else {
    for (int inv = 0; inv < 2; ++inv)
      for (std::uint8_t r = 0; r < 4; ++r)
        for (std::uint64_t p = 0; p < 192; ++p) best.offer(symbols, p, r, inv != 0);
  }
  // With nothing scored the default hypothesis (phase 0, rotation 0, direct) still yields candidates.
  return frame_sync_candidates(symbols, best.phase, best.rotation, best.inverted);
}

// Tolerance counts in symbols on either side of centre. Phase is the outer loop here, so a tie
// goes to the phase met first, counting up from centre - tolerance. Unlike frame_sync, it returns
// nothing when no hypothesis could be scored.
std::vector<FrameSyncCandidate> frame_sync_near(std::span<const std::uint8_t> symbols, std::uint64_t centre,
                                                std::uint64_t tolerance) {
  if (symbols.size() < 384) return {};
  BestHypothesis best;
  const std::uint64_t c = centre % 192;
  // The multiple of 192 added below is larger than the tolerance, so the unsigned subtraction
  // stays above zero. With c = 5 and tolerance 10, k = 0 gives 5 + 192 - 10 = 187 and k = 20 gives
  // 207 mod 192 = 15.
  for (std::uint64_t k = 0; k <= 2 * tolerance; ++k) {
    // Phases wrap around the slot; tolerances beyond a slot simply revisit phases.
    const std::uint64_t p = (c + k + 192 * (tolerance / 192 + 1) - tolerance) % 192;
    for (int inv = 0; inv < 2; ++inv)
      for (std::uint8_t r = 0; r < 4; ++r) best.offer(symbols, p, r, inv != 0);
  }
  if (!best.found) return {};
  return frame_sync_candidates(symbols, best.phase, best.rotation, best.inverted);
}

std::vector<DecodedBurst> sync_search(const DemodResult& demod, const std::vector<FrameSyncCandidate>& candidates) {
  std::vector<DecodedBurst> out;
  const std::size_t n = demod.symbols.size();
  if (candidates.empty()) return out;
  // Phases and magnitudes come with the symbols; a shorter array bounds what can be read.
  const std::size_t usable = std::min({n, demod.phases.size(), demod.magnitudes.size()});

  // The element a full sort would put in the middle: the order is total, so that element is unique.
  std::vector<float> sorted = demod.magnitudes;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  if (!sorted.empty()) std::nth_element(sorted.begin(), middle, sorted.end(), total_order_less<float>);
  const float median = sorted.empty() ? 0.0f : *middle;
  const float loud = 1.3f * median;
  const std::uint8_t rotation = candidates.front().rotation;
  const bool inverted = candidates.front().inverted != 0;

  out.reserve(candidates.size());
  std::array<std::uint8_t, kSlotSymbols> t;
  for (const FrameSyncCandidate& c : candidates) {
    const std::uint64_t o = c.position;
    // Stopping here relies on candidates in ascending position, as frame_sync_candidates makes
    // them: later slots would run past the end too.
    if (o + kSlotSymbols > usable) break;
    float mag = 0.0f, gx = 0.0f, gy = 0.0f;
    unsigned idle = 0;
    for (std::size_t i = 0; i < kSlotSymbols; ++i) {
      t[i] = transform_symbol(demod.symbols[o + i], rotation, inverted);
      idle += t[i] == idle_slot_pattern[i];
      mag += demod.magnitudes[o + i];
      // Points a quarter turn apart share one angle once multiplied by four: pi/4 and 3pi/4 become
      // pi and 3pi. Phases on such a grid add up to a length near 192 and scattered ones largely
      // cancel, so gridlock lies between about 0 and 1.
      gx += std::cos(4.0f * demod.phases[o + i]);
      gy += std::sin(4.0f * demod.phases[o + i]);
    }
    const float a = mag / 192.0f;
    DecodedBurst b;
    b.position = 2 * o;
    b.amp_ratio = median > 0.0f ? a / median : 0.0f;
    b.gridlock = std::hypot(gx, gy) / 192.0f;
    b.midamble = static_cast<float>(c.score) / 24.0f;
    const float idle_fraction = static_cast<float>(idle) / 192.0f;
    // Idle is tested first, so an idle slot is not classed usable however well its sync fits; 173
    // of 192 matches (0.901) are enough, 172 (0.896) are not. Loudness alone does not make a burst
    // usable: it also takes 12 of 24 sync symbols and gridlock above 0.6.
    if (a >= loud || b.gridlock > 0.5f) {
      if (idle_fraction > 0.9f) {
        b.burst_class = kBurstIdle;
      } else if (b.midamble >= 0.5f && b.gridlock > 0.6f) {
        b.burst_class = kBurstUsable;
      } else {
        b.burst_class = kBurstUnusable;
      }
    } else {
      b.burst_class = kBurstUnusable;
    }
    set_burst_bits(b, symbols_to_bits(t));
    b.code_ok = is_code_word(b.bits);
    b.subframes = c.subframes;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace orvek::tavel
