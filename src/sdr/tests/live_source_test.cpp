// The shared pieces put together as a live back-end uses them: device bytes arriving in uneven transfers, some
// late, converted into whole blocks through a rate converter, read by a loop in the engine's calling order.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "base/log.h"
#include "sdr/chunker.h"
#include "sdr/conditioner.h"
#include "sdr/full_scale.h"
#include "sdr/gain.h"
#include "sdr/source.h"
#include "sdr/tune.h"

namespace orvek::sdr {
namespace {

constexpr std::string_view kTarget = "orvek_sdr::test";

// A receiver of unsigned 8-bit I/Q that runs at 2,048,000 S/s for a wanted rate of 1,024,000 (Decimate(2)).
// Transfers come in sizes from a fixed pattern; every seventh is late (a transient failure).
class ByteSource final : public IqSource {
 public:
  explicit ByteSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
    const RateRange range{2'048'000, 2'048'000};
    plan_ = *choose_rate_plan(1'024'000, std::span(&range, 1));
    conditioner_ = build_conditioner(plan_);
  }
  IoResult<std::size_t> read_chunk(IqBlock& block) override {
    counters_.peak = 0.0f;
    return fill_block(block, chunker_, [this](std::span<Iq> rest) { return step(rest); }, stop_, kTarget);
  }
  double sample_rate_hz() const override { return plan_.rate / 2; }
  double center_freq_hz() const override { return 146'000'000; }
  std::uint64_t dropped_total() const override { return chunker_.dropped; }
  void set_stop_flag(StopFlag flag) override { stop_ = std::move(flag); }
  SourceCounters counters() const override { return counters_; }
  GainSteps gain_steps() const override { return {GainSteps::HackRf{}}; }
  IoResult<void> set_gain(const SourceGain& gain) override { return accept_gain_kind(GainBackend::hack_rf, gain); }

  const RatePlan& plan() const { return plan_; }

 private:
  ChunkStep step(std::span<Iq> rest) {
    if (pending_.empty()) {
      if (++transfers_ % 7 == 0) return {ChunkStep::Transient{"転送が遅れた", false}};
      if (at_ >= bytes_.size()) return {ChunkStep::Fatal{IoError{IoErrorKind::unexpected_eof, "終わり"}}};
      const std::size_t sizes[] = {16384, 3000, 70002, 131072, 2};
      const std::size_t n = std::min(sizes[transfers_ % 5], bytes_.size() - at_);
      device_.resize(n / 2);
      const ClipPeak figures = convert_u8_iq(std::span(bytes_).subspan(at_, n), device_);
      count_conversion(counters_, device_.size(), figures);
      at_ += n;
      condition_iq(conditioner_, device_, pending_);
      if (pending_.empty()) return {ChunkStep::Transient{"まだ出力がない", false}};
    }
    const std::size_t n = std::min(rest.size(), pending_.size());
    std::copy_n(pending_.begin(), n, rest.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return {ChunkStep::Samples{n}};
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0, transfers_ = 0;
  RatePlan plan_;
  IqConditioner conditioner_;
  std::vector<Iq> device_, pending_;
  ChunkerState chunker_;
  SourceCounters counters_;
  StopFlag stop_;
};

TEST(LiveSource, BlocksThroughTheSharedPiecesEqualOneConversionOfTheWholeStream) {
  log::set_console(log::Console::None);
  log::RingSink ring;
  std::mt19937 rng(17);
  std::normal_distribution<float> g(127.5f, 45.0f);
  std::vector<std::uint8_t> bytes(2 * (2 * 3 * kBlockSamples + 1000));
  for (auto& b : bytes) b = static_cast<std::uint8_t>(std::clamp(g(rng), 0.0f, 255.0f));

  // What the blocks must hold: the whole stream converted and decimated at once.
  std::vector<Iq> device(bytes.size() / 2);
  const ClipPeak whole = convert_u8_iq(bytes, device);
  IqConditioner c = build_conditioner({2'048'000, {Conversion::Decimate{2}}});
  std::vector<Iq> want;
  condition_iq(c, device, want);

  ByteSource src(bytes);
  EXPECT_EQ(to_string(src.plan().conversion), "Decimate(2)");
  // Session start, in the engine's order.
  EXPECT_EQ(src.sample_rate_hz(), 1'024'000);
  EXPECT_EQ(src.center_freq_hz(), 146'000'000);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  src.set_stop_flag(stop);
  src.set_reconnect_callback([](std::optional<std::string>) {});
  EXPECT_EQ(src.gain_steps(), (GainSteps{GainSteps::HackRf{}}));
  EXPECT_EQ(src.set_gain({SourceGain::Rtl{}}).error().message, "HackRF に RTL-SDR のゲインは渡せない");

  std::vector<Iq> got;
  IqBlock block;
  for (int b = 0; b < 3; ++b) {
    const auto n = src.read_chunk(block);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    ASSERT_EQ(*n, kBlockSamples);
    EXPECT_FALSE(src.take_marker().has_value());
    const SourceCounters k = src.counters();
    EXPECT_LE(k.clipped, k.converted);
    EXPECT_GT(k.peak, 0.0f);
    EXPECT_LE(k.peak, whole.peak);
    got.insert(got.end(), block.begin(), block.end());
  }
  ASSERT_LE(got.size(), want.size());
  EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(Iq)));
  EXPECT_EQ(src.dropped_total(), 0u);
  // Late transfers (and a transfer too short for an output) were ridden out, each run warned about once.
  for (const auto& t : ring.texts(kTarget))
    EXPECT_TRUE(t == "SDR read 一過性エラー(継続します) x1: 転送が遅れた" ||
                t == "SDR read 一過性エラー(継続します) x1: まだ出力がない")
        << t;
  EXPECT_FALSE(ring.texts(kTarget).empty());

  stop->store(true);
  const auto end = src.read_chunk(block);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), stop_requested());
  EXPECT_TRUE(block.empty());
  log::set_console(log::Console::Stderr);
}

}  // namespace
}  // namespace orvek::sdr
