#include "core/tavel/demod/sync_correlation.h"

#include <cstddef>

#include "base/invariant.h"
#include "core/tavel/burst.h"
#include "core/tavel/codes/descramble.h"

namespace orvek::tavel {
namespace {

constexpr std::array<std::size_t, 3> field_start{15, 79, 143};

// Transform k: 0..3 direct rotation by k, 4..7 mirrored (3 - x) then rotation by k - 4.
std::uint8_t transform(std::uint8_t x, unsigned k) {
  if (k < 4) return static_cast<std::uint8_t>((x + k) & 3U);
  if (x > 3) broken_invariant("quadrant symbol above 3");
  return static_cast<std::uint8_t>((3U - x + (k - 4)) & 3U);
}

}  // namespace

SyncCorrelation correlate_sync(std::span<const std::uint8_t> symbols) {
  if (symbols.size() < field_start[2] + 8) broken_invariant("sync correlation needs 151 symbols");
  // counts[k]: matches of transform k; a symbol matches under exactly one direct and one mirrored transform.
  std::array<std::uint64_t, 8> counts{};
  for (std::size_t f = 0; f < 3; ++f) {
    const auto& expected = f < 2 ? sync_pattern_a : sync_pattern_b;
    for (std::size_t i = 0; i < 8; ++i) {
      const unsigned x = symbols[field_start[f] + i];
      if (x > 3) broken_invariant("quadrant symbol above 3");  // the mirrored trials cannot take it
      const unsigned e = expected[i];
      ++counts[(e - x) & 3U];              // (x + r) mod 4 == e
      ++counts[4 + ((e + x + 1) & 3U)];    // (3 - x + r) mod 4 == e, r = e + x - 3
    }
  }
  unsigned best = 0;
  for (unsigned k = 1; k < 8; ++k) {
    if (counts[k] > counts[best]) best = k;
  }
  std::vector<std::uint8_t> transformed(symbols.begin(), symbols.end());
  for (auto& s : transformed) s = transform(s, best);
  SyncCorrelation out;
  out.score = counts[best];
  out.bits = symbols_to_bits(transformed);
  return out;
}

}  // namespace orvek::tavel
