// The decode loop on generated signals: each channel of the sample plan, rendered at 38400 S/s and handed over
// in pass-sized pieces as the channelizer would, must come back slot for slot, with every link block, message
// and voice frame that was sent.

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/build_paths.h"
#include "base/json/write.h"
#include "core/dsp/channelizer.h"
#include "core/tavel/datalink/codes/bits.h"
#include "engine/channel_loop.h"
#include "txgen/plan.h"
#include "txgen/render.h"

namespace orvek::engine {
namespace {

constexpr double kSeconds = 8.0;
constexpr std::size_t kPassSamples = 76800;

struct Decoded {
  std::vector<FrameRecord> frames;
  std::vector<DataRecord> data;
  std::vector<std::int16_t> pcm;
  struct Seen {
    bool link_verified = false;
    std::vector<std::uint8_t> bits;
    float midamble = 0.0f;
    double time = 0.0;
  };
  std::map<std::uint64_t, Seen> reported;  // every reported burst by position, with or without a frame record
  std::uint64_t total_units = 0;
};

const txgen::Plan& sample_plan() {
  static const txgen::Plan plan = [] {
    std::ifstream in(std::string(build_paths::source_dir) + "/tools/txgen/plans/sample-plan.toml");
    std::stringstream text;
    text << in.rdbuf();
    auto p = txgen::parse_plan(text.str());
    if (!p) throw std::runtime_error(p.error());
    return std::move(*p);
  }();
  return plan;
}

config::Channel channel_of(const txgen::ChannelPlan& plan) {
  config::Channel c;
  c.id = plan.id;
  c.name = plan.id;
  c.direction = plan.uplink ? config::Direction::Up : config::Direction::Down;
  const bool voice = std::any_of(plan.slots.begin(), plan.slots.end(),
                                 [](const txgen::SlotItem& s) { return s.kind == txgen::SlotItem::Kind::voice; });
  c.kind = plan.link == txgen::LinkKind::common ? config::ChannelKind::Common
           : voice                              ? config::ChannelKind::Voice
                                                : config::ChannelKind::Data;
  return c;
}

struct Sent {
  txgen::ChannelTx tx;
  std::vector<tavel::Sample> samples;
  config::Channel channel;
};

Sent render(std::size_t index) {
  const txgen::Plan& plan = sample_plan();
  Sent s{txgen::build_channel(plan.channels[index], kSeconds, plan.seed * 1000003u + index), {}, channel_of(plan.channels[index])};
  s.samples = txgen::render_baseband(plan, s.tx, kSeconds);
  return s;
}

ZonedTime session_time(std::uint64_t units) {
  const auto start = static_cast<std::int64_t>(sample_plan().started_s);
  return ZonedTime::at(start + static_cast<std::int64_t>(units / kUnitsPerSecond),
                       static_cast<std::uint32_t>(units % kUnitsPerSecond * 1'000'000'000 / kUnitsPerSecond),
                       TimeZone::fixed(9 * 3600));
}

Decoded decode(const Sent& sent, std::size_t pass_samples = kPassSamples) {
  ChannelState state = make_channel_state("r1", sent.channel, nullptr, 1);
  TavelDecoder decoder;
  Decoded d;
  LoopHooks hooks;
  hooks.reported = [&](const ReportedBurst& r) {
    d.reported[r.burst.position()] = {r.link != nullptr,
                                      std::vector<std::uint8_t>(r.burst.hard_bits().begin(), r.burst.hard_bits().end()),
                                      r.burst.burst.midamble,
                                      static_cast<double>(r.time.seconds) + r.time.nanoseconds * 1e-9};
  };
  const auto collect = [&](ChannelOutput out) {
    for (auto& f : out.frames) d.frames.push_back(std::move(f));
    for (auto& r : out.data) d.data.push_back(std::move(r));
    d.pcm.insert(d.pcm.end(), out.pcm.begin(), out.pcm.end());
  };
  const std::span<const tavel::Sample> all(sent.samples);
  for (std::size_t at = 0; at < all.size(); at += pass_samples) {
    append_channel_samples(state, all.subspan(at, std::min(pass_samples, all.size() - at)));
    collect(decode_channel_loop(state, session_time(state.output.output_total / 4), false, decoder, hooks));
    dsp::trim_channel_output(state.output);
  }
  collect(decode_channel_loop(state, session_time(state.output.output_total / 4), true, decoder, hooks));
  d.total_units = state.output.output_total / 4;
  return d;
}

// The slots that lie wholly inside the rendered stream.
std::vector<const txgen::PlacedSlot*> whole_slots(const Sent& sent, std::uint64_t total_units) {
  std::vector<const txgen::PlacedSlot*> out;
  for (const auto& p : sent.tx.slots)
    if (p.position + tavel::kSlotUnits <= total_units) out.push_back(&p);
  return out;
}

class SampleChannel : public testing::TestWithParam<std::size_t> {};
class SampleDataChannel : public testing::TestWithParam<std::size_t> {};

std::size_t differing_bits(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return 4 * std::max(a.size(), b.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    n += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(std::stoi(std::string(1, a[i]), nullptr, 16) ^
                                                                       std::stoi(std::string(1, b[i]), nullptr, 16))));
  return n;
}

TEST_P(SampleChannel, EverySentSlotComesBackOnceAsSent) {
  const Sent sent = render(GetParam());
  const Decoded d = decode(sent);
  const auto slots = whole_slots(sent, d.total_units);
  ASSERT_EQ(d.frames.size(), slots.size());
  ASSERT_FALSE(slots.empty());
  const std::int64_t delay = static_cast<std::int64_t>(d.frames[0].si) - static_cast<std::int64_t>(slots[0]->position);
  EXPECT_LE(std::llabs(delay), 8);
  std::size_t bit_errors = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = *slots[i];
    const FrameRecord& f = d.frames[i];
    EXPECT_EQ(static_cast<std::int64_t>(f.si) - static_cast<std::int64_t>(s.position), delay);
    if (f.kind == FrameKind::Noise) {
      EXPECT_TRUE(s.slot.first_of_burst);
    }
    // The uplink step hands over about half of the first slots of a burst with their head turned against their
    // tail (the data link turns them back), as noise or as a frame of unknown kind.
    if (s.slot.first_of_burst && differing_bits(f.raw_hex, datalink::bits_to_hex(s.slot.bits)) > 0) {
      EXPECT_TRUE(f.kind == FrameKind::Noise || f.kind == FrameKind::Unknown);
      continue;
    }
    bit_errors += differing_bits(f.raw_hex, datalink::bits_to_hex(s.slot.bits));
    EXPECT_EQ(f.slot, s.slot.slot_type);
    if (i > 0 && slots[i - 1]->slot.unit && slots[i - 1]->slot.unit->kind == txgen::UnitKind::link) {
      EXPECT_TRUE(d.reported.at(f.si).link_verified);
    }
  }
  // At 25 dB the bits come back as sent but for a bit or two that the noise turns (on the voice channel in coded
  // voice bits, which the voice code repairs).
  EXPECT_LE(bit_errors, 2u);
}

// The channelizer hands over blocks of any length (4915.2 samples per block at 2.048 MS/s), so a pass can end
// between two units. The slots sent on whole units then still come back within one unit of the sent position
// plus the delay (a slot whose timing lies on the boundary between two units may come back on either).
TEST_P(SampleChannel, PositionsHoldWhenPassesEndBetweenUnits) {
  const Sent sent = render(GetParam());
  for (const std::size_t pass : {std::size_t{76801}, std::size_t{76802}, std::size_t{76803}}) {
    SCOPED_TRACE(pass);
    const Decoded d = decode(sent, pass);
    const auto slots = whole_slots(sent, d.total_units);
    ASSERT_EQ(d.frames.size(), slots.size());
    std::set<std::int64_t> delays;
    for (std::size_t i = 0; i < slots.size(); ++i)
      delays.insert(static_cast<std::int64_t>(d.frames[i].si) - static_cast<std::int64_t>(slots[i]->position));
    EXPECT_LE(*delays.rbegin() - *delays.begin(), 1) << *delays.begin() << " to " << *delays.rbegin();
    EXPECT_LE(std::llabs(*delays.begin()), 1);
  }
}

TEST_P(SampleDataChannel, MessagesAreThoseOfTheReportedSlots) {
  const Sent sent = render(GetParam());
  ASSERT_NE(sent.channel.kind, config::ChannelKind::Voice);
  const Decoded d = decode(sent);

  // The same data link fed every reported slot once, in order, with its time: what datalink-decode gives for
  // them. On downlinks the bits are those sent (checked above).
  ChannelState reference = make_channel_state("r1", sent.channel, nullptr, 1);
  std::vector<datalink::DatalinkRecord> expected;
  for (const auto& [position, seen] : d.reported) {
    const datalink::SlotBits bits{seen.bits, position, seen.midamble};
    for (auto& r : datalink::datalink_ingest(*reference.datalink, bits, seen.time)) expected.push_back(std::move(r));
  }
  std::vector<const DataRecord*> got;
  for (const auto& r : d.data)
    if (r.kind != "unknown_frame") got.push_back(&r);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_GT(expected.size(), 3u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].summary);
    EXPECT_EQ(got[i]->kind, expected[i].kind);
    EXPECT_EQ(got[i]->summary, expected[i].summary);
    EXPECT_EQ(got[i]->si, expected[i].position);
    EXPECT_EQ(json::write_compact(got[i]->detail), json::write_compact(expected[i].detail));
  }
}

TEST(SampleVoiceChannel, SpeechIsTheSentFramesEachAtTheSlotCompletingIt) {
  const Sent sent = render(1);
  ASSERT_EQ(sent.channel.kind, config::ChannelKind::Voice);
  const Decoded d = decode(sent);
  const auto slots = whole_slots(sent, d.total_units);
  qxcelp::McelpDecoder speech;
  std::vector<std::int16_t> expected;
  std::size_t frames = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& before = i > 0 ? slots[i - 1]->slot.unit : std::nullopt;
    if (before && before->kind == txgen::UnitKind::voice) {
      qxcelp::decode_frame(speech, qxcelp::FrameBits(before->payload.data(), qxcelp::kFrameBits), expected);
      ++frames;
    } else {
      qxcelp::decode_frame(speech, std::nullopt, expected);
    }
  }
  EXPECT_GT(frames, 100u);
  EXPECT_EQ(d.pcm.size(), expected.size());
  EXPECT_TRUE(d.pcm == expected);
}

// The receiver's road: the wideband recording of all channels, cut into the reader's blocks, through the data
// channel's channelizer, which hands over to the loop every decode period.
TEST(SampleWideband, TheChannelizerHandsTheDataChannelToTheLoop) {
  const txgen::Plan& plan = sample_plan();
  std::vector<txgen::ChannelTx> channels;
  for (std::size_t i = 0; i < plan.channels.size(); ++i)
    channels.push_back(txgen::build_channel(plan.channels[i], kSeconds, plan.seed * 1000003u + i));
  const Sent sent{txgen::build_channel(plan.channels[0], kSeconds, plan.seed * 1000003u), {}, channel_of(plan.channels[0])};

  auto channelizer = dsp::build_channelizer(static_cast<float>(plan.channels[0].offset_hz),
                                            static_cast<float>(plan.sample_rate));
  ASSERT_TRUE(channelizer.has_value());
  ChannelState state =
      make_channel_state("r1", sent.channel, nullptr, dsp::decode_interval_for_rate(plan.sample_rate));
  TavelDecoder decoder;
  std::vector<FrameRecord> frames;
  constexpr std::size_t kBlock = 262144;
  std::vector<tavel::Sample> block;
  const auto run_block = [&] {
    ChannelDecodeLoop loop{state, decoder, session_time(state.output.output_total / 4)};
    ChannelOutput out = dsp::channelizer_process(*channelizer, state.output, block, loop);
    for (auto& f : out.frames) frames.push_back(std::move(f));
    block.clear();
  };
  txgen::render_wideband(plan, channels, kSeconds, [&](std::span<const tavel::Sample> chunk) {
    while (!chunk.empty()) {
      const std::size_t n = std::min(chunk.size(), kBlock - block.size());
      block.insert(block.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      chunk = chunk.subspan(n);
      if (block.size() == kBlock) run_block();
    }
  });
  if (!block.empty()) run_block();
  ChannelDecodeLoop last{state, decoder, session_time(state.output.output_total / 4)};
  for (auto& f : dsp::channelizer_flush(*channelizer, state.output, last).frames) frames.push_back(std::move(f));

  // A pass every 16 blocks (2 s at 2.048 MS/s), then the flush.
  EXPECT_EQ(state.passes, 62u / 16 + 1);
  const auto slots = whole_slots(sent, state.output.output_total / 4);
  ASSERT_GE(frames.size() + 1, slots.size());  // the channel filter's delay may push the last slot out
  const std::int64_t delay = static_cast<std::int64_t>(frames.at(0).si) - static_cast<std::int64_t>(slots.at(0)->position);
  std::size_t bit_errors = 0;
  for (std::size_t i = 0; i < std::min(frames.size(), slots.size()); ++i) {
    SCOPED_TRACE(i);
    // A window need not start on a whole unit (the channel's output grows by 4915.2 samples a block), so a
    // slot's position may move by one unit from pass to pass.
    EXPECT_LE(std::llabs(static_cast<std::int64_t>(frames[i].si) - static_cast<std::int64_t>(slots[i]->position) - delay), 1);
    bit_errors += differing_bits(frames[i].raw_hex, datalink::bits_to_hex(slots[i]->slot.bits));
  }
  EXPECT_LE(bit_errors, 2u);
}

const auto channel_name = [](const auto& info) { return sample_plan().channels[info.param].id; };
INSTANTIATE_TEST_SUITE_P(SamplePlan, SampleChannel, testing::Values(0, 1, 2, 3), channel_name);
// The voice channel v1 has no data link.
INSTANTIATE_TEST_SUITE_P(SamplePlan, SampleDataChannel, testing::Values(0, 2, 3), channel_name);

}  // namespace
}  // namespace orvek::engine
