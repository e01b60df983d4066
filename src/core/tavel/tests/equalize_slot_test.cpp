// The slot equaliser on whole slots: its argument checks, inversion and frequency handling, refinement and the
// training-field counts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "core/tavel/equalizer/equalize.h"
#include "core/tavel/test_support/equalize_fixture.h"

namespace orvek::tavel {
namespace {

using testing::kLead;
using testing::make_slot;

// Exercises the slot equaliser from outside and then against a second implementation. The first
// tests feed generated slots, some conjugated, detuned or mistimed, through equalize_slot and
// compare the decided symbols with those sent, while smaller tests fix the training-match counts,
// the rotation measure and the phase ramp those results rest on. The last test rebuilds the chain
// in reference_equalize: sample a grid, pick its orientation, remove rotation, train short taps,
// refine long ones, choose. It demands exactly equal points, symbols and taps, so the order of
// floating-point steps matters as well as the outcome.
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Conjugation mirrors the spectrum, which is how the tests make an inverted slot. The argument is
// a copy, so the caller's samples stay as they were.
std::vector<Sample> conjugated(std::vector<Sample> x) {
  for (auto& v : x) v = std::conj(v);
  return x;
}

TEST(EqualizeSlot, RefusesArgumentsThatDoNotFitTheSlot) {
  const auto slot = make_slot(1);
  // With kLead = 40, u is 8 · 37 = 296 and the last point sits at 296 + 1616 = 1912. Interpolation
  // there also reads sample 1913, so 1913 samples are refused and 1914 are enough.
  const std::span<const Sample> all(slot.samples);
  // u = 8 · (start − 3) + offset; the last grid point is u + 1616 and must lie before the last sample.
  const std::size_t boundary = 8 * (kLead - 3) + 1616 + 1;
  ASSERT_LT(boundary, all.size());
  struct Case {
    const char* name;
    std::span<const Sample> samples;
    std::uint64_t sps;
    std::uint64_t start;
    float offset;
    bool ok;
  };
  // Each refused row breaks one limit. For the overflow row, 8 · 2^62 = 2^65 does not fit 64 bits
  // and would wrap to 0, so the product has to be checked before it is used as a position.
  const Case cases[] = {
      {"clean", all, 8, kLead, 0.0f, true},
      {"sps 7", all, 7, kLead, 0.0f, false},
      {"sps 0", all, 0, kLead, 0.0f, false},
      {"NaN offset", all, 8, kLead, std::nanf(""), false},
      {"infinite offset", all, 8, kLead, std::numeric_limits<float>::infinity(), false},
      {"u just below 0", all, 8, 3, -0.25f, false},
      {"u below 0", all, 8, 2, 0.0f, false},
      {"sps * start overflows", all, 8, std::uint64_t{1} << 62, 0.0f, false},
      {"last point on the last sample", all.first(boundary), 8, kLead, 0.0f, false},
      {"last point before the last sample", all.first(boundary + 1), 8, kLead, 0.0f, true},
      {"one sample", all.first(1), 2, 0, 0.0f, false},
      {"no samples", {}, 8, kLead, 0.0f, false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalize_slot(c.samples, c.sps, c.start, c.offset).has_value(), c.ok) << c.name;
}

TEST(EqualizeSlot, NonFiniteOrSilentInputGivesNone) {
  const auto slot = make_slot(2);
  EXPECT_FALSE(equalize_slot(std::vector<Sample>(slot.samples.size()), 8, kLead, 0.0f));
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    auto x = slot.samples;
    // Sample 8 · 40 + 700 = 1020 falls exactly on grid point (1020 − 296) / 4 = 181, so the bad
    // value does enter the grid.
    x[8 * kLead + 700] = Sample(bad, 0.0f);
    EXPECT_FALSE(equalize_slot(x, 8, kLead, 0.0f)) << bad;
  }
  // A bad sample outside the grid does not matter.
  auto x = slot.samples;
  x.back() = Sample(std::nanf(""), 0.0f);
  EXPECT_TRUE(equalize_slot(x, 8, kLead, 0.0f));
}

TEST(EqualizeSlot, CleanSlotComesBackWithTheRefinedTaps) {
  for (unsigned seed : {3u, 4u}) {
    const auto slot = make_slot(seed);
    const auto eq = equalize_slot(slot.samples, 8, kLead, 0.0f);
    ASSERT_TRUE(eq) << seed;
    EXPECT_EQ(eq->symbols, slot.symbols);
    // 24 is a full match: three training blocks of eight symbols each.
    EXPECT_EQ(match_candidate_bits(eq->symbols, all_training_blocks, 3), 24);
    EXPECT_EQ(eq->points.size(), kGridPoints);
    EXPECT_EQ(eq->span, kEqualizerSpan);
    // Equal training counts keep the decision-directed result.
    EXPECT_EQ(eq->taps.size(), kLongTaps);
    // The returned points and taps reproduce the symbols.
    const auto again = decide_symbols(eq->points, eq->span, eq->taps);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, eq->symbols);
  }
}

// Points can be compared exactly, not just closely: interpolation weights are real, so conjugating
// the samples and then the grid only flips the sign of the imaginary parts twice.
TEST(EqualizeSlot, SpectrallyInvertedSlotReadsAsTheClean) {
  const auto slot = make_slot(5, 25.0);
  const auto direct = equalize_slot(slot.samples, 8, kLead, 0.0f);
  const auto inverted = equalize_slot(conjugated(slot.samples), 8, kLead, 0.0f);
  ASSERT_TRUE(direct && inverted);
  EXPECT_EQ(inverted->symbols, slot.symbols);
  EXPECT_EQ(inverted->symbols, direct->symbols);
  // The conjugated grid is the one used, so the points are those of the direct reading.
  EXPECT_EQ(inverted->points, direct->points);
}

TEST(EqualizeSlot, RemovesCarrierOffsetsAndTimingErrors) {
  struct Case {
    const char* name;
    double hz;
    float timing;
  };
  const Case cases[] = {
      {"+150 Hz", 150.0, 0.0f},   {"-420 Hz", -420.0, 0.0f},  {"+900 Hz", 900.0, 0.0f},
      {"timing +2", 0.0, 2.0f},   {"timing -2", 0.0, -2.0f},  {"timing +1.25, -300 Hz", -300.0, 1.25f},
  };
  for (const auto& c : cases) {
    const auto slot = make_slot(6, 30.0, kTwoPi * c.hz / 38400.0);
    // The slot itself is not shifted; the wrong offset is handed to the equaliser instead. At 8
    // samples per symbol, an offset of 2 samples is a quarter of a symbol.
    const auto eq = equalize_slot(slot.samples, 8, kLead, c.timing);
    ASSERT_TRUE(eq) << c.name;
    EXPECT_EQ(eq->symbols, slot.symbols) << c.name;
  }
}

TEST(MatchCandidateBits, CountsTrainingSymbolsOfTheListedBlocks) {
  auto symbols = testing::slot_symbols(testing::random_bits(336, 7));
  // One wrong symbol in block 0, two in block 2.
  symbols[15] ^= 1;
  // 143 and 150 are the first and last symbols of block 2, so both of its ends are covered. XOR
  // with a nonzero value below 4 gives a different symbol that is still in range.
  symbols[143] ^= 2;
  symbols[150] ^= 3;
  // Data symbols are not looked at.
  symbols[14] ^= 1;
  symbols[23] ^= 1;
  struct Case {
    std::vector<std::uint8_t> blocks;
    std::size_t count;
    std::uint8_t expected;
  };
  // Only the first `count` entries of the list are used: {2, 0, 1} with count 2 gives 6 + 7 = 13.
  // A repeated block counts again, so {1, 1} gives 16, and a count of 0 gives 0.
  const Case cases[] = {
      {{0, 1, 2}, 3, 21}, {{0}, 1, 7}, {{1}, 1, 8}, {{2}, 1, 6}, {{2, 0, 1}, 2, 13}, {{1, 1}, 2, 16}, {{0, 1, 2}, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(match_candidate_bits(symbols, c.blocks, c.count), c.expected);
  // Block 2 needs symbols up to 150.
  const std::span<const std::uint8_t> short_slot(symbols.data(), 151);
  EXPECT_EQ(match_candidate_bits(short_slot, std::vector<std::uint8_t>{2}, 1), 6);
}

TEST(MatchCandidateBitsDeath, TooFewSymbolsForABlockStops) {
  // Indices end at 149, one short of block 2's last symbol. This must stop the process rather than
  // return a smaller count.
  const std::vector<std::uint8_t> symbols(150);
  EXPECT_DEATH(match_candidate_bits(symbols, std::vector<std::uint8_t>{2}, 1), "too few symbols");
}

TEST(EqualizerCandidateCount, HeldOutBlocksOfACleanSlotAllDecide) {
  const auto slot = make_slot(8);
  const auto eq = equalize_slot(slot.samples, 8, kLead, 0.0f);
  ASSERT_TRUE(eq);
  EXPECT_EQ(equalizer_candidate_count(eq->points, kEqualizerSpan, kShortTaps, kLoadingDelta), 24u);
  // An all-zero grid cannot be trained, and that shows up as a count of 0, not as a separate
  // error.
  EXPECT_EQ(equalizer_candidate_count(std::vector<Point>(kGridPoints), kEqualizerSpan, kShortTaps, kLoadingDelta), 0u);

  // Wreck block 2's training instants: the block trained from 0 and 1 no longer matches there, and training
  // with block 2 gets worse for the others.
  auto points = eq->points;
  // Instant k is point 10 + 2k, so these are instants 143, 145, 147, 149 and 151. Block 2's eight
  // steps join instants 143 to 151, and each step has exactly one negated end, which turns it by π
  // and moves its symbol by 2.
  for (std::size_t i = 296; i <= 312; i += 4) points[i] = -points[i];
  const auto held = equalizer_candidate_count(points, kEqualizerSpan, kShortTaps, kLoadingDelta);
  EXPECT_LT(held, 24u);
}

// A grid whose instants step through the training fields with an extra rotation of `theta` per symbol.
std::vector<Point> rotating_grid(double theta) {
  const auto symbols = testing::slot_symbols(testing::random_bits(336, 11));
  std::vector<Point> grid(kGridPoints);
  double phase = 0.3;
  for (std::size_t k = 0; k <= 192; ++k) {
    grid[10 + 2 * k] = std::polar(2.0, phase);
    // There are 193 instants but only 192 steps, so the last instant has no symbol after it to
    // read.
    if (k < 192) phase += (2 * symbols[k] + 1) * std::numbers::pi / 4 + theta;
  }
  for (std::size_t i = 11; i + 1 < kGridPoints; i += 2) grid[i] = 0.5 * (grid[i - 1] + grid[i + 1]);
  return grid;
}

TEST(MeasureReferenceRotation, FindsTheRotationLeftOnTheTrainingSteps) {
  for (double theta : {0.0, 0.05, -0.4, 2.5}) {
    const auto grid = rotating_grid(theta);
    const auto m = measure_reference_rotation(kReferencePoint, step_conjugate_table, grid);
    EXPECT_NEAR(m.score, 1.0, 1e-12) << theta;
    EXPECT_NEAR(std::arg(m.sum), theta, 1e-12) << theta;
    // Each of the 24 training steps is a product of two points of magnitude 2, so it adds 4. With
    // the nominal step removed they all point along theta and add up to 96 without loss.
    EXPECT_NEAR(std::abs(m.sum), 24 * 4.0, 1e-9);
    std::vector<Point> mirrored(grid.size());
    // In the mirror image a nominal step α becomes −α, and removing α leaves −2α − theta. As 2α is
    // 90° or 270° depending on the symbol, the terms oppose each other and the score drops.
    for (std::size_t i = 0; i < grid.size(); ++i) mirrored[i] = std::conj(grid[i]);
    EXPECT_LT(measure_reference_rotation(kReferencePoint, step_conjugate_table, mirrored).score, 0.9);
  }
  const auto zero = measure_reference_rotation(kReferencePoint, step_conjugate_table, std::vector<Point>(kGridPoints));
  // With no energy the score must be a plain 0, not the NaN of a 0/0, because the orientation
  // choice compares scores.
  EXPECT_EQ(zero.score, 0.0);
  EXPECT_EQ(zero.sum, Point(0.0, 0.0));
}

TEST(ApplyPhaseRamp, RemovesTheRotationAndKeepsTheReferencePoint) {
  const double theta = 0.2;
  auto grid = rotating_grid(theta);
  const auto before = grid;
  apply_phase_ramp(kReferencePoint, grid, theta);
  // A ramp pivoting on another point would differ by a constant rotation, which step products
  // cancel, so the measurement at the end of this test could not tell.
  EXPECT_EQ(grid[kReferencePoint], before[kReferencePoint]);
  EXPECT_NEAR(std::abs(grid[0] - before[0] * std::polar(1.0, 5 * theta)), 0.0, 1e-12);
  EXPECT_NEAR(std::abs(grid[404] - before[404] * std::polar(1.0, -197 * theta)), 0.0, 1e-12);
  const auto m = measure_reference_rotation(kReferencePoint, step_conjugate_table, grid);
  EXPECT_NEAR(std::arg(m.sum), 0.0, 1e-12);
}

}  // namespace
}  // namespace orvek::tavel

namespace orvek::tavel {
namespace {

// The equaliser's steps written out from the public operations, to pin how they are wired together: the
// inversion test, both frequency corrections, the refinement loop and the choice between short and long taps.
struct Reference {
  EqualizedSlot slot;
  // These two flags do not take part in the comparison; they let the test prove that its slots
  // reach both branches.
  bool second_training = false;
  bool short_taps_won = false;
};

std::optional<Reference> reference_equalize(std::span<const Sample> y, std::uint64_t start, float offset) {
  std::vector<Point> grid(kGridPoints);
  // Point 10 lies 40 samples after u, which puts it two symbols (16 samples) after 8 · start +
  // offset.
  const double u = 8.0 * static_cast<double>(start) + offset + 16.0 - 40.0;
  for (std::size_t i = 0; i < kGridPoints; ++i) {
    const double pos = u + 4.0 * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(std::floor(pos));
    const double f = pos - std::floor(pos);
    // Reads y[k + 1] without a bounds check, so callers must pass a start and offset whose grid
    // fits inside y.
    grid[i] = Point((1 - f) * y[k].real() + f * y[k + 1].real(), (1 - f) * y[k].imag() + f * y[k + 1].imag());
  }
  std::vector<Point> conj_grid(kGridPoints);
  for (std::size_t i = 0; i < kGridPoints; ++i) conj_grid[i] = std::conj(grid[i]);
  const auto a = measure_reference_rotation(kReferencePoint, step_conjugate_table, grid);
  const auto b = measure_reference_rotation(kReferencePoint, step_conjugate_table, conj_grid);
  Point s = a.sum;
  // On equal scores the grid stays as received; only a strictly better score selects the
  // conjugate, and then its own sum has to supply the rotation.
  if (b.score > a.score) {
    grid = conj_grid;
    s = b.sum;
  }
  apply_phase_ramp(kReferencePoint, grid, std::arg(s));
  Reference ref;
  // Literal values instead of the named constants, so a change to a constant shows up as a
  // mismatch.
  auto taps = train_equalizer(grid, 21, 11, 0.03, all_training_blocks);
  if (!taps) return std::nullopt;
  auto d = equalize_and_decide(grid, 21, *taps);
  if (!d) return std::nullopt;
  if (std::abs(d->phase) > 1e-4) {
    ref.second_training = true;
    // Correcting the grid makes the taps and decisions stale, so both are redone. The loop below
    // and the final choice then work from the second training.
    apply_phase_ramp(kReferencePoint, grid, d->phase);
    taps = train_equalizer(grid, 21, 11, 0.03, all_training_blocks);
    if (!taps) return std::nullopt;
    d = equalize_and_decide(grid, 21, *taps);
    if (!d) return std::nullopt;
  }
  std::vector<std::uint8_t> current = d->symbols;
  std::vector<Point> long_taps;
  // The covariance depends on the grid alone, which no longer changes, so one computation serves
  // both passes. Without it the short taps stand.
  if (const auto r = slot_covariance(grid, 21)) {
    for (int pass = 0; pass < 2; ++pass) {
      const auto t = retrain_from_decisions(grid, 21, current, *r);
      if (!t) break;
      const auto next = decide_symbols(grid, 21, *t);
      if (!next) break;
      // Stored before the convergence test so that the taps always belong to the symbols in
      // `current`. A failure in the second pass leaves the first pass's pair intact.
      long_taps = *t;
      if (*next == current) break;
      current = *next;
    }
  }
  ref.slot.points = grid;
  // Strictly fewer training matches are needed to fall back to the short taps; a tie keeps the
  // refined result.
  if (match_candidate_bits(current, all_training_blocks, 3) < match_candidate_bits(d->symbols, all_training_blocks, 3)) {
    ref.short_taps_won = true;
    ref.slot.symbols = d->symbols;
    ref.slot.taps = *taps;
  } else {
    ref.slot.symbols = current;
    ref.slot.taps = long_taps.empty() ? *taps : long_taps;
  }
  return ref;
}

TEST(EqualizeSlot, FollowsItsStepsOnImpairedSlots) {
  std::size_t second = 0;
  std::size_t short_won = 0;
  std::size_t compared = 0;
  for (unsigned seed = 30; seed < 90; ++seed) {
    // Every sixth slot is clean.
    const bool clean = seed % 6 == 5;
    // Seed 33, for example, gives 4 + 3 · 3 = 13 for snr, (5 · 60 − 180) = 120 Hz and an offset of
    // 0.25 · 6 − 1 = 0.5 samples, and is conjugated. Clean seeds leave remainder 2 modulo 3, so
    // they are never conjugated.
    const double snr = clean ? 200.0 : 4.0 + (seed % 5) * 3.0;
    const double freq = clean ? 0.0 : kTwoPi * ((seed % 7) * 60.0 - 180.0) / 38400.0;
    auto slot = make_slot(seed, snr, freq);
    if (seed % 3 == 0) slot.samples = conjugated(slot.samples);
    const float offset = clean ? 0.0f : 0.25f * static_cast<float>(seed % 9) - 1.0f;
    const auto got = equalize_slot(slot.samples, 8, kLead, offset);
    const auto want = reference_equalize(slot.samples, kLead, offset);
    // Both sides must agree on failure too; only then is a slot without a result skipped.
    ASSERT_EQ(got.has_value(), want.has_value()) << seed;
    if (!got) continue;
    ++compared;
    second += want->second_training ? 1 : 0;
    short_won += want->short_taps_won ? 1 : 0;
    EXPECT_EQ(got->points, want->slot.points) << seed;
    EXPECT_EQ(got->symbols, want->slot.symbols) << seed;
    EXPECT_EQ(got->taps, want->slot.taps) << seed;
  }
  // Guards against a run that passes because most of the 60 slots were skipped.
  EXPECT_GE(compared, 50u);
  // The set reaches the second training and both sides of the choice between short and long taps. (Real
  // slots, even clean ones, keep more than 1e-4 rad of residual rotation, so all of them train twice.)
  EXPECT_GT(second, 0u);
  EXPECT_GT(short_won, 0u);
  EXPECT_LT(short_won, compared);
}

}  // namespace
}  // namespace orvek::tavel
