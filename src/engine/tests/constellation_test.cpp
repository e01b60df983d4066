/*
 * Checks the building blocks of the constellation measurement one by one on made-up input: the
 * watch lease, the choice of slots, normalising, cloud building, thinning and the hashed seeds,
 * and last the whole measurement without a signal. Expected values come from arithmetic in the
 * tests, from libsodium, or from a Python script that python_reference starts. That helper writes
 * the requests to a temporary file, one per line, and the answers are matched to them by index, so
 * tests assert the number of lines first. Slot selection keeps its state in until, which the
 * caller holds and hands on from pass to pass.
 */
#include "base/build_paths.h"
#include "engine/constellation.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"

namespace orvek::engine {
namespace {

using namespace std::chrono_literals;

// Answers of the Python reference, one line per request.
std::vector<std::string> python_reference(const std::string& requests) {
  testing::TempFile in("requests.txt");
  in.write(requests);
  return testing::lines_of(testing::run_and_capture("/usr/bin/python3 " + std::string(build_paths::source_dir) +
                                                    "/src/engine/tests/constellation_reference.py < " +
                                                    in.path().string()));
}

// Lower-case hex, high nibble first. An empty input becomes "-", since the fields of a request are
// separated by spaces and an empty one would vanish.
std::string hex(std::span<const std::uint8_t> b) {
  if (b.empty()) return "-";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

// ---- the lease ----

BurstView burst(std::uint64_t position, std::uint8_t kind) {
  tavel::DecodedBurst b;
  b.position = position;
  b.burst_class = kind;
  return BurstView::of(std::move(b));
}

TEST(ConstellationLease, MeasuresOnlyWhileFreshOnDownlinksWithRescue) {
  const auto epoch = std::chrono::steady_clock::time_point{} + 1h;
  ConstellationWatch watch(epoch);
  const std::vector<BurstView> bursts{burst(0, tavel::kBurstUnusable), burst(384, tavel::kBurstUsable)};
  EXPECT_FALSE(constellation_wanted(&watch, true, true, bursts, epoch + 1s)) << "never watched";
  watch.renew(epoch + 5000ms);  // stored 5,001
  ASSERT_EQ(watch.last_watch_ms(), 5001u);
  // The lease lasts ten seconds with an open end: 9,999 ms after the renewal still counts, 10,000
  // ms no longer does.
  EXPECT_TRUE(constellation_wanted(&watch, true, true, bursts, epoch + 14999ms));
  EXPECT_FALSE(constellation_wanted(&watch, true, true, bursts, epoch + 15000ms));
  // A clock read before the renewal (or before the epoch) saturates to a fresh lease.
  EXPECT_TRUE(constellation_wanted(&watch, true, true, bursts, epoch - 1s));
  // At epoch + 6s the lease is only one second old, so each refusal from here on comes from the
  // one argument that was changed.
  EXPECT_FALSE(constellation_wanted(nullptr, true, true, bursts, epoch + 6s));
  EXPECT_FALSE(constellation_wanted(&watch, false, true, bursts, epoch + 6s)) << "uplink";
  EXPECT_FALSE(constellation_wanted(&watch, true, false, bursts, epoch + 6s)) << "rescue shed";
  const std::vector<BurstView> unmatched{burst(0, tavel::kBurstUnusable), burst(384, tavel::kBurstUnusable)};
  EXPECT_FALSE(constellation_wanted(&watch, true, true, unmatched, epoch + 6s));
  EXPECT_FALSE(constellation_wanted(&watch, true, true, {}, epoch + 6s));
}

// ---- slot selection ----

TEST(ConstellationSlots, NewestQualifyingBurstsOnceEach) {
  std::uint64_t until = 0;
  std::vector<BurstView> bursts;
  // Positions run from 1,000 to 8,296. The newest burst is unusable, so selection has to start at
  // i = 18, position 7,912, and twelve picks reach back to i = 7, position 3,688.
  for (std::uint64_t i = 0; i < 20; ++i) bursts.push_back(burst(1000 + 384 * i, i == 19 ? tavel::kBurstUnusable : tavel::kBurstIdle));
  bursts.push_back(burst(1000 + 384 * 5, tavel::kBurstUsable));  // a duplicate position
  const auto syms = constellation_slot_symbols(bursts, 50'000, until);
  ASSERT_EQ(syms.size(), 12u);
  // Newest first, kind 2 left out, halved to symbol indices.
  for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ(syms[k], (1000 + 384 * (18 - k)) / 2) << k;
  EXPECT_EQ(until, 50'000u + 1000 + 384 * 18 + 32);

  // The next pass sees the window moved on by 1,000 units: only bursts at or past `until` qualify.
  std::vector<BurstView> later;
  // The window start moved from 50,000 to 51,000, so 6,912 here is absolute 57,912, the very burst
  // at 7,912 that was measured last. It lies 32 below until and must not be taken twice.
  for (std::uint64_t p : {6000ull, 6912ull, 6944ull, 7000ull}) later.push_back(burst(p, tavel::kBurstIdle));
  const auto next = constellation_slot_symbols(later, 51'000, until);
  // until = 57,944: 6,944 (absolute 57,944) is the first that counts.
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0], 3500u);
  EXPECT_EQ(next[1], 3472u);
  EXPECT_EQ(until, 51'000u + 7000 + 32);

  // Nothing new leaves `until` as it is.
  const auto none = constellation_slot_symbols(later, 51'000, until);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(until, 51'000u + 7000 + 32);
}

// Plain addition would wrap: 100 + (UINT64_MAX − 10) is 89 modulo 2^64, and a mark that low would
// let old bursts qualify again. Both the absolute position and the mark therefore stop at
// UINT64_MAX.
TEST(ConstellationSlots, PositionsNearTheTopSaturate) {
  std::uint64_t until = 0;
  const std::vector<BurstView> bursts{burst(UINT64_MAX - 10, tavel::kBurstIdle)};
  const auto syms = constellation_slot_symbols(bursts, 100, until);
  ASSERT_EQ(syms.size(), 1u);
  EXPECT_EQ(until, UINT64_MAX);
  EXPECT_EQ(constellation_slot_symbols(bursts, 100, until).size(), 1u) << "UINT64_MAX itself still qualifies";
}

// ---- normalisation ----

TEST(ConstellationNormaliser, MeanOfTheStrongAmplitudes) {
  const float nan = NAN, inf = INFINITY;
  struct Case {
    std::vector<float> amps;
    std::optional<float> m2;
  };
  // A first mean over the finite amplitudes sets the threshold, a fifth of it, and a second mean
  // over the stronger ones gives the result. In {2, nan, 4, inf} that is (2 + 4) / 2 = 3. The
  // three values of 3e38 add up to 9e38, past the range of float, so a plain float sum would end
  // at infinity. Amplitudes of 1e-10 count as no signal.
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{nan, inf}, std::nullopt},
      {{0.0f, 0.0f}, std::nullopt},
      {{1e-10f, 1e-10f}, std::nullopt},
      // m1 = 0.82, t = 0.164: the 0.1 is left out of m2.
      {{1.0f, 1.0f, 1.0f, 1.0f, 0.1f}, 1.0f},
      {{2.0f, nan, 4.0f, inf}, 3.0f},
      {{3e38f, 3e38f, 3e38f}, 3e38f},
  };
  for (const auto& c : cases) {
    const auto got = amplitude_normaliser(c.amps);
    ASSERT_EQ(got.has_value(), c.m2.has_value()) << c.amps.size();
    if (c.m2) {
      EXPECT_FLOAT_EQ(*got, *c.m2);
    }
  }
}

// ---- clouds ----

struct CloudInput {
  std::vector<float> amps, phases;
  void add(std::size_t n, float amp, float phase) {
    amps.insert(amps.end(), n, amp);
    phases.insert(phases.end(), n, phase);
  }
};

constexpr float kPi4 = std::numbers::pi_v<float> / 4;

// The distance between the unit point delta radians off the diagonal and the ideal point on it,
// which equals 2·sin(delta/2): 0.1 rad gives about 0.09996.
float diagonal_error(double delta) {
  const double c = std::cos(std::numbers::pi / 4 + delta), s = std::sin(std::numbers::pi / 4 + delta);
  return static_cast<float>(std::sqrt((c - 0.70710677) * (c - 0.70710677) + (s - 0.70710677) * (s - 0.70710677)));
}

TEST(ConstellationCloud, NeedsTwoHundredPointsAndKeepsAtMost256) {
  for (const std::size_t n : {199, 200, 256, 1000}) {
    CloudInput in;
    in.add(n, 1.0f, kPi4 + 0.1f);
    // These fifty sit exactly on a diagonal. If they counted, n = 199 would reach 249 points and
    // give a cloud, and at n = 200 the EVM would drop from 0.09996 to about 0.0894.
    in.add(50, 0.19f, kPi4);  // too weak to count
    const Cloud c = build_cloud(in.amps, in.phases, 7);
    if (n < 200) {
      EXPECT_TRUE(c.points.empty());
      EXPECT_FALSE(c.evm.has_value());
      continue;
    }
    ASSERT_TRUE(c.evm.has_value()) << n;
    EXPECT_NEAR(*c.evm, diagonal_error(0.1f), 1e-6) << n;
    EXPECT_EQ(c.points.size(), std::min<std::size_t>(n, 256)) << n;
  }
}

TEST(ConstellationCloud, EvmCoversEveryPointNotOnlyTheSubset) {
  // 200 points on a diagonal, 800 at 0.2 rad from it: the EVM of all 1,000 is √0.8 of the off points' error.
  CloudInput in;
  in.add(200, 1.0f, 3 * kPi4);
  in.add(800, 1.0f, -kPi4 + 0.2f);
  const Cloud c = build_cloud(in.amps, in.phases, 1);
  ASSERT_TRUE(c.evm.has_value());
  // Roughly 0.1786. No 256 points can be split exactly four to one, and the closest split, 205 to
  // 51, is off by about 0.00009, outside the tolerance of 1e-5, so an EVM taken from the subset
  // would fail.
  EXPECT_NEAR(*c.evm, std::sqrt(0.8) * diagonal_error(0.2f), 1e-5);
  EXPECT_EQ(c.points.size(), 256u);
}

TEST(ConstellationCloud, DiagonalPointsGiveNoErrorWhateverTheirAmplitude) {
  CloudInput in;
  const float diag[] = {kPi4, 3 * kPi4, -kPi4, -3 * kPi4};
  for (int i = 0; i < 400; ++i) in.add(1, 0.25f + 0.01f * static_cast<float>(i), diag[i % 4]);
  const Cloud c = build_cloud(in.amps, in.phases, 3);
  ASSERT_TRUE(c.evm.has_value());
  EXPECT_NEAR(*c.evm, 0.0f, 1e-7);
  // Every point lies on a diagonal, in the quadrant of its phase.
  for (const auto& p : c.points) EXPECT_NEAR(std::abs(p[0]), std::abs(p[1]), 0.0015f);
}

TEST(ConstellationCloud, NonFinitePointsAreLeftOut) {
  CloudInput in;
  // One short of the minimum of 200: if any of the thirty non-finite entries below counted, a
  // cloud would appear. The single finite point added afterwards brings it to exactly 200.
  in.add(199, 1.0f, kPi4);
  in.add(10, NAN, kPi4);
  in.add(10, INFINITY, kPi4);
  in.add(10, 1.0f, NAN);
  EXPECT_TRUE(build_cloud(in.amps, in.phases, 3).points.empty());
  in.add(1, 1.0f, -kPi4);
  EXPECT_EQ(build_cloud(in.amps, in.phases, 3).points.size(), 200u);
}

TEST(ConstellationCloud, PointsOnAnAxisLieHalfwayBetweenDiagonals) {
  // Phases 0, −0, π/2 and π: each the same distance from its two nearest diagonals, whatever the zero's sign.
  CloudInput in;
  for (const float phi : {0.0f, -0.0f, std::numbers::pi_v<float> / 2, std::numbers::pi_v<float>}) in.add(50, 1.0f, phi);
  const Cloud c = build_cloud(in.amps, in.phases, 3);
  ASSERT_TRUE(c.evm.has_value());
  // From (1, 0) to (√½, √½) the squared distance is 2 − √2, so the EVM is about 0.7654.
  EXPECT_NEAR(*c.evm, std::sqrt(2.0 - std::sqrt(2.0)), 1e-6);
}

TEST(ConstellationRounding, ThreeDecimalsHalvesAwayFromZero) {
  struct Case {
    float in, out;
  };
  // 0.0625 is exact in binary, so 62.5 thousandths is a true tie; rounding half to even would give
  // 0.062.
  for (const Case c : {Case{0.12345f, 0.123f}, Case{0.9996f, 1.0f}, Case{0.0625f, 0.063f}, Case{-0.0625f, -0.063f},
                       Case{-0.12345f, -0.123f}, Case{1.5f, 1.5f}, Case{0.0004f, 0.0f}})
    EXPECT_EQ(round_milli(c.in), c.out) << c.in;
}

// ---- thinning and seeds against the Python reference ----

struct ThinCase {
  std::size_t count, k;
  std::uint64_t seed;
};

TEST(ConstellationThinning, MatchesTheReferenceShuffle) {
  const std::vector<ThinCase> cases{{1000, 256, 1}, {300, 256, 0}, {256, 256, UINT64_MAX},
                                    {5, 3, 12345}, {257, 256, 0x9E3779B97F4A7C15ull}, {1, 1, 42}};
  std::ostringstream req;
  for (const auto& c : cases) req << "thin " << c.count << " " << c.k << " " << c.seed << "\n";
  const auto lines = python_reference(req.str());
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<ConstellationPoint> pts;
    // The first coordinate carries the original index, so the output shows which points were kept
    // and in what order. Float holds these small integers exactly.
    for (std::size_t j = 0; j < cases[i].count; ++j) pts.push_back({static_cast<float>(j), 0.0f});
    thin_points(pts, cases[i].k, cases[i].seed);
    std::ostringstream got;
    for (std::size_t j = 0; j < cases[i].k; ++j) got << (j ? " " : "") << static_cast<std::size_t>(pts[j][0]);
    EXPECT_EQ(got.str(), lines[i]) << "case " << i;
  }
}

// A xorshift generator with an all-zero state yields nothing but zeros, which is why seed 0 is
// swapped for a constant.
TEST(ConstellationThinning, SeedZeroActsAsTheGoldenRatioConstant) {
  std::vector<ConstellationPoint> a, b;
  for (int j = 0; j < 600; ++j) a.push_back({static_cast<float>(j), 1.0f});
  b = a;
  thin_points(a, 256, 0);
  thin_points(b, 256, kXorshiftZeroSeed);
  EXPECT_EQ(a, b);
  std::vector<ConstellationPoint> c = b;
  thin_points(c, 256, 1);
  EXPECT_NE(b, c);
}

struct SipCase {
  int c, d;
  SipKey key;
  std::vector<std::uint8_t> msg;
};

std::vector<std::uint8_t> ramp(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 37 + 5);
  return v;
}

// The round counts are template arguments, so the run-time pair has to be mapped to an
// instantiation. A pair not listed here gives 0 instead of a hash.
std::uint64_t run_siphash(int c, int d, const SipKey& k, std::span<const std::uint8_t> m) {
  if (c == 1 && d == 3) return siphash<1, 3>(k, m);
  if (c == 2 && d == 4) return siphash<2, 4>(k, m);
  return 0;
}

TEST(SipHash, MatchesTheReferenceForEveryTailLength) {
  std::vector<SipCase> cases;
  const SipKey keys[] = {{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull}, {0, 0}, {UINT64_MAX, 0x123456789abcdefull}};
  // Three keys, twelve lengths and two round pairs make 72 requests. Most lengths sit around
  // multiples of 8, the word size, and 300 goes past the one byte SipHash keeps of the length: 300
  // mod 256 = 44. A rounds value of 13 splits into 1 and 3.
  for (const auto& k : keys)
    for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 255, 300})
      for (int rounds : {13, 24}) cases.push_back({rounds / 10, rounds % 10, k, ramp(n)});
  std::ostringstream req;
  for (const auto& c : cases)
    req << "siphash " << c.c << " " << c.d << " " << c.key.k0 << " " << c.key.k1 << " " << hex(c.msg) << "\n";
  const auto lines = python_reference(req.str());
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(std::to_string(run_siphash(cases[i].c, cases[i].d, cases[i].key, cases[i].msg)), lines[i])
        << "case " << i << " SipHash-" << cases[i].c << "-" << cases[i].d << " of " << cases[i].msg.size();
}

TEST(SipHash, TwoFourRoundsAreLibsodiumsShorthash) {
  ASSERT_GE(sodium_init(), 0);
  const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  unsigned char k[crypto_shorthash_KEYBYTES];
  for (int i = 0; i < 8; ++i) {
    // Little-endian: k0 becomes bytes 00 to 07 and k1 bytes 08 to 0f, the order in which libsodium
    // reads them.
    k[i] = static_cast<unsigned char>(key.k0 >> (8 * i));
    k[8 + i] = static_cast<unsigned char>(key.k1 >> (8 * i));
  }
  for (std::size_t n = 0; n < 70; ++n) {
    const auto m = ramp(n);
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, m.data(), m.size(), k);
    std::uint64_t want = 0;
    for (int i = 0; i < 8; ++i) want |= static_cast<std::uint64_t>(out[i]) << (8 * i);
    EXPECT_EQ((siphash<2, 4>(key, m)), want) << n;
  }
  // The published vector: key 00…0f, message 00…0e.
  std::vector<std::uint8_t> m(15);
  for (std::uint8_t i = 0; i < 15; ++i) m[i] = i;
  EXPECT_EQ((siphash<2, 4>(key, m)), 0xa129ca6149be45e5ull);
}

TEST(ConstellationSeeds, HashRadioChannelSeedAndPassAsLaidOut) {
  const SipKey key{0x1122334455667788ull, 0x99aabbccddeeff00ull};
  const std::string radio = "rtl-1", channel = "d1";
  ConstellationChannel ch;
  ch.radio_id = radio;
  ch.channel_id = channel;
  ch.channel_seed = 0xdeadbeefcafef00dull;
  ch.passes = 17;
  const auto bytes = [](const std::string& s) {
    return hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  std::ostringstream req;
  req << "seeds " << key.k0 << " " << key.k1 << " " << bytes(radio) << " " << bytes(channel) << " "
      << ch.channel_seed << " " << ch.passes << "\n";
  // Moving a byte between the ids changes the seed: the 0xFF separators keep them apart.
  ConstellationChannel moved = ch;
  const std::string radio2 = "rtl-1d", channel2 = "1";
  moved.radio_id = radio2;
  moved.channel_id = channel2;
  req << "seeds " << key.k0 << " " << key.k1 << " " << bytes(radio2) << " " << bytes(channel2) << " "
      << ch.channel_seed << " " << ch.passes << "\n";
  const auto lines = python_reference(req.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::to_string(points_seed(key, ch)) + " " + std::to_string(eq_points_seed(key, ch)), lines[0]);
  EXPECT_EQ(std::to_string(points_seed(key, moved)) + " " + std::to_string(eq_points_seed(key, moved)), lines[1]);
  // Both id pairs join to the same text, rtl-1d1, so a hash over the bare concatenation would give
  // equal seeds.
  EXPECT_NE(points_seed(key, ch), points_seed(key, moved));
  ConstellationChannel next = ch;
  ++next.passes;
  EXPECT_NE(points_seed(key, ch), points_seed(key, next)) << "a new subset every pass";
}

TEST(ConstellationSeeds, ProcessKeysAreDrawnOnce) {
  const SipKey& a = constellation_hash_keys();
  const SipKey& b = constellation_hash_keys();
  // Comparing addresses shows that both calls return the same object, not just equal keys.
  EXPECT_EQ(&a, &b);
  EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);
}

// ---- the whole measurement on inputs without a signal ----

TEST(ConstellationMeasure, EmptyInputsGiveEmptyClouds) {
  ConstellationChannel ch;
  ch.radio_id = "r";
  ch.channel_id = "c";
  std::uint64_t until = 0;
  const std::vector<Sample> zeros(153'600);
  ch.samples = zeros;
  // The window ends at unit 153,600 / 4 = 38,400, so the first two bursts lie inside it and
  // 800,000 far beyond.
  const std::vector<BurstView> bursts{burst(0, tavel::kBurstIdle), burst(384, tavel::kBurstIdle), burst(800'000, tavel::kBurstIdle)};
  const Constellation c = measure_constellation(ch, until, zeros, 0, bursts, SipKey{1, 2});
  EXPECT_EQ(c, Constellation{});
  EXPECT_EQ(until, 800'032u) << "bursts past the window still move the mark";
  ch.samples = {};
  EXPECT_EQ(measure_constellation(ch, until, {}, 0, {}, SipKey{1, 2}), Constellation{});
}

}  // namespace
}  // namespace orvek::engine
