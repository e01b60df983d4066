// The constellation measured on downlink basebands the test-signal generator made, decoded as the decode loop
// decodes its window: both clouds sit on the four diagonals, and the EVM grows as the signal gets weaker.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "core/tavel/decode.h"
#include "engine/constellation.h"
#include "run_tool.h"
#include "txgen/cli.h"

namespace orvek::engine {
namespace {

constexpr std::size_t kWindow = 153'600;  // the decode loop's 4 s

// Runs the test-signal generator for one channel at the given SNR and reads its raw output back,
// sample by sample. A failed run gives an empty vector, which callers turn into a test failure by
// asserting a size of at least kWindow.
std::vector<Sample> baseband(const std::string& channel, double snr_db) {
  testing::TempFile out("bb.f32");
  const std::string plan = std::string(build_paths::source_dir) + "/tools/txgen/plans/sample-plan.toml";
  // Half a second more than the window, so the last kWindow samples start inside the buffer and
  // the base worked out in measure is above zero.
  const std::vector<std::string> args{"--plan", plan, "--out", out.path().string(), "--seconds", "4.5", "--snr",
                                      std::to_string(snr_db), "--baseband", channel};
  if (txgen::run_txgen(args, stderr) != 0) return {};
  std::ifstream in(out.path(), std::ios::binary);
  std::vector<Sample> x;
  Sample s;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) x.push_back(s);
  return x;
}

// The distance of a point's angle to the nearest diagonal, radians (0 … π/4).
double off_diagonal(const ConstellationPoint& p) {
  const double a = std::atan2(p[1], p[0]);
  const double q = std::numbers::pi / 2;
  // atan2 gives −π … π, so adding four quarter turns keeps the operand of fmod positive, and its
  // result with it. An angle of 0 becomes 7π/4, which leaves r = π/4, the farthest a point can be
  // from a diagonal.
  const double r = std::fmod(a - q / 2 + 4 * q, q);  // 0 on a diagonal
  return std::min(r, q - r);
}

struct CloudShape {
  double mean_off = 0;
  std::array<int, 4> quadrants{};
};

CloudShape shape(const std::vector<ConstellationPoint>& pts) {
  CloudShape s;
  for (const auto& p : pts) {
    s.mean_off += off_diagonal(p) / static_cast<double>(pts.size());
    ++s.quadrants[(p[0] < 0 ? 1 : 0) + (p[1] < 0 ? 2 : 0)];
  }
  return s;
}

struct Measured {
  Constellation c;
  std::size_t bursts = 0;
};

// Decodes the last kWindow samples of buffer and measures both clouds on them. The caller owns
// until: starting at 0 holds no slot back, and passing it on to a second call leaves out the slots
// already measured.
Measured measure(const std::vector<Sample>& buffer, std::uint64_t& until,
                 std::optional<std::size_t> only_bursts = std::nullopt) {
  const std::span<const Sample> window = std::span(buffer).last(std::min(buffer.size(), kWindow));
  std::vector<BurstView> bursts;
  for (auto& b : tavel::decode_span(window)) bursts.push_back(BurstView::of(std::move(b)));
  if (only_bursts && bursts.size() > *only_bursts) bursts.resize(*only_bursts);
  ConstellationChannel ch;
  ch.radio_id = "sample";
  ch.channel_id = "d1";
  ch.channel_seed = 99;
  ch.passes = 3;
  ch.samples = buffer;
  // Burst positions count units of four samples, so the window's offset is divided by 4: 19,200
  // samples ahead of the window make a base of 4,800. Adding it keeps until comparable between
  // windows that start at different places.
  const std::uint64_t base = (buffer.size() - window.size()) / 4;
  return {measure_constellation(ch, until, window, base, bursts, SipKey{5, 6}), bursts.size()};
}

class ConstellationOnSignal : public ::testing::TestWithParam<std::string> {};

TEST_P(ConstellationOnSignal, CloudsSitOnTheDiagonalsAndWidenWithNoise) {
  std::map<double, Constellation> by_snr;
  for (const double snr : {30.0, 12.0}) {
    const auto buffer = baseband(GetParam(), snr);
    ASSERT_GE(buffer.size(), kWindow);
    std::uint64_t until = 0;
    const Measured m = measure(buffer, until);
    ASSERT_GT(m.bursts, 12u);
    const Constellation& c = m.c;
    ASSERT_TRUE(c.evm.has_value()) << snr;
    ASSERT_TRUE(c.eq_evm.has_value()) << snr;
    EXPECT_EQ(c.points.size(), 256u);
    EXPECT_EQ(c.eq_points.size(), 256u);
    for (const auto* cloud : {&c.points, &c.eq_points}) {
      const CloudShape s = shape(*cloud);
      EXPECT_LT(s.mean_off, snr > 20 ? 0.1 : 0.3) << snr;  // uniform angles would give π/8
      // 256 points spread evenly would put 64 in each quadrant, so more than 30 allows for an
      // uneven draw but not for a missing diagonal.
      for (int q : s.quadrants) EXPECT_GT(q, 30) << "all four diagonals at " << snr;
      // Normalised: the amplitudes gather around 1.
      double mean_amp = 0;
      for (const auto& p : *cloud) mean_amp += std::hypot(p[0], p[1]) / static_cast<double>(cloud->size());
      EXPECT_NEAR(mean_amp, 1.0, 0.25) << snr;
    }
    by_snr[snr] = c;
  }
  EXPECT_GT(*by_snr[12.0].evm, *by_snr[30.0].evm);
  EXPECT_GT(*by_snr[12.0].eq_evm, *by_snr[30.0].eq_evm);
}

INSTANTIATE_TEST_SUITE_P(Downlinks, ConstellationOnSignal, ::testing::Values("d1", "v1"));

// One slot yields 192 symbols, fewer than the 200 points build_cloud needs, so a single burst
// cannot fill the equaliser cloud. The demodulator cloud does not hang on the burst count and
// still reaches 256.
TEST(ConstellationOnSignal, OneGoodSlotGivesNoEqualiserCloud) {
  const auto buffer = baseband("d1", 30.0);
  ASSERT_GE(buffer.size(), kWindow);
  std::uint64_t until = 0;
  const Measured one = measure(buffer, until, 1);
  EXPECT_TRUE(one.c.eq_points.empty());
  EXPECT_FALSE(one.c.eq_evm.has_value());
  EXPECT_EQ(one.c.points.size(), 256u);
  EXPECT_TRUE(one.c.evm.has_value());
}

TEST(ConstellationOnSignal, EachSlotEntersTheEqualiserCloudOnce) {
  const auto buffer = baseband("d1", 30.0);
  ASSERT_GE(buffer.size(), kWindow);
  std::uint64_t until = 0;
  const Measured first = measure(buffer, until);
  EXPECT_FALSE(first.c.eq_points.empty());
  // The same window again: its slots were measured, the demodulator cloud is measured anew.
  const Measured again = measure(buffer, until);
  EXPECT_TRUE(again.c.eq_points.empty());
  EXPECT_FALSE(again.c.points.empty());
}

TEST(ConstellationOnSignal, EqualiserSlotsScoreOnTheirTraining) {
  const auto buffer = baseband("d1", 30.0);
  ASSERT_GE(buffer.size(), kWindow);
  const std::span<const Sample> window = std::span(buffer).last(kWindow);
  const auto bursts = tavel::decode_span(window);
  ASSERT_FALSE(bursts.empty());
  int full = 0;
  for (const auto& b : bursts) {
    const auto slot = equalized_slot_at(window, b.position / 2);
    if (!slot) continue;
    EXPECT_EQ(slot->symbols.size(), 192u);
    EXPECT_LE(slot->score, 24);
    full += slot->score == 24;
  }
  // Bursts without an equalised slot were skipped above yet still count in bursts.size(), so more
  // than half of all decoded bursts must reach 24.
  EXPECT_GT(full, static_cast<int>(bursts.size()) / 2);
  // An index past the window yields nothing.
  EXPECT_FALSE(equalized_slot_at(window, kWindow / 8).has_value());
}

}  // namespace
}  // namespace orvek::engine
