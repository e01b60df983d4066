// The sequence estimator on generated air signals: degenerate input, the two configurations through multipath
// with a frequency offset and an inverted spectrum, and a table of channel conditions against the plain
// differential demodulator and the linear slot equaliser.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/tavel/burst.h"
#include "core/tavel/mlse/mlse_equalize.h"
#include "core/tavel/slots/slot_candidates.h"
#include "txgen/render.h"

namespace orvek::tavel {
namespace {

// Echo delays are written as multiples of this, so 1.5 * kSymbol is 312.5 microseconds.
constexpr double kSymbol = 1.0 / 4800.0;  // seconds

struct Air {
  std::vector<Sample> mf;  // matched-filtered channel stream, 8 samples per symbol
  std::vector<txgen::PlacedSlot> slots;  // those that lie wholly inside the stream
};

// Builds one channel and renders, filters and lists its slots. The same seed goes into the plan
// and into build_channel, so a test repeats its signal by repeating its arguments.
Air air(const txgen::Impairments& imp, std::optional<double> snr_db, std::uint64_t seed, double seconds = 0.5) {
  txgen::Plan plan;
  plan.seed = seed;
  plan.snr_db = snr_db;
  txgen::ChannelPlan ch;
  ch.id = "d";
  ch.start_units = 200;  // the first slot at symbol 100
  ch.impairments = imp;
  ch.slots = {txgen::SlotItem{txgen::SlotItem::Kind::link}};
  plan.channels.push_back(ch);
  const txgen::ChannelTx tx = txgen::build_channel(plan.channels[0], seconds, seed);
  const auto x = txgen::render_baseband(plan, tx, seconds);
  Air a;
  a.mf = matched_filter(x);
  // position counts half symbols, so 4 * position is the slot's first sample at 8 samples per
  // symbol. A slot is kept only if 200 symbols and 64 samples more follow it: the first one, at
  // position 200, needs 800 + 1600 + 64 = 2464 to be below the size. Adding on the left avoids a
  // subtraction from the size, which would wrap for a short stream.
  for (const auto& s : tx.slots)
    if (4 * s.position + 8 * 200 + 64 < a.mf.size()) a.slots.push_back(s);
  return a;
}

// The echoes have about 0.54 and 0.32 of the direct path's amplitude and end one symbol late, so
// this channel fits inside the memory of both configurations.
txgen::Impairments three_paths(double cfo_hz, bool iq_swap) {
  txgen::Impairments imp;
  imp.cfo_hz = cfo_hz;
  imp.iq_swap = iq_swap;
  imp.taps = {{0.0, {1.0, 0.0}}, {0.5 * kSymbol, {0.45, -0.3}}, {1.0 * kSymbol, {-0.2, 0.25}}};
  return imp;
}

// std::get throws if the candidate holds another kind of sync source, so each use also checks that
// the estimator reports a GivenSync.
std::uint64_t given(const SlotCandidate& c) { return std::get<GivenSync>(c.sync_source).given_sync; }

// The length comes from r.symbols; the transmitted slot must hold at least as many symbols.
bool same_symbols(const SlotCandidate& r, const txgen::PlacedSlot& s) {
  return std::equal(r.symbols.begin(), r.symbols.end(), s.slot.symbols.begin());
}

// A successful call comes first, so that the refusals after it can be put down to the input each
// one changes.
TEST(MlseSignal, DegenerateInputGivesNoCandidate) {
  const Air a = air({}, std::nullopt, 3, 0.1);
  const std::span<const Sample> all(a.mf);
  // Taking first(n) of a span shorter than n is undefined, so the length is asserted before the
  // stream is cut to 2422 and 2421 samples.
  ASSERT_GE(all.size(), 2422u);
  const auto ok = mlse_equalize(all, 8, 100, 0.0f, kMlseConfigA);
  ASSERT_TRUE(ok);
  EXPECT_EQ(given(*ok), 24u);
  // Point 417 of the slot at symbol 100 sits at sample 2420; the interpolation reads one more.
  EXPECT_TRUE(mlse_equalize(all.first(2422), 8, 100, 0.0f, kMlseConfigA));
  // With 2421 samples the last index is 2420: the final point exists but its interpolation
  // neighbour does not, and the whole slot is refused.
  EXPECT_FALSE(mlse_equalize(all.first(2421), 8, 100, 0.0f, kMlseConfigA));

  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Each call changes its own copy of configuration A, so one row cannot affect the next.
  auto cfg = [](auto change) {
    MlseConfig c = kMlseConfigA;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    std::uint64_t sps, pos;
    float t;
    MlseConfig config;
  };
  // Memories 0 and 5 are the nearest values outside the supported 1 to 4. Sample 8 * 2^30 still
  // fits in 64 bits and is merely past the end, whereas 8 * (2^62 - 1) wraps round to 2^64 - 8, so
  // a range check made after the multiplication would see a false value. The score floor of 1.1 is
  // more than even this noise-free slot reaches.
  const Case cases[] = {
      {"NaN timing", 8, 100, nan, kMlseConfigA},
      {"infinite timing", 8, 100, inf, kMlseConfigA},
      {"memory 0", 8, 100, 0, cfg([](MlseConfig& c) { c.memory = 0; })},
      {"memory 5", 8, 100, 0, cfg([](MlseConfig& c) { c.memory = 5; })},
      {"NaN tracking step", 8, 100, 0, cfg([nan](MlseConfig& c) { c.tracking_step = nan; })},
      {"sps 0", 0, 100, 0, kMlseConfigA},
      {"sps 1", 1, 100, 0, kMlseConfigA},
      {"odd sps", 7, 100, 0, kMlseConfigA},
      {"starts before the samples", 8, 5, 0, kMlseConfigA},
      {"timing pulls the start below 0", 8, 6, -17.0f, kMlseConfigA},
      {"beyond the end", 8, 1u << 30, 0, kMlseConfigA},
      {"position overflow", 8, std::numeric_limits<std::uint64_t>::max() / 4, 0, kMlseConfigA},
      {"nothing fits", 8, 100, 0, cfg([](MlseConfig& c) { c.min_score = 1.1; })},
  };
  for (const auto& c : cases) EXPECT_FALSE(mlse_equalize(all, c.sps, c.pos, c.t, c.config)) << c.name;

  EXPECT_FALSE(mlse_equalize({}, 8, 100, 0.0f, kMlseConfigA)) << "empty";
  EXPECT_FALSE(mlse_equalize(all.first(1), 2, 0, 8.0f, kMlseConfigA)) << "one sample";
  // 4000 samples are more than the 2422 needed, so the refusal comes from the content and not from
  // the length.
  const std::vector<Sample> zero(4000);
  EXPECT_FALSE(mlse_equalize(zero, 8, 100, 0.0f, kMlseConfigA)) << "zero power";
  EXPECT_FALSE(mlse_equalize(zero, 8, 100, 0.0f, kMlseConfigB)) << "zero power";
  std::vector<Sample> poisoned(a.mf.begin(), a.mf.end());
  poisoned[1500] = {nan, 0.0f};
  EXPECT_FALSE(mlse_equalize(poisoned, 8, 100, 0.0f, kMlseConfigA)) << "NaN inside the slot";
  // This overwrites the NaN, leaving one bad sample again. 3e38 is itself a finite float, but its
  // square is not, so testing the samples alone for finiteness would not catch it.
  poisoned[1500] = {3e38f, 3e38f};
  EXPECT_FALSE(mlse_equalize(poisoned, 8, 100, 0.0f, kMlseConfigA)) << "power overflows";
  std::vector<Sample> noise(4000);
  std::mt19937 rng(1);
  std::normal_distribution<float> g;
  for (auto& v : noise) v = {g(rng), g(rng)};
  EXPECT_FALSE(mlse_equalize(noise, 8, 100, 0.0f, kMlseConfigA)) << "noise does not fit the training";
}

TEST(MlseSignal, ThreePathsWithFrequencyOffsetInBothConfigurations) {
  struct Case {
    const char* name;
    double cfo_hz;
    bool iq_swap;
  };
  const Case cases[] = {{"3 paths, +180 Hz", 180.0, false}, {"3 paths, -250 Hz, inverted", -250.0, true}};
  for (const auto& c : cases) {
    const Air a = air(three_paths(c.cfo_hz, c.iq_swap), 30.0, 5);
    // Without a minimum count, the loop below would pass on an empty list.
    ASSERT_GE(a.slots.size(), 5u);
    for (const auto& s : a.slots) {
      // Shifting right by one turns the half-symbol position into the symbol index the estimator
      // takes.
      const auto ra = mlse_equalize(a.mf, 8, s.position >> 1, 0.0f, kMlseConfigA);
      const auto rb = mlse_equalize(a.mf, 8, s.position >> 1, 0.0f, kMlseConfigB);
      ASSERT_TRUE(ra && rb) << c.name << " slot " << s.position;
      EXPECT_EQ(given(*ra), 24u) << c.name;
      EXPECT_EQ(ra->sync_matches, 24u) << c.name;
      EXPECT_EQ(given(*rb), 24u) << c.name;
      // B forces the sync symbols during its search, so counting them in its output would prove
      // nothing; its match count has to repeat the one in the sync source.
      EXPECT_EQ(rb->sync_matches, given(*rb)) << "forcing reports the leave-one-out count";
      EXPECT_FALSE(ra->sync_excluded);
      EXPECT_TRUE(rb->sync_excluded) << "no refinement after a forced pass";
      EXPECT_TRUE(same_symbols(*ra, s)) << c.name << " slot " << s.position;
      EXPECT_TRUE(same_symbols(*rb, s)) << c.name << " slot " << s.position;
      EXPECT_TRUE(std::equal(ra->bits.begin(), ra->bits.end(), s.slot.bits.begin()));
      EXPECT_EQ(ra->bits, symbols_to_bits(ra->symbols));
    }
  }
}

TEST(MlseSignal, InvertedSpectrumDecodesToTheSameDibits) {
  const Air a = air(three_paths(120.0, false), 25.0, 8, 0.2);
  ASSERT_FALSE(a.slots.empty());
  std::vector<Sample> conj(a.mf.size());
  // Conjugation reverses each phase step: +45 degrees, dibit 0, becomes -45 degrees, dibit 3.
  // Equal dibits therefore require the estimator to find the orientation itself. The two results
  // are compared with each other, not with the transmitted slot.
  for (std::size_t i = 0; i < conj.size(); ++i) conj[i] = std::conj(a.mf[i]);
  for (const auto& s : a.slots)
    for (const MlseConfig& cfg : {kMlseConfigA, kMlseConfigB}) {
      const auto r = mlse_equalize(a.mf, 8, s.position >> 1, 0.0f, cfg);
      const auto rc = mlse_equalize(conj, 8, s.position >> 1, 0.0f, cfg);
      ASSERT_TRUE(r && rc);
      EXPECT_EQ(r->symbols, rc->symbols);
      EXPECT_EQ(given(*r), given(*rc));
    }
}

TEST(MlseSignal, ConfigurationWithoutTrackingUsesTheFixedSearch) {
  const Air a = air(three_paths(60.0, false), 30.0, 12, 0.2);
  ASSERT_FALSE(a.slots.empty());
  for (std::uint64_t passes : {0u, 2u}) {
    MlseConfig c = kMlseConfigA;
    // A step of zero selects the search with a fixed channel. It is run with no refinement pass
    // and with two, since the refinement must not spoil a result that is already right.
    c.tracking_step = 0.0f;
    c.refine_passes = passes;
    for (const auto& s : a.slots) {
      const auto r = mlse_equalize(a.mf, 8, s.position >> 1, 0.0f, c);
      ASSERT_TRUE(r);
      EXPECT_TRUE(same_symbols(*r, s)) << passes;
      EXPECT_EQ(given(*r), 24u);
      EXPECT_FALSE(r->sync_excluded);
    }
  }
}

// Plain differential decisions of the slot, the best of the four label rotations.
bool plain_exact(const Air& a, const txgen::PlacedSlot& s) {
  const auto d = demodulate_block(8, a.mf, s.position >> 1, 0.0f);
  if (!d) return false;
  // Dibits 0, 1, 2, 3 stand for steps of 45, 135, 225 and 315 degrees, so an extra 90 degrees per
  // symbol adds 1 modulo 4. Decisions 3, 0, 1 with r = 1 become 0, 1, 2. One r has to fit all 192
  // symbols.
  for (std::uint8_t r = 0; r < 4; ++r) {
    bool all = true;
    for (std::size_t k = 0; k < 192 && all; ++k) all = ((*d)[k] + r) % 4 == s.slot.symbols[k];
    if (all) return true;
  }
  return false;
}

TEST(MlseSignal, ConditionsWhereTheSequenceEstimatorSettlesSlots) {
  struct Row {
    const char* name;
    txgen::Impairments imp;
    double snr_db;
    double floor_a;  // share of slots whose 192 dibits configuration A recovers exactly (today, rounded down)
    double floor_b;  // the same for B, whose two-symbol memory is short for echoes 1.5 symbols and more late
  };
  auto paths = [](std::vector<txgen::MultipathTap> taps, double cfo = 0.0, bool swap = false) {
    txgen::Impairments imp;
    imp.taps = std::move(taps);
    imp.cfo_hz = cfo;
    imp.iq_swap = swap;
    return imp;
  };
  // At 4800 symbols per second, 300 Hz turns the phase by 22.5 degrees per symbol and 500 Hz by
  // 37.5, close to the 45 degrees at which a plain differential decision tips over.
  const Row rows[] = {
      {"clean, 20 dB", {}, 20.0, 1.0, 1.0},
      {"2 paths 1 symbol 0.6, 20 dB", paths({{0, 1.0}, {kSymbol, {0.6, 0.0}}}), 20.0, 1.0, 1.0},
      {"2 paths 1.5 symbols 0.7j, 20 dB", paths({{0, 1.0}, {1.5 * kSymbol, {0.0, 0.7}}}), 20.0, 1.0, 0.7},
      {"3 paths, +300 Hz, 20 dB", three_paths(300.0, false), 20.0, 1.0, 1.0},
      {"3 paths, -500 Hz, inverted, 20 dB", three_paths(-500.0, true), 20.0, 1.0, 1.0},
      {"2 paths 2 symbols 0.8, 20 dB", paths({{0, 1.0}, {2 * kSymbol, {-0.8, 0.0}}}), 20.0, 0.9, 0.15},
      {"3 paths, 14 dB", three_paths(0.0, false), 14.0, 0.9, 0.9},
      {"3 paths over 2 symbols, +300 Hz, 20 dB",
       paths({{0, 1.0}, {kSymbol, {0.45, -0.3}}, {2 * kSymbol, {-0.2, 0.25}}}, 300.0), 20.0, 1.0, 0.9},
      {"3 paths over 2 symbols, inverted, 20 dB",
       paths({{0, 1.0}, {kSymbol, {0.45, -0.3}}, {2 * kSymbol, {-0.2, 0.25}}}, -500.0, true), 20.0, 1.0, 0.6},
  };
  for (const auto& row : rows) {
    // Seed and duration are the same for each row, so the rows differ only in impairments and
    // noise level.
    const Air a = air(row.imp, row.snr_db, 21, 1.0);
    std::size_t plain = 0, linear = 0, ea = 0, eb = 0;
    for (const auto& s : a.slots) {
      plain += plain_exact(a, s) ? 1 : 0;
      const auto lin = candidate_from_equalizer(a.mf, 8, s.position >> 1, 0.0f);
      linear += lin && std::equal(lin->symbols.begin(), lin->symbols.end(), s.slot.symbols.begin()) ? 1 : 0;
      const auto ra = mlse_equalize(a.mf, 8, s.position >> 1, 0.0f, kMlseConfigA);
      const auto rb = mlse_equalize(a.mf, 8, s.position >> 1, 0.0f, kMlseConfigB);
      ea += ra && same_symbols(*ra, s) ? 1 : 0;
      eb += rb && same_symbols(*rb, s) ? 1 : 0;
    }
    // With no slots this is 0, the shares become NaN and the comparisons with the floors fail, so
    // an empty stream cannot pass.
    const double n = static_cast<double>(a.slots.size());
    std::printf("%-40s %2zu slots exact: plain %2zu, linear equaliser %2zu, MLSE A %2zu, B %2zu\n", row.name,
                a.slots.size(), plain, linear, ea, eb);
    EXPECT_GE(static_cast<double>(ea) / n, row.floor_a) << row.name;
    // Only the totals are compared; the two methods may settle different slots. The plain count is
    // printed but not checked.
    EXPECT_GE(ea, linear) << row.name << ": the sequence estimator settles at least what the linear one does";
    EXPECT_GE(static_cast<double>(eb) / n, row.floor_b) << row.name;
  }
}

}  // namespace
}  // namespace orvek::tavel
