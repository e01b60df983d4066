// The decode thread's channel set and books: which channels can be monitored, what a change of the monitored ids
// keeps, the quality weights and counting rules, load shedding and the slots that lost blocks stood for.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/decode_coordinator.h"
#include "engine/decode_state.h"
#include "engine/tests/table_registry.h"

namespace orvek::engine {
namespace {

using config::ChannelKind;
using config::Direction;

// Every fixture is tuned here and every test channel is placed by its distance from it, so the
// numbers in the tables below are offsets in Hz, not frequencies.
constexpr std::uint64_t kCentre = 158'000'000;

// The offset is signed while the frequency is unsigned, so the sum is taken in signed arithmetic
// and cast at the end: -200'000 gives 157'800'000. The name is built before the id is moved out,
// because the id is empty or unspecified after the move.
config::Channel channel(std::string id, std::int64_t offset, Direction dir = Direction::Down,
                        ChannelKind kind = ChannelKind::Data) {
  config::Channel c;
  c.name = "名" + id;
  c.id = std::move(id);
  c.freq_hz = static_cast<std::uint64_t>(static_cast<std::int64_t>(kCentre) + offset);
  c.direction = dir;
  c.kind = kind;
  return c;
}

// Holds a decode state as it stands before any channel is monitored: presets, tables, centre and
// rate are set, but the channel list stays empty until a test calls update_channels.
struct Fixture {
  // Must stay above the state: members are constructed in declaration order, and the state's
  // initialiser takes this sender.
  EngineEventSender events{64};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(ZonedTime::at(1'800'000'000, 0, TimeZone::utc()));
  DecodeState state{SessionShared("r1", events)};

  Fixture(std::vector<config::Channel> channels, double rate = 2'048'000.0) {
    state.radio_id = "r1";
    state.clock = clock;
    // The voice part carries its own id and clock because process_channel_voice is handed only
    // this part, not the whole state.
    state.voice.radio_id = "r1";
    state.voice.clock = clock;
    state.voice.store = std::make_shared<VoiceTuningStore>();
    state.preset_channels = std::make_shared<const std::vector<config::Channel>>(std::move(channels));
    state.tables = testing::registry_set();
    state.center_hz = kCentre;
    state.sample_rate = rate;
    state.steps = std::make_unique<EventSteps>();
  }
  // Gives the ids in list order, so a comparison checks the order of the channels as well as which
  // ones are there.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const ChannelState& c : state.channels) out.push_back(c.channel.id);
    return out;
  }
};

// The rows fit a band from 10 kHz off the centre up to half the rate less 75 kHz, both ends
// included and the same on either side. At 2.4 MHz the outer edge is 1'200'000 - 75'000 =
// 1'125'000. At 170'000 it is 85'000 - 75'000 = 10'000, leaving a single distance, and one Hz less
// leaves none. Whatever the offset, an uplink voice channel is refused, while uplink data and
// common channels pass.
TEST(ChannelWindow, EdgesOfTheMonitorableBand) {
  struct Case {
    std::int64_t offset;
    double rate;
    Direction dir;
    ChannelKind kind;
    bool ok;
  };
  const Case cases[] = {
      {1'125'000, 2'400'000.0, Direction::Down, ChannelKind::Data, true},
      {1'125'001, 2'400'000.0, Direction::Down, ChannelKind::Data, false},
      {-1'125'000, 2'400'000.0, Direction::Down, ChannelKind::Data, true},  // below the centre: no wrap
      {-1'125'001, 2'400'000.0, Direction::Down, ChannelKind::Data, false},
      {10'000, 2'400'000.0, Direction::Down, ChannelKind::Data, true},
      {9'999, 2'400'000.0, Direction::Down, ChannelKind::Data, false},
      {-9'999, 2'400'000.0, Direction::Down, ChannelKind::Data, false},
      {0, 2'400'000.0, Direction::Down, ChannelKind::Data, false},
      {10'000, 169'999.0, Direction::Down, ChannelKind::Data, false},  // no window at all
      {10'000, 170'000.0, Direction::Down, ChannelKind::Data, true},
      {100'000, 2'048'000.0, Direction::Up, ChannelKind::Voice, false},
      {100'000, 2'048'000.0, Direction::Up, ChannelKind::Data, true},
      {100'000, 2'048'000.0, Direction::Up, ChannelKind::Common, true},
      {100'000, std::numeric_limits<double>::quiet_NaN(), Direction::Down, ChannelKind::Data, false},
      {100'000, 1e30, Direction::Down, ChannelKind::Data, true},  // saturated rate
  };
  for (const Case& c : cases)
    EXPECT_EQ(channel_in_window(channel("x", c.offset, c.dir, c.kind), kCentre, c.rate), c.ok)
        << c.offset << " at " << c.rate;
  // A frequency far below the centre must not wrap into the window.
  config::Channel low = channel("low", 0);
  // This lies 158 MHz below the centre, which an unsigned difference would turn into a huge
  // positive number.
  low.freq_hz = 0;
  EXPECT_FALSE(channel_in_window(low, kCentre, 2'400'000.0));
}

TEST(UpdateChannels, SkipsWhatCannotBeMonitoredAndWeighsTheRest) {
  // The sink has to exist before update_channels runs, since the skipped ids are reported only
  // through the log.
  log::RingSink logs;
  Fixture f({channel("d", 100'000), channel("v", -200'000, Direction::Down, ChannelKind::Voice),
             channel("vu", 300'000, Direction::Up, ChannelKind::Voice), channel("u", 400'000, Direction::Up),
             channel("c", 500'000, Direction::Down, ChannelKind::Common), channel("near", 9'999)});
  // Mixes four usable ids with an uplink voice channel, one that is 1 Hz too near the centre, one
  // missing from the preset and a repeat. The call still succeeds: an id that cannot be monitored
  // is skipped with a log line, and the repeat is dropped without one.
  const std::vector<std::string> ids{"d", "v", "vu", "u", "c", "near", "unknown", "d"};
  ASSERT_TRUE(update_channels(f.state, ids));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"d", "v", "u", "c"}));  // the repeated id gives one channel
  EXPECT_EQ(logs.texts(kWorkerTarget),
            (std::vector<std::string>{"r1: チャンネル vu は監視できない（未知・音声波の上り・窓外）",
                                      "r1: チャンネル near は監視できない（未知・音声波の上り・窓外）",
                                      "r1: チャンネル unknown は監視できない（未知・音声波の上り・窓外）"}));
  // The quality book has an entry for each monitored channel and none for the skipped ids. The
  // uplink gets one too, with weight 0, so its frames can be counted although none are expected.
  ASSERT_EQ(f.state.quality.size(), 4u);
  EXPECT_EQ(f.state.quality.at("d").weight, 14u);
  EXPECT_EQ(f.state.quality.at("v").weight, 16u);
  EXPECT_EQ(f.state.quality.at("u").weight, 0u);
  EXPECT_EQ(f.state.quality.at("c").weight, 16u);

  // Decoders by kind, decode period from the rate, channelizer at the channel's offset.
  const auto& d = f.state.channels[0];
  // These references point into the channel vector, so they hold only as long as no further
  // update_channels call changes it.
  const auto& v = f.state.channels[1];
  const auto& u = f.state.channels[2];
  const auto& c = f.state.channels[3];
  // The presence test comes first because dereferencing an empty datalink is undefined. A common
  // channel carries both a datalink and a speech decoder, the other kinds just one of them.
  EXPECT_TRUE(d.datalink && std::holds_alternative<datalink::DownlinkState>(*d.datalink));
  EXPECT_FALSE(d.speech);
  EXPECT_FALSE(v.datalink);
  EXPECT_TRUE(v.speech);
  EXPECT_TRUE(u.datalink && std::holds_alternative<datalink::UplinkState>(*u.datalink));
  EXPECT_TRUE(c.datalink && std::holds_alternative<datalink::CommonState>(*c.datalink));
  EXPECT_TRUE(c.speech);
  EXPECT_EQ(d.output.decode_interval, 16u);
  EXPECT_FALSE(d.channelizer.taps.empty());
  EXPECT_TRUE(d.rescue_allowed);
  EXPECT_EQ(d.quiet_blocks, 13u);
}

// Half of 169'999 less 75'000 is 9'999.5, below the 10'000 minimum, so neither side of the centre
// has room. That is an empty result, not an error.
TEST(UpdateChannels, BelowTheSmallestRateEveryIdIsSkipped) {
  Fixture f({channel("d", 20'000), channel("e", -20'000)}, 169'999.0);
  const std::vector<std::string> ids{"d", "e"};
  ASSERT_TRUE(update_channels(f.state, ids));
  EXPECT_TRUE(f.state.channels.empty());
  EXPECT_TRUE(f.state.quality.empty());
}

// The second call asks for d, c, a and gets a, c, d: survivors keep their earlier order whatever
// the request says, and the new channel goes last. The 5 samples, 7 passes and 3 frames are marks
// that would be lost if c were rebuilt instead of kept.
TEST(UpdateChannels, KeptChannelsKeepTheirStateAndNewOnesAreAppended) {
  Fixture f({channel("a", 100'000), channel("b", 200'000), channel("c", 300'000), channel("d", 400'000)});
  ASSERT_TRUE(update_channels(f.state, std::vector<std::string>{"a", "b", "c"}));
  f.state.channels[2].output.buffer.assign(5, {1.0f, 0.0f});  // c's samples so far
  f.state.channels[2].passes = 7;
  f.state.quality.at("c").frames = 3;
  ASSERT_TRUE(update_channels(f.state, std::vector<std::string>{"d", "c", "a"}));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(f.state.channels[1].output.buffer.size(), 5u);
  EXPECT_EQ(f.state.channels[1].passes, 7u);
  EXPECT_EQ(f.state.quality.at("c").frames, 3u);
  // A dropped channel loses its quality entry at once, so its old counts cannot carry over if it
  // is monitored again.
  EXPECT_FALSE(f.state.quality.contains("b"));
}

TEST(UpdateChannels, AnEmptyListEndsEveryVoiceSegment) {
  Fixture f({channel("v", 100'000, Direction::Down, ChannelKind::Voice)});
  ASSERT_TRUE(update_channels(f.state, std::vector<std::string>{"v"}));
  auto rx = f.events.subscribe();
  std::vector<std::int16_t> speech(1600, 3000);
  // A tenth of the test's setup that matters most: this call must leave the segment active, or the
  // check after the list is emptied would pass without anything having been ended.
  process_channel_voice(f.state.voice, "v", "名v", speech);
  ASSERT_TRUE(f.state.voice.states.at("v").active);
  ASSERT_TRUE(update_channels(f.state, std::vector<std::string>{}));
  EXPECT_TRUE(f.state.channels.empty());
  EXPECT_TRUE(f.state.quality.empty());
  // The voice entry itself outlives the channel; only its active flag is cleared. Looking it up
  // with at() would throw if it had been erased.
  EXPECT_FALSE(f.state.voice.states.at("v").active);
}

// The offset is well inside the band for this rate, 500'001.5 - 75'000 being about 425'000, so the
// failure comes from building the channelizer and not from the window check. The channel that
// could not be built is not left in the list.
TEST(UpdateChannels, ARateTheChannelizerRefusesComesBackAsItsMessage) {
  Fixture f({channel("a", 100'000)}, 1'000'003.0);
  const auto r = update_channels(f.state, std::vector<std::string>{"a"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("1000003"), std::string::npos) << r.error();
  EXPECT_TRUE(f.state.channels.empty());
}

// A pass adds its count times the channel's weight to both books: 100 × 14 = 1400 for d and 100 ×
// 16 = 1600 for v. The uplink's weight of 0 adds nothing, and in the statistics a zero makes no
// entry at all.
TEST(QualityBooks, CountingRulesOfThePassAndItsFrames) {
  Fixture f({channel("d", 100'000), channel("v", 200'000, Direction::Down, ChannelKind::Voice),
             channel("u", 300'000, Direction::Up)});
  ASSERT_TRUE(update_channels(f.state, std::vector<std::string>{"d", "v", "u"}));
  count_pass(f.state, "d", 100);
  count_pass(f.state, "v", 100);
  count_pass(f.state, "u", 100);
  count_pass(f.state, "gone", 100);  // no entry: nothing to either book
  EXPECT_EQ(f.state.quality.at("d").expected, 1400u);
  EXPECT_EQ(f.state.quality.at("v").expected, 1600u);
  EXPECT_EQ(f.state.quality.at("u").expected, 0u);
  EXPECT_EQ(f.state.stats.channels.at("d").expected, 1400u);
  EXPECT_FALSE(f.state.stats.channels.contains("u"));  // n = 0 makes no entry
  EXPECT_FALSE(f.state.stats.channels.contains("gone"));

  // In these rows a frame counts as verified when it has FEC bits or is Idle or Silence. Full sync
  // needs a midamble of exactly 1.0, so 0.99 fails, and a kind other than Noise or Unknown, which
  // fail even at 1.0.
  struct Case {
    FrameKind kind;
    float midamble;
    bool fec;
    bool verified, sync_full;
  };
  const Case cases[] = {
      {FrameKind::Noise, 1.0f, true, true, false}, {FrameKind::Idle, 0.5f, false, true, false},
      {FrameKind::Data, 1.0f, false, false, true},  {FrameKind::Unknown, 1.0f, false, false, false},
      {FrameKind::Silence, 0.99f, false, true, false}, {FrameKind::Voice, 1.0f, true, true, true},
  };
  for (const Case& c : cases) {
    // The reference stays tied to the entry that count_frame updates, so the checks below read the
    // new counts through it. Zeroing the three counters makes each row start afresh.
    QualityCounters& q = f.state.quality.at("d");
    q.frames = q.verified = q.sync_full = 0;
    f.state.stats.channels.clear();
    FrameRecord r;
    r.kind = c.kind;
    r.midamble = c.midamble;
    if (c.fec) r.fec_bits = 2;
    count_frame(f.state, "d", r);
    EXPECT_EQ(q.frames, 1u);
    EXPECT_EQ(q.verified, c.verified ? 1u : 0u) << to_string(c.kind);
    EXPECT_EQ(q.sync_full, c.sync_full ? 1u : 0u) << to_string(c.kind);
    // Unlike a zero pass count, a frame makes a statistics entry even when it raises neither
    // counter, as the Unknown row shows; at() would throw otherwise. Here received follows full
    // sync, not the plain frame count.
    const ChannelCounters& st = f.state.stats.channels.at("d");
    EXPECT_EQ(st.received, c.sync_full ? 1u : 0u);
    EXPECT_EQ(st.verified, c.verified ? 1u : 0u);
  }
}

// Ids sort by byte value, so the capital B comes before aa although it was added last. Expected
// counts are held in sixteenths of a frame and rounded down on the way out: 1400 / 16 = 87.5 gives
// 87, and 15 / 16 gives 0.
TEST(QualityBooks, RxQualityInIdOrderWithExpectedInWholeFrames) {
  Fixture f({channel("zz", 100'000), channel("aa", 200'000), channel("B", 300'000)});
  ASSERT_TRUE(update_channels(f.state, std::vector<std::string>{"zz", "aa", "B"}));
  f.state.quality.at("zz").expected = 1400;
  f.state.quality.at("aa").expected = 15;
  // Subscribing has to come before the emit, so that the event is there for try_recv to take
  // straight away.
  auto rx = f.events.subscribe();
  emit_rx_quality(f.state);
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  const auto& q = std::get<RxQualityEvent>(**e);
  ASSERT_EQ(q.channels.size(), 3u);
  EXPECT_EQ(q.channels[0].ch, "B");
  EXPECT_EQ(q.channels[1].ch, "aa");
  EXPECT_EQ(q.channels[1].expected, 0u);
  EXPECT_EQ(q.channels[2].ch, "zz");
  EXPECT_EQ(q.channels[2].expected, 87u);
  ASSERT_TRUE(q.input);
  EXPECT_EQ(q.input->gain, "—");
}

// The period starts on the whole minute: 90 seconds and a fraction goes back to 60 with the
// fraction dropped.
TEST(StatsAccumulator, AddStatCountAndNoteBlock) {
  ReceptionStats s = make_reception_stats("r1", {}, std::make_shared<ManualClock>(ZonedTime::at(90, 5, TimeZone::utc())));
  EXPECT_EQ(s.period_start, ZonedTime::at(60, 0, TimeZone::utc()));
  add_stat_count(s, "x", 0);
  EXPECT_TRUE(s.channels.empty());
  add_stat_count(s, "x", 5);
  add_stat_count(s, "x", 7);
  EXPECT_EQ(s.channels.at("x").expected, 12u);

  InputStatus in;
  note_block(s, std::numeric_limits<float>::quiet_NaN(), in);  // ignored fill, no gain
  EXPECT_EQ(s.queue_fill_max, 0.0f);
  EXPECT_FALSE(s.gain_valid);
  in.clipped = 3;
  in.samples = 100;
  in.gain_db = 20.0f;
  // The first gain is the middle one, so 10 has to lower the minimum and 30 has to raise the
  // maximum. Clipped and sample counts are replaced, not summed: three blocks with 3 and 100 still
  // read 3 and 100.
  note_block(s, 0.25f, in);
  in.gain_db = 10.0f;
  note_block(s, 0.125f, in);
  in.gain_db = 30.0f;
  note_block(s, 0.5f, in);
  EXPECT_EQ(s.queue_fill_max, 0.5f);
  EXPECT_EQ(s.clipped_now, 3u);
  EXPECT_EQ(s.counted_now, 100u);
  EXPECT_TRUE(s.gain_valid);
  EXPECT_EQ(s.gain_db_min, 10.0f);
  EXPECT_EQ(s.gain_db_max, 30.0f);
}

// Rescue stops at a fill of 0.5 or more and resumes only at 0.125 or less; between the two the
// last state holds. That is why 0.3 gives off the first time and on the second. A fill that is not
// a number counts as too full. The gap keeps a fill hovering near one limit from switching it back
// and forth.
TEST(LoadShedding, ThresholdsAndOneLogPerChange) {
  log::RingSink logs;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Step {
    float fill;
    bool enabled_after;
  };
  // Starting enabled.
  const Step steps[] = {{0.49f, true}, {0.5f, false}, {0.6f, false}, {0.3f, false}, {0.126f, false},
                        {0.125f, true}, {0.3f, true},  {nan, false},  {nan, false}, {0.0f, true}};
  bool enabled = true;
  for (const Step& s : steps) {
    // The result goes back in as the next input, since the function keeps no state of its own.
    enabled = next_rescue_state(enabled, s.fill, "r1");
    EXPECT_EQ(enabled, s.enabled_after) << s.fill;
  }
  const std::string off = "r1: 復号が実時間に追いつかないので、等化による救済を止める";
  const std::string on = "r1: 復号が追いついたので、等化による救済を再開する";
  // Ten steps give four lines, at 0.5, 0.125, the first NaN and 0.0. The steps that leave the
  // state as it was stay silent.
  EXPECT_EQ(logs.texts(kWorkerTarget), (std::vector<std::string>{off, on, off, on}));
}

// Both rates fit 6'553'600 / rate slots per lost block: 3.2 at 2'048'000 and about 2.73 at
// 2'400'000. Whole slots are returned and the rest waits in debt.
TEST(SlotDebt, LostBlocksBecomeWholeSlotsWithTheFractionCarried) {
  SlotDebt a;
  EXPECT_EQ(a.add_lost(1, 2'048'000.0), 3u);
  EXPECT_NEAR(a.debt, 0.2, 1e-9);
  SlotDebt b;
  EXPECT_EQ(b.add_lost(1, 2'400'000.0), 2u);
  EXPECT_NEAR(b.debt, 0.7306666, 1e-6);
  // The same loss now gives one slot more, because the carried 0.73 and the new 2.73 make 3.46.
  // Without the carry, each loss would drop its fraction and the slot count would drift behind the
  // clock.
  EXPECT_EQ(b.add_lost(1, 2'400'000.0), 3u);
  SlotDebt c;
  EXPECT_EQ(c.add_lost(5, 2'048'000.0), 16u);  // 16.0 exactly, nothing carried
  EXPECT_EQ(c.debt, 0.0);
  SlotDebt d;
  // Dividing by a zero rate gives infinity, and taking infinity from infinity to find the
  // remainder would leave NaN in the debt, spoiling every later call.
  EXPECT_EQ(d.add_lost(1, 0.0), 0xFFFFFFFFu);  // saturates, and the debt does not become NaN
  EXPECT_EQ(d.debt, 0.0);
  EXPECT_EQ(d.add_lost(1, std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(d.debt, 0.0);
}

}  // namespace
}  // namespace orvek::engine
