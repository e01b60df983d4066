/*
 * Checks how engine events and application notices become feed messages. Audio and waterfall
 * events get a compact little-endian binary form from encode_binary_event; engine_event_message
 * uses it when there is one and otherwise carries the text of event_json, with the binary flag
 * telling them apart. The tests compare exact bytes and exact JSON, then check that one shared
 * event object yields one shared message. That last part depends on object identity, so events are
 * passed in shared pointers.
 */
#include "web/events/messages.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace orvek::web {
namespace {

using namespace engine;

// The loop variable is unsigned char because a plain char may be negative from 0x80 up, and the
// shift would then index before kDigits. Byte 0xfe gives "fe".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Each call allocates a new event object, even for equal contents, which
// OneEventIsEncodedOnceForEverySession relies on to tell identity from equality.
std::shared_ptr<const EngineEvent> shared(EngineEvent e) { return std::make_shared<const EngineEvent>(std::move(e)); }

TEST(FeedBinary, LayoutsByteForByte) {
  // Audio is kind 01, a 64-bit sequence number, then each identifier behind a 16-bit byte count,
  // then 16-bit samples. Waterfall is kind 02, the 64-bit sequence and frequency, a 32-bit span,
  // the counted identifier and 32-bit floats. Low bytes come first: 1000 is 0x03e8 and appears as
  // e803, and sample -2 is 0xfffe and appears as feff. Samples and bins have no count of their
  // own, so they run to the end of the message.
  const struct {
    const char* name;
    EngineEvent event;
    std::string hex;
  } cases[] = {
      {"audio r1/ch seq 7, samples 1 and -2", AudioEvent{"r1", "ch", {1, -2}, 7},
       "01" "0700000000000000" "0200" "7231" "0200" "6368" "0100" "feff"},
      {"waterfall r1 seq 1, 1000 Hz, 2000 Hz span, one bin 0.0", WaterfallEvent{"r1", 1, 1000, 2000, {0.0f}},
       "02" "0100000000000000" "e803000000000000" "d0070000" "0200" "7231" "00000000"},
      {"audio with no samples and an empty receiver id", AudioEvent{"", "c", {}, 0},
       "01" "0000000000000000" "0000" "0100" "63"},
      {"waterfall with no bins", WaterfallEvent{"r", 0xffffffffffffffffull, 0, 0xffffffffu, {}},
       "02" "ffffffffffffffff" "0000000000000000" "ffffffff" "0100" "72"},
      {"three Japanese characters count nine bytes", WaterfallEvent{"無線機", 0, 0, 0, {}},
       "02" "0000000000000000" "0000000000000000" "00000000" "0900" + hex("無線機")},
  };
  for (const auto& c : cases) {
    auto bytes = encode_binary_event(c.event);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(hex(*bytes), c.hex) << c.name;
  }
}

TEST(FeedBinary, SizesFollowTheLayoutFormulas) {
  const std::string r(5, 'r'), ch(300, 'c');
  const std::vector<std::int16_t> pcm(160, -1);
  auto audio = encode_binary_event(AudioEvent{r, ch, pcm, 3});
  ASSERT_TRUE(audio);
  // 13 is the kind byte, 8 bytes of sequence and two 2-byte counts, so this message has 13 + 5 +
  // 300 + 320 = 638 bytes. The 300-byte channel id needs both bytes of its count.
  EXPECT_EQ(audio->size(), 13 + r.size() + ch.size() + 2 * pcm.size());
  const std::vector<float> bins(1024, -80.0f);
  auto row = encode_binary_event(WaterfallEvent{r, 9, 280'000'000, 2'048'000, bins});
  ASSERT_TRUE(row);
  // 23 is 1 for the kind, 8 + 8 + 4 for the numbers and 2 for the identifier count: 23 + 5 + 4096
  // = 4124 bytes.
  EXPECT_EQ(row->size(), 23 + r.size() + 4 * bins.size());
}

TEST(FeedBinary, NonFiniteBinsKeepTheirBitPatterns) {
  const std::vector<float> bins = {std::bit_cast<float>(0x7fc00001u), std::bit_cast<float>(0xffc12345u),
                                   std::numeric_limits<float>::infinity(), -0.0f};
  auto bytes = encode_binary_event(WaterfallEvent{"r1", 0, 0, 0, bins});
  ASSERT_TRUE(bytes);
  // The bins start at 25, the 23 fixed bytes plus the two of "r1".
  ASSERT_EQ(bytes->size(), 25 + 16u);
  for (std::size_t i = 0; i < bins.size(); ++i) {
    std::uint32_t got = 0;
    // Offset 25 is not aligned for a 32-bit read, hence memcpy. The comparison is on bits because
    // a NaN equals nothing and -0.0 equals 0.0 as floats.
    std::memcpy(&got, bytes->data() + 25 + 4 * i, 4);
    EXPECT_EQ(got, std::bit_cast<std::uint32_t>(bins[i])) << i;
  }
  // The text form of the same row writes them as null.
  auto message = engine_event_message(shared(WaterfallEvent{std::string(65'536, 'r'), 0, 0, 0, bins}));
  // The 65,536-byte radio id is there to force the text form, since its length does not fit in 16
  // bits.
  EXPECT_FALSE(message->binary);
  EXPECT_NE(message->bytes.find(R"("bins":[null,null,null,-0.0])"), std::string::npos) << message->bytes.substr(0, 40);
}

TEST(FeedBinary, AnIdentifierPastSixteenBitsGoesAsJson) {
  const std::string fits(65'535, 'a'), too_long(65'536, 'a');
  struct Case {
    const char* name;
    EngineEvent event;
    bool binary;
  };
  const Case cases[] = {
      {"audio radio id of 65,535 bytes", AudioEvent{fits, "c", {1}, 1}, true},
      {"audio channel id of 65,535 bytes", AudioEvent{"r", fits, {1}, 1}, true},
      {"audio radio id of 65,536 bytes", AudioEvent{too_long, "c", {1}, 1}, false},
      {"audio channel id of 70,000 bytes", AudioEvent{"r", std::string(70'000, 'c'), {1}, 1}, false},
      {"waterfall radio id of 65,535 bytes", WaterfallEvent{fits, 1, 2, 3, {0.5f}}, true},
      {"waterfall radio id of 65,536 bytes", WaterfallEvent{too_long, 1, 2, 3, {0.5f}}, false},
      {"other kinds never", ProcessStatsEvent{1.0f, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_binary_event(c.event).has_value(), c.binary) << c.name;
    auto message = engine_event_message(shared(c.event));
    EXPECT_EQ(message->binary, c.binary) << c.name;
    if (!c.binary) {
      EXPECT_EQ(message->bytes, event_json(c.event)) << c.name;
    }
  }
  // The identifier that did not fit is whole in the text.
  auto text = engine_event_message(shared(AudioEvent{too_long, "c", {1}, 1}));
  EXPECT_EQ(text->bytes, R"({"type":"audio","radio_id":")" + too_long + R"(","channel_id":"c","seq":1,"pcm":[1]})");
}

FrameRecord bare_frame() {
  FrameRecord f;
  f.ts = "T";
  f.radio = "r1";
  f.ch = "c1";
  f.dir = config::Direction::Down;
  f.kind = FrameKind::Idle;
  f.timing_off = -3;
  f.raw_hex = "00";
  f.payload_hex = "11";
  return f;
}

TEST(FeedText, EveryEventKindAsThePageReadsIt) {
  FrameRecord slot0 = bare_frame();
  // Slot 0 must still be written: the frame without a slot leaves the key out altogether, so zero
  // and unset give different texts.
  slot0.slot = 0;
  DataRecord data;
  data.ts = "T";
  data.radio = "r1";
  data.ch = "c1";
  data.kind = "k";
  data.summary = "引用\"と\\と\n改行";
  json::Object detail;
  // The keys go in as zone, a, id and are expected as a, id, zone, so the text is ordered by key
  // and not by insertion.
  detail.set("zone", json::Value(std::uint64_t{1}));
  detail.set("a", json::Value(std::uint64_t{2}));
  detail.set("id", json::Value(std::uint64_t{3}));
  data.detail = std::move(detail);
  // JSON has no NaN, so evm comes out as null, the same text that the absent eq_evm gives.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    EngineEvent event;
    std::string text;
  } cases[] = {
      {ProcessStatsEvent{12.5f, 8}, R"({"type":"process_stats","cpu_percent":12.5,"cores":8})"},
      {ProcessStatsEvent{100.0f, 8}, R"({"type":"process_stats","cpu_percent":100.0,"cores":8})"},
      {RadioStatusEvent{"r1", {RadioState::Running{}}, 0.0f, 0, 0, std::nullopt},
       R"({"type":"radio_status","radio_id":"r1","state":{"state":"running"},"queue_fill":0.0,"dropped":0,)"
       R"("overflow":0,"playback":null})"},
      {RadioStatusEvent{"r1", {RadioState::Error{"開けない"}}, 0.0f, 0, 0, std::nullopt},
       R"({"type":"radio_status","radio_id":"r1","state":{"state":"error","message":"開けない"},"queue_fill":0.0,)"
       R"("dropped":0,"overflow":0,"playback":null})"},
      {FrameEvent{"r1", "c1", bare_frame()},
       R"({"type":"frame","radio_id":"r1","channel_id":"c1","rec":{"ts":"T","radio":"r1","ch":"c1","dir":"down",)"
       R"("freq_hz":0,"si":0,"kind":"idle","subframes":[0,0,0],"midamble":0.0,"gridlock":0.0,"amp_ratio":0.0,)"
       R"("timing_off":-3,"code_ok":false,"corrected":0,"raw_hex":"00","payload_hex":"11"}})"},
      {FrameEvent{"r1", "c1", slot0},
       R"({"type":"frame","radio_id":"r1","channel_id":"c1","rec":{"ts":"T","radio":"r1","ch":"c1","dir":"down",)"
       R"("freq_hz":0,"si":0,"kind":"idle","slot":0,"subframes":[0,0,0],"midamble":0.0,"gridlock":0.0,)"
       R"("amp_ratio":0.0,"timing_off":-3,"code_ok":false,"corrected":0,"raw_hex":"00","payload_hex":"11"}})"},
      {DataEvent{"r1", "c1", data},
       R"({"type":"data","radio_id":"r1","channel_id":"c1","rec":{"ts":"T","radio":"r1","ch":"c1","dir":"down",)"
       R"("si":0,"kind":"k","summary":"引用\"と\\と\n改行","detail":{"a":2,"id":3,"zone":1}}})"},
      {RxQualityEvent{"r1", {}, std::nullopt}, R"({"type":"rx_quality","radio_id":"r1","channels":[]})"},
      {ConstellationEvent{"r1", "c1", {}, nan, {}, std::nullopt},
       R"({"type":"constellation","radio_id":"r1","channel_id":"c1","points":[],"evm":null,"eq_points":[],)"
       R"("eq_evm":null})"},
      {IqRecordingEvent{"r1", false, std::nullopt, std::nullopt, 0, 0},
       R"({"type":"iq_recording","radio_id":"r1","recording":false,"trigger":null,"path":null,"bytes":0,)"
       R"("dropped_chunks":0})"},
      {RadioStatusEvent{"r1", {RadioState::Running{}}, 0.0f, 0, 0,
                        PlaybackStatus{1, 2, 2'048'000.0, 1.0f, false, false, std::nullopt}},
       R"({"type":"radio_status","radio_id":"r1","state":{"state":"running"},"queue_fill":0.0,"dropped":0,)"
       R"("overflow":0,"playback":{"pos":1,"total":2,"sample_rate":2048000.0,"speed":1.0,"paused":false,)"
       R"("ended":false,"started_utc":null}})"},
  };
  for (const auto& c : cases) {
    auto message = engine_event_message(shared(c.event));
    EXPECT_FALSE(message->binary);
    EXPECT_EQ(message->bytes, c.text);
  }
}

TEST(FeedText, NoticesAreTheirTypeAlone) {
  EXPECT_EQ(app_event_message(app::AppEvent::ConfigChanged)->bytes, R"({"type":"config_changed"})");
  EXPECT_EQ(app_event_message(app::AppEvent::PresetsChanged)->bytes, R"({"type":"presets_changed"})");
  EXPECT_FALSE(app_event_message(app::AppEvent::PresetsChanged)->binary);
}

TEST(FeedMessages, OneEventIsEncodedOnceForEverySession) {
  auto row = shared(WaterfallEvent{"r1", 5, 1, 2, std::vector<float>(512, -70.0f)});
  auto first = engine_event_message(row);
  auto second = engine_event_message(row);
  // Both calls got the same shared event, so the second must return the very message the first
  // made, not just an equal one.
  EXPECT_EQ(first.get(), second.get());
  // An equal event that is another copy is its own message (the channel gives every receiver the same copy).
  auto copy = shared(WaterfallEvent{"r1", 5, 1, 2, std::vector<float>(512, -70.0f)});
  auto other = engine_event_message(copy);
  EXPECT_NE(other.get(), first.get());
  EXPECT_EQ(other->bytes, first->bytes);
  // Events that come and go reuse memory: a new event never gets an old one's message.
  for (std::uint64_t seq = 0; seq < 3000; ++seq) {
    auto e = shared(AudioEvent{"r1", "c1", {static_cast<std::int16_t>(seq)}, seq});
    auto m = engine_event_message(e);
    // Byte 0 is the audio kind and bytes 1 to 8 hold the sequence number.
    ASSERT_EQ(*m->bytes.data(), 1);
    std::uint64_t got = 0;
    std::memcpy(&got, m->bytes.data() + 1, 8);
    ASSERT_EQ(got, seq);
  }
}

}  // namespace
}  // namespace orvek::web
