// The SpyServer wire: the client's commands byte for byte, the framing of server messages split anywhere, the
// message checks, the four sample formats with their clip and peak figures, sequence gaps, offered rates and the
// band test.

#include "sdr/spyserver/protocol.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "spyserver_wire.h"

namespace {

using namespace orvek;
using namespace orvek::sdr;
using namespace spytest;

// ---- commands ----

TEST(SpyCommands, HelloAndSettingAsTheServerReadsThem) {
  const Bytes hello = spy_hello_command();
  // Two little-endian words come first: the command, 0, and the body length, 18. The length covers
  // the four bytes after it and the 14 characters of the name, which is sent without a terminator.
  Bytes want = {0, 0, 0, 0, 18, 0, 0, 0, 0xA4, 0x06, 0x00, 0x02};
  for (char c : std::string_view("orvek-receiver")) want.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(hello, want);
  const SpySettingCommand i16 = spy_setting_command(SpySetting::iq_format, 2);
  // Command 2 has an 8-byte body made of the setting's number and its value, each a little-endian
  // 32-bit word: 100 for the format, then 2.
  EXPECT_EQ(Bytes(i16.begin(), i16.end()), (Bytes{2, 0, 0, 0, 8, 0, 0, 0, 100, 0, 0, 0, 2, 0, 0, 0}));
  const SpySettingCommand freq = spy_setting_command(SpySetting::iq_frequency, 0x0969F5A0);
  // The first 8 bytes are skipped as they are the header checked above. The value 0x0969F5A0 shows
  // the byte order, since its four bytes all differ.
  EXPECT_EQ(Bytes(freq.begin() + 8, freq.end()), (Bytes{101, 0, 0, 0, 0xA0, 0xF5, 0x69, 0x09}));
}

// ---- framing ----

struct Outcome {
  // A copy of what parsing left in the state, taken so that the defaulted comparison can judge two
  // ways of splitting a stream in one step.
  std::vector<Iq> samples;
  std::optional<SpyDeviceInfo> info;
  SpySync sync;
  std::uint32_t last_seq = 0;
  std::uint64_t lost = 0;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

// Cuts are ascending offsets inside the stream; a descending pair would make the part length wrap
// around. One part more than there are cuts is fed: {5} gives bytes 0 to 4 and then the rest, and
// an empty list gives the whole stream at once. Feeding stops at the first error.
Outcome feed_in_parts(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  SpyParseState state;
  // Without this, IQ messages would only advance the sequence and no samples would be there to
  // compare.
  state.streaming = true;
  SpyFramer framer;
  Outcome o;
  std::size_t from = 0;
  for (std::size_t k = 0; k <= cuts.size() && !o.error; ++k) {
    const std::size_t to = k < cuts.size() ? cuts[k] : stream.size();
    o.error = framer.feed(state, std::span(stream).subspan(from, to - from));
    from = to;
  }
  o.samples = state.samples;
  o.info = state.device_info;
  o.sync = state.sync;
  o.last_seq = state.last_seq;
  o.lost = state.lost_messages;
  return o;
}

TEST(SpyFraming, MessagesSplitAtEveryPositionGiveTheSameResult) {
  // The mix covers a type the parser passes over (55) and an IQ message with an empty body, which
  // still takes sequence number 8. The samples are therefore 5 + 3 = 8, and the sixth is the first
  // of the last message.
  const Bytes stream = join({device_info(device(2048000)), sync(true, 157000000, 159000000), iq16(7, 5, 1),
                             message(55, {1, 2, 3}), message(101, {}, 8), iq16(10, 3, 40)});
  const Outcome whole = feed_in_parts(stream, {});
  ASSERT_FALSE(whole.error);
  ASSERT_EQ(whole.samples.size(), 8u);
  EXPECT_EQ(whole.samples[0], iq16_sample(0, 1));
  EXPECT_EQ(whole.samples[5], iq16_sample(0, 40));
  EXPECT_EQ(whole.info, device(2048000));
  EXPECT_EQ(whole.sync.iq_max, 159000000u);
  EXPECT_EQ(whole.last_seq, 10u);
  EXPECT_EQ(whole.lost, 1u);  // 8 then 10
  // Every two-part split is tried, so the cut falls inside each header, inside each body and on
  // each message boundary. The fatal assertion stops at the first bad offset instead of repeating
  // the failure.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) ASSERT_EQ(feed_in_parts(stream, {cut}), whole) << cut;
  std::vector<std::size_t> every(stream.size() - 1);
  // Cuts at 1, 2, 3 and so on deliver the stream one byte at a time, so the framer must carry its
  // partial state across many calls.
  for (std::size_t k = 0; k < every.size(); ++k) every[k] = k + 1;
  EXPECT_EQ(feed_in_parts(stream, every), whole);
}

TEST(SpyFraming, AWrongVersionIsRefusedOnceFourBytesAreIn) {
  const Bytes bad = message(0, {}, 0, 0, 3);
  SpyParseState state;
  SpyFramer framer;
  // Three bytes do not complete the version word, so there is no verdict yet. The fourth byte
  // decides, without waiting for the rest of the header.
  EXPECT_FALSE(framer.feed(state, std::span(bad).first(3)));
  EXPECT_EQ(framer.feed(state, std::span(bad).subspan(3, 1)), "SpyServer ではない（プロトコルの版が合わない）");
}

TEST(SpyFraming, TheBodyLimitIsCheckedFromTheHeaderAlone) {
  for (const auto& [size, error] : std::vector<std::pair<std::uint32_t, std::optional<std::string>>>{
           {1048576, std::nullopt},
           {1048577, "壊れた応答（本体の長さ 1048577 バイトが上限を超える）"},
           {0xFFFFFFFFu, "壊れた応答（本体の長さ 4294967295 バイトが上限を超える）"}}) {
    Bytes header = message(200, {});
    // Bytes 16 to 19 hold the body length in little-endian order. They are overwritten because the
    // message was built with an empty body; 1048577 becomes 01 00 10 00.
    header[16] = static_cast<std::uint8_t>(size);
    header[17] = static_cast<std::uint8_t>(size >> 8);
    header[18] = static_cast<std::uint8_t>(size >> 16);
    header[19] = static_cast<std::uint8_t>(size >> 24);
    SpyParseState state;
    SpyFramer framer;
    EXPECT_EQ(framer.feed(state, header), error) << size;
    // Holds for the accepted length too: a header alone reserves no memory, whatever length it
    // announces.
    EXPECT_EQ(framer.body_capacity(), 0u) << "nothing grows before the check: " << size;
    if (!error) {
      // The accepted body arrives in pieces and is handed over whole.
      const Bytes body(size, 0);
      EXPECT_FALSE(framer.feed(state, std::span(body).first(1000)));
      EXPECT_FALSE(framer.feed(state, std::span(body).subspan(1000)));
      // A sync parsed correctly right after the large body shows that the framer consumed exactly
      // the announced length and is back at a message boundary.
      EXPECT_FALSE(framer.feed(state, sync(true)));
      EXPECT_TRUE(state.sync.can_control);
    }
  }
}

TEST(SpyMessages, ShortAndChangedDescriptionsAreRefused) {
  struct Case {
    const char* what;
    Bytes stream;
    bool streaming;
    std::optional<std::string> error;
  } cases[] = {
      {"device info of 47 bytes", device_info(device(1000000), 47), false, "壊れた応答（デバイス情報が短い）"},
      {"device info of 52 bytes", device_info(device(1000000), 52), false, std::nullopt},
      {"sync of 35 bytes", sync(true, 0, 0, 35), false, "壊れた応答（同期が短い）"},
      {"a new device info before streaming",
       join({device_info(device(1000000)), device_info(device(2000000))}), false, std::nullopt},
      {"the same device info while streaming",
       join({device_info(device(1000000)), device_info(device(1000000))}), true, std::nullopt},
      {"a changed device info while streaming",
       join({device_info(device(1000000)), device_info(device(1000000, 0, 11))}), true,
       "サーバーのデバイス情報が変わった"},
  };
  for (const Case& c : cases) {
    SpyParseState state;
    state.streaming = c.streaming;
    SpyFramer framer;
    EXPECT_EQ(framer.feed(state, c.stream), c.error) << c.what;
  }
}

TEST(SpyMessages, IqBeforeStreamingOnlyAdvancesTheSequence) {
  SpyParseState state;
  SpyFramer framer;
  // The jump from 3 to 5 counts one lost message even though nothing is converted. Since last_seq
  // is kept up to date, the first message after streaming starts is judged against 5.
  ASSERT_FALSE(framer.feed(state, join({iq16(3, 4), iq16(5, 4)})));
  EXPECT_TRUE(state.samples.empty());
  EXPECT_EQ(state.converted, 0u);
  EXPECT_EQ(state.lost_messages, 1u);
  EXPECT_EQ(state.last_seq, 5u);
}

TEST(SpyMessages, ASyncThatChangesIsLoggedOnceReportingIsOn) {
  log::RingSink ring;
  SpyParseState state;
  // 150 MHz lies inside the first range, 140 to 160 MHz, and below the later one, which starts at
  // 155 MHz. The last sync therefore causes two lines: the changed state and the tuned centre
  // falling outside.
  state.tuned_frequency = 150000000;
  SpyFramer framer;
  // Sets the state while reporting is still off, so the first sync leaves nothing in the log.
  ASSERT_FALSE(framer.feed(state, sync(false, 140000000, 160000000)));
  state.report_changes = true;
  ASSERT_FALSE(framer.feed(state, sync(false, 140000000, 160000000)));  // the same: quiet
  ASSERT_FALSE(framer.feed(state, sync(false, 155000000, 160000000)));
  EXPECT_THAT(ring.texts(kSpyServerTarget),
              testing::ElementsAre("SpyServer: サーバーの状態が変わった control=false IQ の中心 155000000〜160000000 Hz",
                                   "SpyServer: 中心 150000000 Hz が、サーバーの受けている帯域の外になった"));
}

// ---- sample formats ----

Bytes f32_pair(float i, float q) {
  Bytes b(8);
  // Copying the bit patterns lets NaN and infinity reach the converter unchanged.
  std::memcpy(b.data(), &i, 4);
  std::memcpy(b.data() + 4, &q, 4);
  return b;
}

// Values and peaks use different scales. For U8 the value is (b - 128) / 128 and the peak is |2b -
// 255| / 255, so byte 254 gives 126/128 but a peak of 253/255. I16 values divide by 32768 and
// peaks by 32767, capped at 1. The header gain divides the values only: 20 dB makes them ten times
// smaller and leaves the peak as received.
TEST(SpyFormats, ValuesClipsAndPeaks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    SpyIqFormat format;
    std::uint32_t gain_db;
    Bytes body;
    std::vector<Iq> want;
    std::uint64_t clipped;
    float peak;
  } cases[] = {
      {"U8 full scale and centre", SpyIqFormat::u8, 0, {0, 255, 128, 128}, {{-1.0f, 0.9921875f}, {0, 0}}, 1, 1.0f},
      {"U8 one below the top", SpyIqFormat::u8, 0, {254, 129}, {{126 / 128.0f, 1 / 128.0f}}, 0, 253 / 255.0f},
      {"U8 trailing byte ignored", SpyIqFormat::u8, 0, {130, 126, 7}, {{2 / 128.0f, -2 / 128.0f}}, 0, 5 / 255.0f},
      {"I16 extremes", SpyIqFormat::i16, 0, {0x00, 0x80, 0xFF, 0x7F}, {{-1.0f, 32767 / 32768.0f}}, 1, 1.0f},
      {"I16 halves", SpyIqFormat::i16, 0, {0x00, 0x40, 0x00, 0xC0, 0x01}, {{0.5f, -0.5f}}, 0, 16384 / 32767.0f},
      {"I16 with 20 dB in the header", SpyIqFormat::i16, 20, {0x00, 0x40, 0x00, 0x00},
       {{static_cast<float>(16384 * static_cast<float>(1.0 / (32768.0 * 10.0))), 0.0f}}, 0, 16384 / 32767.0f},
      {"I24 sign and extremes", SpyIqFormat::i24, 0, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0x40},
       {{-1.0f, 8388607 / 8388608.0f}, {-1 / 8388608.0f, 0.5f}}, 1, 1.0f},
      {"F32 plain", SpyIqFormat::f32, 0, f32_pair(0.25f, -0.5f), {{0.25f, -0.5f}}, 0, 0.5f},
      {"F32 not a number", SpyIqFormat::f32, 0, f32_pair(nan, 0.125f), {{0.0f, 0.125f}}, 0, 0.125f},
      {"F32 infinity", SpyIqFormat::f32, 0, f32_pair(0.125f, -inf), {{0.125f, 0.0f}}, 1, 1.0f},
      {"F32 both parts at full scale, one clip", SpyIqFormat::f32, 0, f32_pair(1.0f, -2.0f), {{1.0f, -2.0f}}, 1, 1.0f},
      {"F32 with 6 dB", SpyIqFormat::f32, 6, f32_pair(0.5f, 0.0f),
       {{0.5f * static_cast<float>(1.0 / std::pow(10.0, 0.3)), 0.0f}}, 0, 0.5f},
  };
  for (const Case& c : cases) {
    std::vector<Iq> out = {{9.0f, 9.0f}};  // appended to, never cleared
    const ClipPeak cp = convert_spy_iq(c.format, c.gain_db, c.body, out);
    std::vector<Iq> want = {{9.0f, 9.0f}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    // Exact comparison works because the expected values are written with the same float
    // arithmetic and scale factors; another order of rounding in the converter could break it.
    EXPECT_EQ(out, want) << c.what;
    EXPECT_EQ(cp.clipped, c.clipped) << c.what;
    EXPECT_FLOAT_EQ(cp.peak, c.peak) << c.what;
  }
}

TEST(SpyFormats, MessagesAddUpInTheState) {
  SpyParseState state;
  state.streaming = true;
  SpyFramer framer;
  // Two U8 samples clipped at the edges, one I16 sample clipped in both parts, at 0 and 255/128 peaks.
  ASSERT_FALSE(framer.feed(state, join({message(100, {0, 128, 128, 128, 1, 255}, 1), message(101, {0, 0x80, 0, 0x80}, 2),
                                        message(103, f32_pair(std::nanf(""), 0.25f), 3)})));
  // Three U8 samples, one I16 and one F32 make five. The clipped ones are (0, 128), (1, 255) and
  // the I16 pair, while the NaN adds none. The peak is a running maximum, so the quiet last
  // message does not lower it from 1.
  EXPECT_EQ(state.converted, 5u);
  EXPECT_EQ(state.clipped, 3u);
  EXPECT_FLOAT_EQ(state.peak, 1.0f);
  EXPECT_EQ(state.samples.size(), 5u);
  EXPECT_EQ(state.lost_messages, 0u);
}

// ---- sequence gaps ----

TEST(SpySequence, GapsCountLostMessages) {
  // The expected figures are totals after the message, not increments.
  struct Step {
    std::uint32_t seq;
    std::uint64_t lost, events;
  };
  // The first number only sets the base. From 10 to 13, two are lost in one event; stepping back
  // to 12 adds one more, and 13 then follows on normally. The wrap from 4294967295 to 0 is no gap,
  // and a forward step of 2147483647 still counts in full.
  const std::vector<std::vector<Step>> runs = {
      {{10, 0, 0}, {13, 2, 1}, {12, 3, 2}, {13, 3, 2}},
      {{4294967294u, 0, 0}, {4294967295u, 0, 0}, {0, 0, 0}, {1, 0, 0}},
      {{5, 0, 0}, {5, 1, 1}},        // a repeat goes back: 1
      {{0, 0, 0}, {2147483647u, 2147483646u, 1}},
  };
  for (const auto& run : runs) {
    SpyParseState state;
    for (const Step& s : run) {
      account_sequence(state, s.seq);
      EXPECT_EQ(state.lost_messages, s.lost) << s.seq;
      EXPECT_EQ(state.gap_events, s.events) << s.seq;
    }
  }
}

TEST(SpySequence, AWarningOnTheFirstGapAndEveryFiftieth) {
  log::RingSink ring;
  SpyParseState state;
  std::uint32_t seq = 0;
  // 101 messages make 100 gaps, as the first has no predecessor. With one message lost per gap,
  // the event number and the running total in each warning agree.
  for (int k = 0; k < 101; ++k) {
    account_sequence(state, seq);
    seq += 2;  // one lost each time
  }
  EXPECT_THAT(ring.texts(kSpyServerTarget),
              testing::ElementsAre("SpyServer: 通し番号が飛んだ（サーバーの側でサンプルが落ちた）x1: 累計 1 メッセージ",
                                   "SpyServer: 通し番号が飛んだ（サーバーの側でサンプルが落ちた）x50: 累計 50 メッセージ",
                                   "SpyServer: 通し番号が飛んだ（サーバーの側でサンプルが落ちた）x100: 累計 100 メッセージ"));
}

// ---- rates, frequency, band ----

TEST(SpyRates, StagesFromTheDeviceInfo) {
  const auto rates = spy_offered_rates(device(10000000, 7));
  std::vector<double> got;
  for (const auto& r : rates) got.push_back(r.rate);
  // Each stage halves the rate, from stage 0 to stage 7: 10000000 / 128 = 78125.
  EXPECT_EQ(got, (std::vector<double>{10000000, 5000000, 2500000, 1250000, 625000, 312500, 156250, 78125}));
  EXPECT_EQ(rates[3].stage, 3u);
  EXPECT_TRUE(spy_offered_rates(device(10000000, 2, 10, 0, 3)).empty());
  // Stages past 31 are not offered, nor those that shift the rate to 0.
  const auto small = spy_offered_rates(device(5, 40));
  // Shifting 5 gives 5, 2, 1 and then 0, so three stages remain. The rate itself is divided
  // without truncation, hence 5 / 4 = 1.25 and not 1.
  ASSERT_EQ(small.size(), 3u);
  EXPECT_EQ(small.back().rate, 1.25);
  // The largest rate still gives 1 when shifted by 31, so here it is the stage limit that ends the
  // list: 0 to 31 makes 32.
  EXPECT_EQ(spy_offered_rates(device(0xFFFFFFFFu, 40)).size(), 32u);
}

TEST(SpyRates, TunedFrequencyAndDigitalGain) {
  EXPECT_EQ(spy_tuned_frequency(158000000, 0), 158000000u);
  // The ppm correction divides: 100000000 / (1 + 10 / 1000000). A positive correction therefore
  // lowers the frequency sent to the server.
  EXPECT_EQ(spy_tuned_frequency(100000000, 10), 99999000u);   // 99,999,000.01
  EXPECT_EQ(spy_tuned_frequency(100000000, -10), 100001000u);  // 100,001,000.01
  EXPECT_EQ(spy_tuned_frequency(2.5, 0), 3u);
  EXPECT_EQ(spy_tuned_frequency(100, -1e6), 100u);  // divisor 0
  // A correction that is not a number is dropped like the zero divisor above, and the frequency
  // passes through. A frequency that is not a number gives 0, and results beyond the 32-bit range
  // are held at its ends.
  EXPECT_EQ(spy_tuned_frequency(100, std::nan("")), 100u);
  EXPECT_EQ(spy_tuned_frequency(std::nan(""), 0), 0u);
  EXPECT_EQ(spy_tuned_frequency(1e12, 0), 4294967295u);
  EXPECT_EQ(spy_tuned_frequency(-5, 0), 0u);
  EXPECT_EQ(spy_digital_gain(0), 0u);
  // About 3.01 dB for each halving stage, brought to whole decibels: 3 stages give 9.03, so 9.
  EXPECT_EQ(spy_digital_gain(3), 9u);
  EXPECT_EQ(spy_digital_gain(5), 15u);  // 15.05
  EXPECT_EQ(spy_digital_gain(17), 51u);  // 51.17
}

TEST(SpyBand, OutsideOnlyWithoutControlAndAKnownRange) {
  struct Case {
    bool sync_seen;
    std::optional<bool> control;
    std::uint32_t lo, hi, tuned;
    // Both edges belong to the band, so 100 and 200 are inside and 99 and 201 are outside. No
    // verdict is given before a sync, when the upper end is 0 or below the lower one, or when
    // control is granted or still unknown.
    bool outside;
  } cases[] = {
      {true, false, 100, 200, 99, true},   {true, false, 100, 200, 201, true}, {true, false, 100, 200, 100, false},
      {true, false, 100, 200, 200, false}, {true, true, 100, 200, 99, false},  {false, false, 100, 200, 99, false},
      {true, false, 100, 0, 99, false},    {true, false, 300, 200, 99, false}, {true, std::nullopt, 100, 200, 99, false},
  };
  for (const Case& c : cases) {
    SpyParseState s;
    s.sync_seen = c.sync_seen;
    s.sync.can_control = c.control;
    s.sync.iq_min = c.lo;
    s.sync.iq_max = c.hi;
    s.tuned_frequency = c.tuned;
    const auto got = iq_center_outside_band(s);
    EXPECT_EQ(got.has_value(), c.outside) << c.lo << ".." << c.hi << " " << c.tuned;
    if (got) {
      // The result carries the server's range, not the tuned frequency, and is read only when
      // present.
      EXPECT_EQ(*got, (std::pair<std::uint32_t, std::uint32_t>{c.lo, c.hi}));
    }
  }
}

}  // namespace
