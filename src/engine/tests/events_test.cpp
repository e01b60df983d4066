/*
 * Checks the JSON text that event_json gives for engine events, and the smaller write_json forms
 * used inside it. Fixed events are compared with exact lines first; then seeded random events must
 * come out as valid UTF-8 JSON with their keys in a fixed order, as read by json::parse, jq and
 * Python. The random test keeps the events it made and derives the expected keys from them, so
 * events, text lines and tool output must stay in step by index. One further test covers how
 * InputStatus starts and what its report holds after publish. The random test runs /usr/bin/jq and
 * /usr/bin/python3.
 */
#include "engine/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "run_tool.h"

namespace orvek::engine {
namespace {

// JSON has no form for NaN or infinity, so the golden lines expect null wherever one of these two
// goes into an event.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// slot, burst_frame and fec_bits stay unset and code_ok keeps its default. The golden line
// therefore has no key for the three and shows "code_ok":false; setting one of them here changes
// that line.
FrameRecord sample_frame() {
  FrameRecord r;
  r.ts = "2024-05-01T12:34:56.789+09:00";
  r.radio = "r1";
  r.ch = "c1";
  r.dir = config::Direction::Up;
  r.freq_hz = 1;
  r.si = 2;
  r.kind = FrameKind::Noise;
  r.subframes = {1, 0, 1};
  r.midamble = 0.75f;
  r.gridlock = 0.0f;
  r.amp_ratio = 0.0f;
  r.timing_off = 0;
  r.corrected = 200;
  r.raw_hex = "ab";
  r.payload_hex = "cd";
  return r;
}

DataRecord sample_data() {
  DataRecord r;
  r.ts = "T";
  r.radio = "r1";
  r.ch = "c1";
  r.dir = RecordDir::Common;
  r.si = 9;
  r.kind = "notice";
  r.summary = "通告\n第1号";
  r.detail = json::Value(json::Object{{"n", -3}, {"t", "\x1f"}});
  return r;
}

// Pins the exact bytes of a line: key order, no spaces, and the number forms. A float is written
// with the fewest digits that give it back, so 0.1f is 0.1, while whole values keep a fraction
// (0.0) and large ones an exponent (1e+20). An empty optional becomes null, except "input" of
// rx_quality, which is left out together with its key.
TEST(EngineEvent, GoldenLinePerVariant) {
  const struct {
    EngineEvent event;
    std::string line;
  } cases[] = {
      {WaterfallEvent{"r1", 7, 280'000'000, 2'048'000, {-90.5f, kNaN, 0.1f, -kInf}},
       R"({"type":"waterfall","radio_id":"r1","seq":7,"center_hz":280000000,"span_hz":2048000,)"
       R"("bins":[-90.5,null,0.1,null]})"},
      {WaterfallEvent{"r1", 0, 0, 0, {}},
       R"({"type":"waterfall","radio_id":"r1","seq":0,"center_hz":0,"span_hz":0,"bins":[]})"},
      {FrameEvent{"r1", "c1", sample_frame()},
       R"({"type":"frame","radio_id":"r1","channel_id":"c1","rec":{"ts":"2024-05-01T12:34:56.789+09:00",)"
       R"("radio":"r1","ch":"c1","dir":"up","freq_hz":1,"si":2,"kind":"noise","subframes":[1,0,1],)"
       R"("midamble":0.75,"gridlock":0.0,"amp_ratio":0.0,"timing_off":0,"code_ok":false,"corrected":200,)"
       R"("raw_hex":"ab","payload_hex":"cd"}})"},
      {DataEvent{"r1", "c1", sample_data()},
       R"({"type":"data","radio_id":"r1","channel_id":"c1","rec":{"ts":"T","radio":"r1","ch":"c1",)"
       R"("dir":"common","si":9,"kind":"notice","summary":"通告\n第1号","detail":{"n":-3,"t":"\u001f"}}})"},
      {AudioEvent{"r1", "v1", {0, -32768, 32767}, 1},
       R"({"type":"audio","radio_id":"r1","channel_id":"v1","seq":1,"pcm":[0,-32768,32767]})"},
      {RadioStatusEvent{"r1", {RadioState::Reconnecting{"回線断"}}, 0.25f, 3, 4, std::nullopt},
       R"({"type":"radio_status","radio_id":"r1","state":{"state":"reconnecting","message":"回線断"},)"
       R"("queue_fill":0.25,"dropped":3,"overflow":4,"playback":null})"},
      {RadioStatusEvent{"r1", {RadioState::Running{}}, 0.0f, 0, 0,
                        PlaybackStatus{5, 10, 2'048'000.0, 0.5f, true, false, std::nullopt}},
       R"({"type":"radio_status","radio_id":"r1","state":{"state":"running"},"queue_fill":0.0,"dropped":0,)"
       R"("overflow":0,"playback":{"pos":5,"total":10,"sample_rate":2048000.0,"speed":0.5,"paused":true,)"
       R"("ended":false,"started_utc":null}})"},
      {RadioStatusEvent{"r1", {RadioState::Idle{}}, kNaN, 0, 0,
                        PlaybackStatus{10, 10, 1e20, 0.0f, true, true, "2024-05-01T03:00:00Z"}},
       R"({"type":"radio_status","radio_id":"r1","state":{"state":"idle"},"queue_fill":null,"dropped":0,)"
       R"("overflow":0,"playback":{"pos":10,"total":10,"sample_rate":1e+20,"speed":0.0,"paused":true,)"
       R"("ended":true,"started_utc":"2024-05-01T03:00:00Z"}})"},
      {WriterErrorEvent{"/out/a \"b\".jsonl", "ディスクが一杯"},
       R"({"type":"writer_error","path":"/out/a \"b\".jsonl","message":"ディスクが一杯"})"},
      {IqRecordingEvent{"r1", true, IqTrigger::Voice, "/out/x.cu8", 4096, 1},
       R"({"type":"iq_recording","radio_id":"r1","recording":true,"trigger":"voice","path":"/out/x.cu8",)"
       R"("bytes":4096,"dropped_chunks":1})"},
      {IqRecordingEvent{"r1", false, std::nullopt, std::nullopt, 0, 0},
       R"({"type":"iq_recording","radio_id":"r1","recording":false,"trigger":null,"path":null,"bytes":0,)"
       R"("dropped_chunks":0})"},
      {TcpSinkStatusEvent{"127.0.0.1:9000", false, "接続できない", 12},
       R"({"type":"tcp_sink_status","target":"127.0.0.1:9000","connected":false,"last_error":"接続できない",)"
       R"("dropped":12})"},
      {TcpSinkStatusEvent{"h:1", true, std::nullopt, 0},
       R"({"type":"tcp_sink_status","target":"h:1","connected":true,"last_error":null,"dropped":0})"},
      {ProcessStatsEvent{12.5f, 8}, R"({"type":"process_stats","cpu_percent":12.5,"cores":8})"},
      {RxQualityEvent{"r1", {}, InputReport{0, 4096, "—", AutoGainState::unavailable(UnavailableReason::NoGain)}},
       R"({"type":"rx_quality","radio_id":"r1","channels":[],"input":{"clipped":0,"samples":4096,"gain":"—",)"
       R"("auto":{"unavailable":"no_gain"}}})"},
      {RxQualityEvent{"r1", {{"a", 87, 80, 90, 70}, {"b", 0, 0, 0, 0}}, std::nullopt},
       R"({"type":"rx_quality","radio_id":"r1","channels":[{"ch":"a","expected":87,"verified":80,"frames":90,)"
       R"("sync_full":70},{"ch":"b","expected":0,"verified":0,"frames":0,"sync_full":0}]})"},
      {ConstellationEvent{"r1", "c1", {{0.707f, -0.707f}, {kNaN, 1.0f}}, kNaN, {{1e-7f, 3.4028235e38f}}, 0.125f},
       R"({"type":"constellation","radio_id":"r1","channel_id":"c1","points":[[0.707,-0.707],[null,1.0]],)"
       R"("evm":null,"eq_points":[[1e-7,3.4028235e+38]],"eq_evm":0.125})"},
      {ConstellationEvent{"r1", "c1", {}, std::nullopt, {}, std::nullopt},
       R"({"type":"constellation","radio_id":"r1","channel_id":"c1","points":[],"evm":null,"eq_points":[],)"
       R"("eq_evm":null})"},
  };
  // EXPECT rather than ASSERT, so one changed form doesn't hide the results of the cases after it.
  for (const auto& c : cases) EXPECT_EQ(event_json(c.event), c.line);
}

// Covers the two values that take different shapes. An AutoGainState is a bare string unless it is
// unavailable, when it becomes an object holding the reason. A RadioState is an object in each
// case here, with "message" present just for Reconnecting and Error.
TEST(EngineEvent, AutoGainStatesAndStatesInTheirForms) {
  const struct {
    AutoGainState s;
    const char* json;
  } autos[] = {
      {AutoGainState::of(AutoGainState::Kind::Manual), R"("manual")"},
      {AutoGainState::of(AutoGainState::Kind::AtCeiling), R"("at_ceiling")"},
      {AutoGainState::of(AutoGainState::Kind::Lowered), R"("lowered")"},
      {AutoGainState::of(AutoGainState::Kind::AtFloorClipping), R"("at_floor_clipping")"},
      {AutoGainState::unavailable(UnavailableReason::TunerAgc), R"({"unavailable":"tuner_agc"})"},
      {AutoGainState::unavailable(UnavailableReason::ServerForbids), R"({"unavailable":"server_forbids"})"},
      {AutoGainState::unavailable(UnavailableReason::NoGain), R"({"unavailable":"no_gain"})"},
  };
  for (const auto& a : autos) {
    // The writer puts its text into this string, so each case starts with a new one; a shared
    // string would still hold the text of the case before.
    std::string out;
    json::Writer w(out);
    write_json(w, a.s);
    EXPECT_EQ(out, a.json);
  }
  const struct {
    RadioState s;
    const char* json;
  } states[] = {
      {{RadioState::Idle{}}, R"({"state":"idle"})"},
      {{RadioState::Opening{}}, R"({"state":"opening"})"},
      {{RadioState::Running{}}, R"({"state":"running"})"},
      {{RadioState::Reconnecting{"a"}}, R"({"state":"reconnecting","message":"a"})"},
      {{RadioState::Error{"b\xFF"}}, "{\"state\":\"error\",\"message\":\"b\xEF\xBF\xBD\"}"},
  };
  // The Error case carries the byte 0xFF, which cannot occur in UTF-8. It must come out as EF BF
  // BD, the replacement character U+FFFD, so that a bad byte in a message doesn't spoil the line.
  for (const auto& s : states) {
    std::string out;
    json::Writer w(out);
    write_json(w, s.s);
    EXPECT_EQ(out, s.json);
  }
}

// A reader that asks before anything was published must get a complete report: the dash label,
// Manual, and zero counts. gain_db starts as NaN, so it has to be tested with isnan; a comparison
// with NaN is false.
TEST(InputStatus, StartsAsTheNoneGainInManual) {
  InputStatus s;
  EXPECT_EQ(s.gain_label(), "—");
  EXPECT_EQ(s.auto_state(), AutoGainState::of(AutoGainState::Kind::Manual));
  EXPECT_TRUE(std::isnan(s.gain_db.load()));
  EXPECT_EQ(s.report(), (InputReport{0, 0, "—", AutoGainState::of(AutoGainState::Kind::Manual)}));
  // The counters are set directly while label and state go in through publish. The report must
  // join both, and publish must leave the 3 and 4 as they are.
  s.clipped = 3;
  s.samples = 4;
  s.publish("20.7 dB", AutoGainState::of(AutoGainState::Kind::Lowered));
  EXPECT_EQ(s.report(), (InputReport{3, 4, "20.7 dB", AutoGainState::of(AutoGainState::Kind::Lowered)}));
}

// ---- every variant filled with random bytes, NaN and infinities ----

std::string random_text(std::mt19937& rng) {
  // Length 0 to 24, so empty text occurs too. The zero bytes are placeholders that the loop
  // overwrites.
  std::string s(std::uniform_int_distribution<int>(0, 24)(rng), '\0');
  // The cast keeps the low 8 bits, so any byte can appear, control characters and broken UTF-8
  // among them. The writer has to turn this into valid text.
  for (auto& c : s) c = static_cast<char>(rng());
  // Random bytes seldom form a valid multi-byte character, so about one text in four gets real
  // ones, followed by a quote, a backslash and a line break, which need escapes.
  if (rng() % 4 == 0) s += "東京\"\\\n";
  return s;
}

// Four of the six draws give a fixed special value, and the other two a random bit pattern.
// Patterns reach very small and very large numbers that an even draw over a range would hardly
// hit.
float random_float(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0: return kNaN;
    case 1: return kInf;
    case 2: return -kInf;
    case 3: return -0.0f;
    default: {
      const std::uint32_t bits = static_cast<std::uint32_t>(rng());
      float f;
      // memcpy moves the bits into the float without the undefined behaviour of reading an integer
      // through a float pointer.
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
  }
}

// Takes the 64-bit generator because one draw must fill the whole double; std::mt19937 gives 32
// bits a call.
double random_double(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return -std::numeric_limits<double>::infinity();
    default: {
      const std::uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
  }
}

// The caller has already made the value when the coin is tossed here, so its random draws are used
// up even if the result is empty.
template <typename T>
std::optional<T> maybe(std::mt19937& rng, T v) {
  return rng() % 2 ? std::optional<T>(std::move(v)) : std::nullopt;
}

json::Value random_value(std::mt19937& rng, std::mt19937_64& rng64, int depth) {
  // From depth 3 on the two container cases drop out and just the six scalar ones remain, which
  // ends the recursion. With the root at depth 0, arrays and objects can nest three deep, with up
  // to three entries each.
  switch (rng() % (depth > 2 ? 6 : 8)) {
    case 0: return json::Value();
    case 1: return json::Value(rng() % 2 == 0);
    // Covers unsigned numbers above the signed 64-bit maximum; the next case covers negative ones.
    case 2: return json::Value(rng64());
    case 3: return json::Value(static_cast<std::int64_t>(rng64()));
    case 4: return json::Value(random_double(rng64));
    case 5: return json::Value(random_text(rng));
    case 6: {
      json::Array a;
      for (int i = rng() % 4; i > 0; --i) a.push_back(random_value(rng, rng64, depth + 1));
      return json::Value(std::move(a));
    }
    default: {
      json::Object o;
      for (int i = rng() % 4; i > 0; --i) o.set(random_text(rng), random_value(rng, rng64, depth + 1));
      return json::Value(std::move(o));
    }
  }
}

// The variant number follows the order of the types in EngineEvent, the same order that
// expected_keys reads through index(). A new event type needs a case here, one there, and a larger
// modulus in the random test; otherwise it lands in a default branch or isn't drawn.
EngineEvent random_event(std::size_t variant, std::mt19937& rng, std::mt19937_64& rng64) {
  auto text = [&] { return random_text(rng); };
  auto f32 = [&] { return random_float(rng); };
  auto u64 = [&] { return rng64(); };
  auto state = [&]() -> RadioState {
    switch (rng() % 5) {
      case 0: return {RadioState::Idle{}};
      case 1: return {RadioState::Opening{}};
      case 2: return {RadioState::Running{}};
      case 3: return {RadioState::Reconnecting{text()}};
      default: return {RadioState::Error{text()}};
    }
  };
  auto points = [&] {
    // Zero to four points, so the empty array is covered as well.
    std::vector<ConstellationPoint> p(rng() % 5);
    for (auto& x : p) x = {f32(), f32()};
    return p;
  };
  switch (variant) {
    case 0: {
      WaterfallEvent e{text(), u64(), u64(), static_cast<std::uint32_t>(rng()), {}};
      for (int i = rng() % 8; i > 0; --i) e.bins.push_back(f32());
      return e;
    }
    case 1: {
      // The braces fill the record by position, so a field added to or moved in FrameRecord has to
      // be matched here. Values of the same type, such as the two counts made by u64, would swap
      // without a compile error. FrameKind is drawn by number from 0 to 5, and subframes holds
      // both ends of the byte range, 0 and 255.
      FrameRecord r{text(), text(), text(), rng() % 2 ? config::Direction::Up : config::Direction::Down, u64(), u64(),
                    static_cast<FrameKind>(rng() % 6), maybe(rng, static_cast<std::uint8_t>(rng())),
                    maybe(rng, text()), {static_cast<std::uint8_t>(rng()), 0, 255}, f32(), f32(), f32(),
                    static_cast<std::int8_t>(rng()), rng() % 2 == 0, static_cast<std::uint8_t>(rng()),
                    maybe(rng, static_cast<std::uint16_t>(rng())), text(), text()};
      return FrameEvent{text(), text(), std::move(r)};
    }
    case 2:
      return DataEvent{text(), text(),
                       DataRecord{text(), text(), text(), static_cast<RecordDir>(rng() % 3), u64(), text(), text(),
                                  random_value(rng, rng64, 0)}};
    case 3: {
      AudioEvent e{text(), text(), {}, u64()};
      // The cast keeps the low 16 bits, so negative samples turn up as often as positive ones.
      for (int i = rng() % 8; i > 0; --i) e.samples.push_back(static_cast<std::int16_t>(rng()));
      return e;
    }
    case 4: {
      std::optional<PlaybackStatus> p;
      // Half of the events have no playback, which must still give the key, with null.
      if (rng() % 2) p = PlaybackStatus{u64(), u64(), random_double(rng64), f32(), rng() % 2 == 0, rng() % 2 == 0,
                                        maybe(rng, text())};
      return RadioStatusEvent{text(), state(), f32(), u64(), u64(), std::move(p)};
    }
    case 5: return WriterErrorEvent{text(), text()};
    case 6:
      return IqRecordingEvent{text(), rng() % 2 == 0, maybe(rng, rng() % 2 ? IqTrigger::Voice : IqTrigger::Manual),
                              maybe(rng, text()), u64(), u64()};
    case 7: return TcpSinkStatusEvent{text(), rng() % 2 == 0, maybe(rng, text()), u64()};
    case 8: return ProcessStatsEvent{f32(), static_cast<std::uint32_t>(rng())};
    case 9: {
      RxQualityEvent e{text(), {}, std::nullopt};
      for (int i = rng() % 3; i > 0; --i) e.channels.push_back({text(), u64(), u64(), u64(), u64()});
      if (rng() % 2) {
        // The kind is drawn first because Unavailable needs a reason and goes through
        // unavailable(), while the other kinds are made with of().
        const auto k = static_cast<AutoGainState::Kind>(rng() % 5);
        e.input = InputReport{u64(), u64(), text(),
                              k == AutoGainState::Kind::Unavailable
                                  ? AutoGainState::unavailable(static_cast<UnavailableReason>(rng() % 3))
                                  : AutoGainState::of(k)};
      }
      return e;
    }
    default: return ConstellationEvent{text(), text(), points(), maybe(rng, f32()), points(), maybe(rng, f32())};
  }
}

// The keys of each variant in their order; "input" of rx_quality only when present.
std::string expected_keys(const EngineEvent& e) {
  // The strings have the compact form that jq -c and the Python script print, without spaces after
  // commas, so the test can compare plain text.
  switch (e.index()) {
    case 0: return R"(["type","radio_id","seq","center_hz","span_hz","bins"])";
    // Frame and data events share their outer keys and differ inside "rec", which
    // expected_rec_keys covers.
    case 1:
    case 2: return std::string(R"(["type","radio_id","channel_id","rec"])");
    case 3: return R"(["type","radio_id","channel_id","seq","pcm"])";
    case 4: return R"(["type","radio_id","state","queue_fill","dropped","overflow","playback"])";
    case 5: return R"(["type","path","message"])";
    case 6: return R"(["type","radio_id","recording","trigger","path","bytes","dropped_chunks"])";
    case 7: return R"(["type","target","connected","last_error","dropped"])";
    case 8: return R"(["type","cpu_percent","cores"])";
    case 9:
      return std::get<RxQualityEvent>(e).input ? R"(["type","radio_id","channels","input"])"
                                               : R"(["type","radio_id","channels"])";
    default: return R"(["type","radio_id","channel_id","points","evm","eq_points","eq_evm"])";
  }
}

// Builds the list from the event itself, because slot, burst_frame and fec_bits lose their key
// when empty instead of becoming null. With just slot set, the list runs
// "kind","slot","subframes". An event without a record gives null, as the Python script prints for
// it.
std::string expected_rec_keys(const EngineEvent& e) {
  if (const auto* f = std::get_if<FrameEvent>(&e)) {
    std::string k = R"(["ts","radio","ch","dir","freq_hz","si","kind")";
    if (f->rec.slot) k += R"(,"slot")";
    if (f->rec.burst_frame) k += R"(,"burst_frame")";
    k += R"(,"subframes","midamble","gridlock","amp_ratio","timing_off","code_ok","corrected")";
    if (f->rec.fec_bits) k += R"(,"fec_bits")";
    return k + R"(,"raw_hex","payload_hex"])";
  }
  if (std::holds_alternative<DataEvent>(e)) return R"(["ts","radio","ch","dir","si","kind","summary","detail"])";
  return "null";
}

// Seeded: every line is valid UTF-8 JSON that Python and jq read, with its keys in the variant's order.
TEST(EngineEvent, RandomContentAlwaysGivesValidJsonInKeyOrder) {
  // Fixed seeds make a failing run repeatable. Two generators are needed because the helpers draw
  // in different widths.
  std::mt19937 rng(0x0e7e);
  std::mt19937_64 rng64(0x0e7e64);
  std::vector<EngineEvent> events;
  std::string text;
  // 660 is 60 times 11, so each of the 11 variants is built 60 times. Both numbers have to follow
  // when a variant is added.
  for (int n = 0; n < 660; ++n) {
    events.push_back(random_event(static_cast<std::size_t>(n) % 11, rng, rng64));
    const std::string line = event_json(events.back());
    // ASSERT stops at the first bad line and shows its number, before the text reaches the outside
    // tools, whose output would be harder to trace back to one event.
    ASSERT_TRUE(json::valid_utf8(line)) << n;
    ASSERT_TRUE(json::parse(line)) << line;
    // One event per line. Line breaks inside random text must have been escaped by the writer, or
    // Python would see a cut-off object.
    text += line + '\n';
  }
  testing::TempFile file("events.jsonl");
  file.write(text);
  // keys_unsorted gives the keys in the order of the text; jq's plain keys would sort them and
  // hide a wrong order.
  const auto jq = testing::lines_of(testing::run_and_capture("/usr/bin/jq -c keys_unsorted " + file.path().string()));
  // A Python dict keeps the order in which its keys were read, so list(o) shows the order in the
  // line. The script prints the outer keys, a space, then the keys of "rec", or null when there is
  // no such object.
  const auto py = testing::lines_of(testing::run_and_capture(
      "/usr/bin/python3 -c 'import json,sys\n"
      "for l in sys.stdin:\n"
      "  o = json.loads(l)\n"
      "  r = o.get(\"rec\")\n"
      "  print(json.dumps(list(o), separators=(\",\",\":\")) + \" \" + "
      "json.dumps(list(r) if isinstance(r, dict) else None, separators=(\",\",\":\")))' < " +
      file.path().string()));
  // A tool that failed or stopped early gives fewer lines. The sizes are asserted first because
  // the loop below indexes both lists by event number.
  ASSERT_EQ(jq.size(), events.size());
  ASSERT_EQ(py.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(jq[i], expected_keys(events[i])) << i;
    EXPECT_EQ(py[i], expected_keys(events[i]) + " " + expected_rec_keys(events[i])) << i;
  }
}

}  // namespace
}  // namespace orvek::engine
