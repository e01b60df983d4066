#include "engine/channel_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <random>
#include <set>

#include "core/tavel/codes/link_fec.h"

namespace orvek::engine {
namespace {

using config::ChannelKind;
using config::Direction;

constexpr std::size_t kPassSamples = 76800;  // 2 s, a pass at a typical receiver rate

config::Channel channel(Direction dir, ChannelKind kind) {
  config::Channel c;
  c.id = "ch-1";
  c.name = "一号";
  c.freq_hz = 158'125'000;
  c.direction = dir;
  c.kind = kind;
  return c;
}

// Plain 336 bits: no slot-type pattern, so the record kinds depend on the burst kind alone.
BurstView burst(std::uint64_t position, std::uint8_t kind = tavel::kBurstIdle, float midamble = 1.0f,
                std::size_t bits = 336) {
  tavel::DecodedBurst b;
  b.position = position;
  b.bits.assign(bits, 0);
  b.burst_class = kind;
  b.midamble = midamble;
  return BurstView::of(std::move(b));
}

BurstView provisional(std::uint64_t position) {
  BurstView b = burst(position);
  b.provisional = true;
  return b;
}

// Gives the scripted burst list of each pass in turn (nothing once they run out) and notes every call.
struct ScriptedDecoder final : BurstDecoder {
  struct Call {
    char path;  // 's' step, 'p' span, 'm' span with rescue
    std::size_t window = 0;
    tavel::RescueOptions options{};
    std::uint64_t start = 0;
    tavel::SlotPhaseHint hint{};
  };
  std::deque<std::vector<BurstView>> script;
  bool regridded = false;
  std::vector<Call> calls;

  DecodedWindow next(Call c) {
    calls.push_back(c);
    DecodedWindow w;
    w.regridded = regridded;
    if (!script.empty()) {
      w.bursts = std::move(script.front());
      script.pop_front();
    }
    return w;
  }
  DecodedWindow decode_step(std::span<const tavel::Sample> win) override { return next({'s', win.size()}); }
  DecodedWindow decode_span(std::span<const tavel::Sample> win) override { return next({'p', win.size()}); }
  DecodedWindow decode_span_mlse(std::span<const tavel::Sample> win, const tavel::RescueOptions& o, std::uint64_t start,
                                 const tavel::SlotPhaseHint& hint) override {
    return next({'m', win.size(), o, start, hint});
  }
};

const ZonedTime kNow = ZonedTime::at(1'765'839'600, 500'000'000, TimeZone::fixed(9 * 3600));

struct Harness {
  ChannelState state;
  ScriptedDecoder decoder;
  explicit Harness(Direction dir, ChannelKind kind = ChannelKind::Data)
      : state(make_channel_state("r1", channel(dir, kind), nullptr, 1)) {}

  // One block's worth of samples, then the pass, then the buffer cut back, as the channelizer hands over.
  ChannelOutput pass(std::vector<BurstView> bursts, std::size_t grow = kPassSamples, bool force = false) {
    decoder.script.push_back(std::move(bursts));
    const std::vector<tavel::Sample> zeros(grow);
    append_channel_samples(state, zeros);
    ChannelOutput out = decode_channel_loop(state, kNow, force, decoder);
    dsp::trim_channel_output(state.output);
    return out;
  }
};

std::vector<std::uint64_t> positions(const ChannelOutput& out) {
  std::vector<std::uint64_t> p;
  for (const auto& f : out.frames) p.push_back(f.si);
  return p;
}

bool nothing(const ChannelOutput& o) {
  return o.frames.empty() && o.data.empty() && o.pcm.empty() && o.slots_elapsed == 0 && !o.grid_carried;
}

TEST(ChannelLoopReporting, ABurstDecodedAgainWithin32UnitsIsReportedOnce) {
  struct Case {
    std::uint64_t shift;
    bool again;
  } cases[] = {{0, false}, {31, false}, {32, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shift);
    Harness h(Direction::Down);
    h.state.rescue_allowed = false;
    EXPECT_EQ(positions(h.pass({burst(15'000)})), (std::vector<std::uint64_t>{15'000}));
    // The next window still starts at 0 and sees the burst again, plus one further on.
    const auto second = positions(h.pass({burst(15'000 + c.shift), burst(30'000)}));
    EXPECT_EQ(second, c.again ? (std::vector<std::uint64_t>{15'000 + c.shift, 30'000})
                              : (std::vector<std::uint64_t>{30'000}));
    // The window moves on by 19,200 units: the burst at 30,000 comes back at 10,800 and is not new.
    EXPECT_TRUE(positions(h.pass({burst(10'800), burst(20'000)})) == (std::vector<std::uint64_t>{39'200}));
  }
}

TEST(ChannelLoopReporting, AProvisionalBurstNearTheEndIsHeldForTheNextPass) {
  Harness h(Direction::Down);
  h.state.rescue_allowed = false;
  h.pass({});
  // Window 0..38,400; the next one starts at 19,200. The provisional burst lies after the last settled one.
  auto out = h.pass({burst(20'000), provisional(30'000)});
  EXPECT_EQ(positions(out), (std::vector<std::uint64_t>{20'000}));
  ASSERT_EQ(h.state.held.size(), 1u);
  // The next pass decodes the same slot as unmatched: the held burst takes its place and is reported.
  out = h.pass({burst(30'010 - 19'200, tavel::kBurstUnusable)});
  EXPECT_EQ(positions(out), (std::vector<std::uint64_t>{30'000}));
  EXPECT_TRUE(h.state.held.empty());

  Harness f(Direction::Down);
  f.state.rescue_allowed = false;
  f.pass({});
  out = f.pass({burst(20'000), provisional(30'000)}, kPassSamples, true);
  EXPECT_EQ(positions(out), (std::vector<std::uint64_t>{20'000, 30'000}));
  EXPECT_TRUE(f.state.held.empty());
}

TEST(ChannelLoopReporting, AHeldBurstGivesWayToASettledDecodeOfItsSlot) {
  Harness h(Direction::Down);
  h.state.rescue_allowed = false;
  h.pass({});
  h.pass({burst(20'000), provisional(30'000)});
  // Decoded again as a voice slot: that one wins and the held one is dropped.
  const auto out = h.pass({burst(30'005 - 19'200, tavel::kBurstUsable)});
  EXPECT_EQ(positions(out), (std::vector<std::uint64_t>{30'005}));
  EXPECT_EQ(out.frames[0].kind, FrameKind::Unknown);
}

TEST(ChannelLoopThrottle, QuietDownlinkDecodesTenPassesThenOneInFour) {
  Harness h(Direction::Down);
  h.state.rescue_allowed = false;
  h.state.carrier_measured = true;
  h.state.carrier_present = true;
  h.pass({burst(100, tavel::kBurstUnusable)});  // the carrier's last decode: quiet_blocks 0
  ASSERT_EQ(h.state.quiet_blocks, 0u);
  std::vector<std::uint32_t> decoded_at;
  for (int i = 0; i < 20; ++i) {
    const std::size_t calls = h.decoder.calls.size();
    const auto out = h.pass({burst(100, tavel::kBurstUnusable)});
    if (h.decoder.calls.size() > calls) {
      decoded_at.push_back(h.state.quiet_blocks);
      EXPECT_TRUE(h.state.decoded_this_block);
    } else {
      EXPECT_TRUE(nothing(out));
      EXPECT_FALSE(h.state.decoded_this_block);
      EXPECT_EQ(h.state.new_samples(), 0u);
      h.decoder.script.clear();
    }
  }
  EXPECT_EQ(decoded_at, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 18}));

  // The final flush decodes whatever the count; a carrier seen again ends the throttle.
  h.state.quiet_blocks = 12;
  std::size_t calls = h.decoder.calls.size();
  h.pass({}, 0, true);
  EXPECT_GT(h.decoder.calls.size(), calls);
  h.state.carrier_present = true;
  calls = h.decoder.calls.size();
  h.pass({});
  EXPECT_GT(h.decoder.calls.size(), calls);
  EXPECT_EQ(h.state.quiet_blocks, 0u);
}

TEST(ChannelLoopThrottle, NoThrottleBeforeTheSpectrumMeasuredTheChannelNorOnUplinks) {
  for (Direction dir : {Direction::Down, Direction::Up}) {
    Harness h(dir);
    h.state.rescue_allowed = false;
    h.state.carrier_measured = dir == Direction::Up;
    for (int i = 0; i < 30; ++i) h.pass({});
    EXPECT_EQ(h.decoder.calls.size(), 30u);
  }
}

TEST(ChannelLoopReporting, EmptyBufferGivesNothing) {
  Harness h(Direction::Down);
  const auto out = h.pass({burst(10)}, 0);
  EXPECT_TRUE(nothing(out));
  EXPECT_TRUE(h.decoder.calls.empty());
  EXPECT_EQ(h.state.passes, 1u);
}

TEST(ChannelLoopUplink, OnlyWellSynchronisedWholeBurstsAreKept) {
  // The window after one pass is 19,200 units long.
  constexpr std::uint64_t kEnd = kPassSamples / 4;
  struct Case {
    float midamble;
    std::uint64_t position;
    bool force;
    bool kept;
  } cases[] = {
      {0.74f, 1'000, false, false}, {0.75f, 1'000, false, true},           {0.74f, 1'000, true, false},
      {1.0f, kEnd - 1'343, false, false}, {1.0f, kEnd - 1'343, true, true}, {1.0f, kEnd - 1'344, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.midamble << " " << c.position << " " << c.force);
    Harness h(Direction::Up);
    const auto out = h.pass({burst(c.position, tavel::kBurstIdle, c.midamble)}, kPassSamples, c.force);
    EXPECT_EQ(out.frames.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(out.slots_elapsed, 0u);
  }
}

TEST(ChannelLoopReporting, UnmatchedBurstsReachTheDataLinkButGiveNoDownlinkFrame) {
  Harness down(Direction::Down);
  down.state.rescue_allowed = false;
  auto out = down.pass({burst(5'000, tavel::kBurstUnusable)});
  EXPECT_TRUE(out.frames.empty());
  EXPECT_EQ(down.state.last_ingest, std::optional<std::uint64_t>(5'000));
  EXPECT_EQ(down.state.emitted_until, 0u);  // noise does not move the report mark on a downlink

  Harness up(Direction::Up);
  out = up.pass({burst(5'000, tavel::kBurstUnusable)});
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0].kind, FrameKind::Noise);
  EXPECT_EQ(up.state.last_ingest, std::optional<std::uint64_t>(5'000));
}

TEST(ChannelLoopReporting, BurstTimesCountBackFromTheNewestBurst) {
  Harness h(Direction::Down);
  h.state.rescue_allowed = false;
  h.pass({});
  auto out = h.pass({burst(10'400), burst(20'000)});
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[1].ts, kNow.text());
  EXPECT_EQ(out.frames[0].ts, ZonedTime::at(kNow.seconds - 1, kNow.nanoseconds, kNow.zone).text());

  // A held burst is the newest: 18,000 units (1.875 s) after the reported one.
  Harness g(Direction::Down);
  g.state.rescue_allowed = false;
  g.pass({});
  out = g.pass({burst(20'000), provisional(38'000)});
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0].ts, ZonedTime::at(kNow.seconds - 2, kNow.nanoseconds + 125'000'000, kNow.zone).text());
}

TEST(ChannelLoopDataLink, GridCorrectionFollowsHalfSlotSteps) {
  Harness h(Direction::Down);
  h.state.rescue_allowed = false;
  h.state.output.buffer_offset = 40'000;
  h.pass({burst(0, tavel::kBurstUnusable), burst(770, tavel::kBurstUnusable)});
  EXPECT_EQ(h.state.last_ingest, std::optional<std::uint64_t>(40'770));
  EXPECT_EQ(h.state.grid_correction, -2);
  // A repeat of the last ingested slot (within 31 units after it) is not ingested again.
  h.pass({burst(790 - kPassSamples / 4, tavel::kBurstUnusable)});
  EXPECT_EQ(h.state.last_ingest, std::optional<std::uint64_t>(40'770));
  // Back in time by more than 4 s: the correction is forgotten.
  h.state.output.buffer.clear();
  h.state.output.buffer_offset = 0;
  h.pass({burst(1'000, tavel::kBurstUnusable)});
  EXPECT_EQ(h.state.last_ingest, std::optional<std::uint64_t>(1'000));
  EXPECT_EQ(h.state.grid_correction, 0);
}

// Uplink bursts are timed each by its own sender: two bursts half a slot and 2 units apart leave the positions the
// data link is given as decoded.
TEST(ChannelLoopDataLink, UplinkPositionsTakeNoGridCorrection) {
  Harness h(Direction::Up);
  h.state.output.buffer_offset = 40'000;
  h.pass({burst(0, tavel::kBurstUsable), burst(770, tavel::kBurstUsable)});
  EXPECT_EQ(h.state.last_ingest, std::optional<std::uint64_t>(40'770));
  EXPECT_EQ(h.state.grid_correction, 0);
}

TEST(ChannelLoopDecoder, DownlinkCallsFollowTheChannel) {
  struct Case {
    ChannelKind kind;
    bool rescue;
    char path;
    tavel::SlotRescue mode;
  } cases[] = {
      {ChannelKind::Data, true, 'm', tavel::SlotRescue::link_blocks},
      {ChannelKind::Voice, true, 'm', tavel::SlotRescue::voice_frames},
      {ChannelKind::Common, true, 'm', tavel::SlotRescue::voice_frames},  // downlink common channels carry speech
      {ChannelKind::Data, false, 'p', tavel::SlotRescue::off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Harness h(Direction::Down, c.kind);
    h.state.rescue_allowed = c.rescue;
    h.decoder.regridded = true;
    auto out = h.pass({burst(1'000)});
    ASSERT_EQ(h.decoder.calls.size(), 1u);
    const auto& first = h.decoder.calls[0];
    EXPECT_EQ(first.path, c.path);
    EXPECT_EQ(first.window, kPassSamples);
    EXPECT_EQ(out.grid_carried, c.rescue);
    EXPECT_EQ(out.slots_elapsed, 50u);
    if (c.path != 'm') continue;
    EXPECT_EQ(first.options.rescue, c.mode);
    EXPECT_EQ(first.options.extended, c.mode == tavel::SlotRescue::voice_frames);
    EXPECT_EQ(first.options.mlse, tavel::MlsePolicy::b_when_a_fails);
    EXPECT_EQ(first.start, 0u);
    EXPECT_FALSE(first.hint.phase.has_value());
    // Second pass, window 0..38,400: resume after the reported burst, the grid phase of its slot remembered.
    out = h.pass({});
    EXPECT_EQ(h.decoder.calls[1].start, 1'032u);
    EXPECT_EQ(h.decoder.calls[1].hint.phase, std::optional<std::uint64_t>(1'000 % 384));
    EXPECT_TRUE(h.decoder.calls[1].hint.check_grid);
    EXPECT_EQ(out.slots_elapsed, 50u);
    // Third pass, window from 19,200 on: the phase relative to the window, resume from its start.
    h.pass({});
    EXPECT_EQ(h.decoder.calls[2].start, 0u);
    EXPECT_EQ(h.decoder.calls[2].hint.phase, std::optional<std::uint64_t>((1'000 + 384 * 50 - 19'200) % 384));
  }
}

TEST(ChannelLoopDecoder, TheConstellationHookSeesHeardDownlinkWindows) {
  struct Case {
    Direction dir;
    bool rescue;
    std::uint8_t kind;
    bool called;
  } cases[] = {{Direction::Down, true, tavel::kBurstIdle, true},
               {Direction::Down, true, tavel::kBurstUnusable, false},
               {Direction::Down, false, tavel::kBurstIdle, false},
               {Direction::Up, true, tavel::kBurstIdle, false}};
  for (const auto& c : cases) {
    Harness h(c.dir);
    h.state.rescue_allowed = c.rescue;
    h.state.output.buffer_offset = 5'000;
    std::vector<std::uint64_t> seen;
    LoopHooks hooks;
    hooks.constellation = [&](std::span<const tavel::Sample> window, std::span<const BurstView> bursts) {
      EXPECT_EQ(window.size(), kPassSamples);
      for (const auto& b : bursts) seen.push_back(b.position());
    };
    h.decoder.script.push_back({burst(1'000, c.kind)});
    append_channel_samples(h.state, std::vector<tavel::Sample>(kPassSamples));
    decode_channel_loop(h.state, kNow, false, h.decoder, hooks);
    // Positions relative to the window.
    EXPECT_EQ(seen, c.called ? std::vector<std::uint64_t>{1'000} : std::vector<std::uint64_t>{});
  }
}

TEST(ChannelLoopDecoder, TheSlotGridIsForgottenAfterAMinuteOfSilence) {
  Harness h(Direction::Down);
  h.pass({burst(1'000)});
  for (int i = 0; i < 29; ++i) h.pass({});  // the window ends 576,000 units (60 s) after the burst at most
  EXPECT_TRUE(h.decoder.calls.back().hint.phase.has_value());
  h.pass({});
  EXPECT_FALSE(h.decoder.calls.back().hint.phase.has_value());
}

TEST(ChannelLoopLinkBlocks, ABlockEndingInASlotIsCheckedAgainstTheSlotBefore) {
  std::array<std::uint8_t, tavel::kLinkDataBytes> data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(17 * i + 3);
  const auto block = tavel::encode_link_block(data);
  struct Case {
    std::uint64_t second;
    unsigned flips;
    std::optional<std::uint16_t> fec_bits;
  } cases[] = {{1'384, 0, 0}, {1'387, 3, 3}, {1'388, 0, {}}, {1'384, 200, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.second << " " << c.flips);
    BurstView a = burst(1'000), b = burst(c.second, tavel::kBurstUsable);
    tavel::write_link_block(block, a.burst.bits, b.burst.bits);
    for (unsigned k = 0; k < c.flips; ++k) b.burst.bits[(k * 7) % 254] ^= 1u;
    Harness h(Direction::Up);
    const auto out = h.pass({a, b});
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.frames[1].fec_bits, c.fec_bits);
    EXPECT_EQ(out.frames[1].kind, c.fec_bits ? FrameKind::Data : FrameKind::Unknown);
    // An unknown frame on a data channel comes with its note, just before it.
    if (!c.fec_bits) {
      EXPECT_EQ(out.data.back().kind, "unknown_frame");
    }
  }
}

// Whatever the decoder hands over (positions anywhere, including near the top of the 64-bit range, bit counts
// other than 336, any order, kinds out of range), the loop neither fails nor reports a position twice.
TEST(ChannelLoopRobustness, RandomBurstListsNeverReportTwice) {
  std::mt19937_64 rng(20261215);
  const struct {
    Direction dir;
    ChannelKind kind;
  } channels[] = {{Direction::Down, ChannelKind::Data},
                  {Direction::Down, ChannelKind::Voice},
                  {Direction::Down, ChannelKind::Common},
                  {Direction::Up, ChannelKind::Data}};
  for (const auto& ch : channels) {
    for (int run = 0; run < 4; ++run) {
      Harness h(ch.dir, ch.kind);
      h.state.rescue_allowed = rng() % 2 == 0;
      if (run % 2 == 1) h.state.output.buffer_offset = std::numeric_limits<std::uint64_t>::max() - rng() % 200'000;
      std::set<std::uint64_t> seen;
      std::uint64_t last = 0;
      for (int pass = 0; pass < 40; ++pass) {
        std::vector<BurstView> list;
        std::set<std::uint64_t> used;
        const int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
          std::uint64_t p = rng() % 3 == 0 ? std::numeric_limits<std::uint64_t>::max() - rng() % 1000
                                           : rng() % 40'000;
          p -= p % 64;  // distinct bursts of one list lie at least 32 units apart
          if (!used.insert(p).second) continue;
          const std::size_t bits = rng() % 4 == 0 ? rng() % 400 : 336;
          BurstView b = burst(p, static_cast<std::uint8_t>(rng() % 4), static_cast<float>(rng() % 100) / 80.0f, bits);
          for (auto& bit : b.burst.bits) bit = static_cast<std::uint8_t>(rng() % 3);
          b.provisional = rng() % 3 == 0;
          b.link_kind = static_cast<std::uint8_t>(rng() % 3);
          if (rng() % 4 == 0) b.burst.slot_type = static_cast<std::uint8_t>(rng() % 16);
          list.push_back(std::move(b));
        }
        const bool force = rng() % 10 == 0;
        const auto out = h.pass(std::move(list), rng() % 2 == 0 ? kPassSamples : rng() % 5'000, force);
        for (const auto& f : out.frames) {
          EXPECT_TRUE(seen.insert(f.si).second) << f.si;
          EXPECT_GE(f.si, last);
          last = f.si;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvek::engine
