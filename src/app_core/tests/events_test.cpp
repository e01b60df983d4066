// Every engine event as the page reads it: exact texts per variant and per optional key, the float text at its
// boundaries, and the page's own parser (Node's JSON.parse) and Python's reading the texts back.

#include "app_core/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app_core/tests/temp_folder.h"
#include "base/build_paths.h"
#include "base/json/parse.h"

namespace orvek::app {
namespace {

using namespace orvek::engine;
using testing::put;
using testing::TempFolder;

// JSON has no number for a non-finite value, so the expected texts below hold null wherever one of
// these four constants goes in.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kNaN64 = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf64 = std::numeric_limits<double>::infinity();

// Takes the event by value because the writer is handed it by move; a caller that needs its event
// again passes an lvalue and keeps the original. A failed write is reported here and gives an
// empty string, so the caller's comparison fails too instead of dereferencing an error.
std::string text_of(EngineEvent e) {
  auto t = write_engine_event_json(std::move(e));
  EXPECT_TRUE(t.has_value());
  return t ? *t : std::string();
}

// Runs a shell command and returns its standard output; standard error is not captured. If popen
// itself fails the result is empty and nothing is reported here, so a caller has to check the
// output it gets.
std::string run_and_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the child and returns its wait status, so 0 means a normal exit with code 0.
  // A script that dies halfway is reported with its command even if its partial output looks
  // right.
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

// The fields every frame case shares; each case sets what it is about.
FrameRecord frame() {
  FrameRecord r;
  r.ts = "2026-12-15T22:01:02.345+09:00";
  r.radio = "r1";
  r.ch = "d1";
  r.dir = config::Direction::Down;
  r.freq_hz = 280'012'500;
  r.si = 1'234'567'890;
  r.kind = FrameKind::Data;
  r.subframes = {0, 1, 2};
  r.midamble = 0.75f;
  r.gridlock = 0.1f;
  r.amp_ratio = 1.0f;
  r.timing_off = -3;
  r.code_ok = true;
  r.corrected = 200;
  r.raw_hex = "0a1b";
  r.payload_hex = "2c3d";
  return r;
}

// The expected frame text is cut into head, body and tail at the places where optional keys go in:
// kind, slot and burst_frame stand between head and body, fec_bits between body and tail. The head
// fixes the direction as "down", so the one case with "up" spells its head out.
constexpr const char* kFrameHead =
    R"({"type":"frame","radio_id":"r1","channel_id":"d1","rec":{"ts":"2026-12-15T22:01:02.345+09:00",)"
    R"("radio":"r1","ch":"d1","dir":"down","freq_hz":280012500,"si":1234567890,)";
constexpr const char* kFrameBody =
    R"("subframes":[0,1,2],"midamble":0.75,"gridlock":0.1,"amp_ratio":1.0,"timing_off":-3,"code_ok":true,)"
    R"("corrected":200,)";
// The two closing braces end the record and then the event around it.
constexpr const char* kFrameTail = R"("raw_hex":"0a1b","payload_hex":"2c3d"}})";

// The radio and channel ids stand twice in the text, once on the event and once inside its record,
// and must match what frame() and kFrameHead use.
FrameEvent frame_event(FrameRecord r) { return FrameEvent{"r1", "d1", std::move(r)}; }

DataEvent data_event(json::Value detail, std::string summary = "通告") {
  return DataEvent{"r1", "c1",
                   DataRecord{"T", "r1", "c1", RecordDir::Common, 9, "notice", std::move(summary), std::move(detail)}};
}

// Both arguments are pasted in as JSON source. The summary goes between quotes that are already
// here, so it must be escaped but unquoted; the detail must be a complete JSON value, with its own
// quotes if it is a string.
std::string data_text(const std::string& detail, const std::string& summary = "通告") {
  return R"({"type":"data","radio_id":"r1","channel_id":"c1","rec":{"ts":"T","radio":"r1","ch":"c1",)"
         R"("dir":"common","si":9,"kind":"notice","summary":")" +
         summary + R"(","detail":)" + detail + "}}";
}

RxQualityEvent quality(AutoGainState a) { return RxQualityEvent{"r1", {}, InputReport{0, 4096, "—", a}}; }

std::string quality_text(const std::string& a) {
  return R"({"type":"rx_quality","radio_id":"r1","channels":[],"input":{"clipped":0,"samples":4096,"gain":"—",)"
         R"("auto":)" +
         a + "}}";
}

// 0.25 is exact in binary, so the expected queue_fill text does not depend on how floats are
// shortened.
RadioStatusEvent status(RadioState s, std::optional<PlaybackStatus> p = std::nullopt) {
  return RadioStatusEvent{"r1", std::move(s), 0.25f, 0, 0, std::move(p)};
}

// Without playback the key is still written, with the value null; it is not left out.
std::string status_text(const std::string& state, const std::string& playback = "null") {
  return R"({"type":"radio_status","radio_id":"r1","state":)" + state +
         R"(,"queue_fill":0.25,"dropped":0,"overflow":0,"playback":)" + playback + "}";
}

// Text that does not parse is reported with its content and becomes a default json::Value, so the
// test goes on to its comparison.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A detail whose keys arrive b before a at three depths.
json::Value detail_inserted_b_then_a() {
  json::Object inner;
  inner.set("b", json::Value(2));
  inner.set("a", json::Value(1));
  json::Object middle;
  middle.set("b", json::Value(json::Array{json::Value(std::move(inner))}));
  middle.set("a", json::Value(true));
  json::Object outer;
  outer.set("b", json::Value(std::move(middle)));
  outer.set("a", json::Value("x"));
  return json::Value(std::move(outer));
}

// One event with the exact text it must give. The name is the label in failure messages, since the
// rows share one assertion.
struct Golden {
  const char* name;
  EngineEvent event;
  std::string text;
};

// Builds a fresh table on each call, which lets one test move the events out while another reads
// types and texts from its own copy. A new event variant or optional key needs a row here, as the
// exact text test and the two outside parsers both draw on it.
std::vector<Golden> goldens() {
  FrameRecord slot_burst_fec = frame();
  slot_burst_fec.slot = 5;
  slot_burst_fec.burst_frame = "F12";
  slot_burst_fec.fec_bits = 65535;
  FrameRecord burst_only = frame();
  burst_only.burst_frame = "F3";
  // Slot and fec_bits are present with the value 0 here: both keys must appear in the text, which
  // fails if the writer tests the value instead of its presence.
  FrameRecord fec_only = frame();
  fec_only.kind = FrameKind::Voice;
  fec_only.dir = config::Direction::Up;
  fec_only.fec_bits = 0;
  fec_only.slot = 0;

  return {
      // The three examples.
      {"process_stats", ProcessStatsEvent{12.5f, 8}, R"({"type":"process_stats","cpu_percent":12.5,"cores":8})"},
      {"reconnecting", status({RadioState::Reconnecting{"再接続中"}}),
       status_text(R"({"state":"reconnecting","message":"再接続中"})")},
      {"rx_quality_no_gain", quality(AutoGainState::unavailable(UnavailableReason::NoGain)),
       quality_text(R"({"unavailable":"no_gain"})")},

      {"waterfall", WaterfallEvent{"r1", 7, 280'000'000, 4'294'967'295u, {-87.5f, kNaN, 0.1f, -kInf, kInf}},
       R"({"type":"waterfall","radio_id":"r1","seq":7,"center_hz":280000000,"span_hz":4294967295,)"
       R"("bins":[-87.5,null,0.1,null,null]})"},
      {"waterfall_no_bins", WaterfallEvent{"r1", 18'446'744'073'709'551'615u, 0, 0, {}},
       R"({"type":"waterfall","radio_id":"r1","seq":18446744073709551615,"center_hz":0,"span_hz":0,"bins":[]})"},

      {"frame_without_optionals", frame_event(frame()),
       std::string(kFrameHead) + R"("kind":"data",)" + kFrameBody + kFrameTail},
      {"frame_slot_burst_fec", frame_event(slot_burst_fec),
       std::string(kFrameHead) + R"("kind":"data","slot":5,"burst_frame":"F12",)" + kFrameBody +
           R"("fec_bits":65535,)" + kFrameTail},
      {"frame_burst_after_kind", frame_event(burst_only),
       std::string(kFrameHead) + R"("kind":"data","burst_frame":"F3",)" + kFrameBody + kFrameTail},
      {"frame_fec_without_burst", frame_event(fec_only),
       R"({"type":"frame","radio_id":"r1","channel_id":"d1","rec":{"ts":"2026-12-15T22:01:02.345+09:00",)"
       R"("radio":"r1","ch":"d1","dir":"up","freq_hz":280012500,"si":1234567890,"kind":"voice","slot":0,)" +
           std::string(kFrameBody) + R"("fec_bits":0,)" + kFrameTail},

      {"data_every_kind_sorted",
       data_event(parsed(R"({"b":{"y":[{"q":1,"p":2}],"x":null},"a":-0.0,)"
                         R"("c":[1.5,-7,18446744073709551615,true,"東京",1e20,0.00001,[]],"d":{}})")),
       data_text(R"({"a":-0.0,"b":{"x":null,"y":[{"p":2,"q":1}]},)"
                 R"("c":[1.5,-7,18446744073709551615,true,"東京",1e+20,0.00001,[]],"d":{}})")},
      {"data_inserted_b_then_a", data_event(detail_inserted_b_then_a()),
       data_text(R"({"a":"x","b":{"a":true,"b":[{"a":1,"b":2}]}})")},
      {"data_scalar_detail", data_event(json::Value()), data_text("null")},
      {"data_texts", data_event(json::Value("改行\nと\x1fと\"引用\"と\\"), "一行目\n二行目\x1f終"),
       data_text(R"("改行\nと\u001fと\"引用\"と\\")", R"(一行目\n二行目\u001f終)")},

      {"audio", AudioEvent{"r1", "v1", {-32768, 0, 1, -1, 32767}, 1},
       R"({"type":"audio","radio_id":"r1","channel_id":"v1","seq":1,"pcm":[-32768,0,1,-1,32767]})"},
      {"audio_empty", AudioEvent{"r1", "v1", {}, 2},
       R"({"type":"audio","radio_id":"r1","channel_id":"v1","seq":2,"pcm":[]})"},

      {"idle", status({RadioState::Idle{}}), status_text(R"({"state":"idle"})")},
      {"opening", status({RadioState::Opening{}}), status_text(R"({"state":"opening"})")},
      {"running", status({RadioState::Running{}}), status_text(R"({"state":"running"})")},
      {"error", status({RadioState::Error{"開けない"}}), status_text(R"({"state":"error","message":"開けない"})")},
      {"playback_started",
       status({RadioState::Running{}}, PlaybackStatus{5, 10, 2'048'000.0, 0.1f, false, false, "2026-12-15T13:00:00Z"}),
       status_text(R"({"state":"running"})",
                   R"({"pos":5,"total":10,"sample_rate":2048000.0,"speed":0.1,"paused":false,"ended":false,)"
                   R"("started_utc":"2026-12-15T13:00:00Z"})")},
      {"playback_no_start", status({RadioState::Idle{}}, PlaybackStatus{10, 10, 0.1, 16.0f, true, true, std::nullopt}),
       status_text(R"({"state":"idle"})",
                   R"({"pos":10,"total":10,"sample_rate":0.1,"speed":16.0,"paused":true,"ended":true,)"
                   R"("started_utc":null})")},

      {"writer_error", WriterErrorEvent{"C:\\out\\a \"b\"/c.jsonl", "\b\t\n\f\r\x01\x7f ディスクが一杯"},
       R"({"type":"writer_error","path":"C:\\out\\a \"b\"/c.jsonl","message":"\b\t\n\f\r\u0001)"
       "\x7f"
       R"( ディスクが一杯"})"},

      {"iq_voice", IqRecordingEvent{"r1", true, IqTrigger::Voice, "/out/iq/x.cu8", 4096, 1},
       R"({"type":"iq_recording","radio_id":"r1","recording":true,"trigger":"voice","path":"/out/iq/x.cu8",)"
       R"("bytes":4096,"dropped_chunks":1})"},
      {"iq_manual_no_path", IqRecordingEvent{"r1", true, IqTrigger::Manual, std::nullopt, 0, 0},
       R"({"type":"iq_recording","radio_id":"r1","recording":true,"trigger":"manual","path":null,"bytes":0,)"
       R"("dropped_chunks":0})"},
      {"iq_none", IqRecordingEvent{"r1", false, std::nullopt, std::nullopt, 0, 0},
       R"({"type":"iq_recording","radio_id":"r1","recording":false,"trigger":null,"path":null,"bytes":0,)"
       R"("dropped_chunks":0})"},

      {"tcp_error", TcpSinkStatusEvent{"127.0.0.1:9000", false, "接続できない", 12},
       R"({"type":"tcp_sink_status","target":"127.0.0.1:9000","connected":false,"last_error":"接続できない",)"
       R"("dropped":12})"},
      {"tcp_connected", TcpSinkStatusEvent{"h:1", true, std::nullopt, 0},
       R"({"type":"tcp_sink_status","target":"h:1","connected":true,"last_error":null,"dropped":0})"},

      {"process_stats_zero", ProcessStatsEvent{0.0f, 4'294'967'295u},
       R"({"type":"process_stats","cpu_percent":0.0,"cores":4294967295})"},

      {"rx_quality_bare", RxQualityEvent{"r1", {}, std::nullopt},
       R"({"type":"rx_quality","radio_id":"r1","channels":[]})"},
      {"rx_quality_channels",
       RxQualityEvent{"r1",
                      {{"a", 87, 80, 90, 70}, {"b", 0, 0, 0, 0}},
                      InputReport{3, 8192, "20.7 dB", AutoGainState::of(AutoGainState::Kind::Lowered)}},
       R"({"type":"rx_quality","radio_id":"r1","channels":[{"ch":"a","expected":87,"verified":80,"frames":90,)"
       R"("sync_full":70},{"ch":"b","expected":0,"verified":0,"frames":0,"sync_full":0}],)"
       R"("input":{"clipped":3,"samples":8192,"gain":"20.7 dB","auto":"lowered"}})"},
      {"auto_manual", quality(AutoGainState::of(AutoGainState::Kind::Manual)), quality_text(R"("manual")")},
      {"auto_ceiling", quality(AutoGainState::of(AutoGainState::Kind::AtCeiling)), quality_text(R"("at_ceiling")")},
      {"auto_floor", quality(AutoGainState::of(AutoGainState::Kind::AtFloorClipping)),
       quality_text(R"("at_floor_clipping")")},
      {"auto_tuner", quality(AutoGainState::unavailable(UnavailableReason::TunerAgc)),
       quality_text(R"({"unavailable":"tuner_agc"})")},
      {"auto_server", quality(AutoGainState::unavailable(UnavailableReason::ServerForbids)),
       quality_text(R"({"unavailable":"server_forbids"})")},

      {"constellation",
       ConstellationEvent{"r1", "c1", {{0.707f, -0.707f}, {kNaN, -0.0f}}, 0.125f, {{1e-7f, 3.4028235e38f}}, kInf},
       R"({"type":"constellation","radio_id":"r1","channel_id":"c1","points":[[0.707,-0.707],[null,-0.0]],)"
       R"("evm":0.125,"eq_points":[[1e-7,3.4028235e+38]],"eq_evm":null})"},
      {"constellation_nan_evm", ConstellationEvent{"r1", "c1", {}, kNaN, {}, 0.5f},
       R"({"type":"constellation","radio_id":"r1","channel_id":"c1","points":[],"evm":null,"eq_points":[],)"
       R"("eq_evm":0.5})"},
      {"constellation_absent", ConstellationEvent{"r1", "c1", {}, std::nullopt, {}, std::nullopt},
       R"({"type":"constellation","radio_id":"r1","channel_id":"c1","points":[],"evm":null,"eq_points":[],)"
       R"("eq_evm":null})"},
  };
}

// The table is a temporary, and the range-for keeps it alive through the loop, so moving each
// event out of it is fine.
TEST(PageEventJson, GoldenTextPerVariantAndOptionalKey) {
  for (auto& g : goldens()) EXPECT_EQ(text_of(std::move(g.event)), g.text) << g.name;
}

// Writes a long event, a short one and the long one again. Text carried over from one call to the
// next would show as a tail on the short text or as a changed second long one.
TEST(PageEventJson, ATextIsNotTouchedByTheEventWrittenBeforeIt) {
  WaterfallEvent big{"r1", 1, 2, 3, std::vector<float>(4096, -123.456f)};
  const std::string big_text = text_of(big);
  // Each bin takes 9 characters with its comma, 36864 in total. The last bin has no comma, which
  // is made up for by the event's closing brace, left out of the template, so the two lengths
  // agree exactly.
  EXPECT_EQ(big_text.size(), std::string(R"({"type":"waterfall","radio_id":"r1","seq":1,"center_hz":2,)"
                                         R"("span_hz":3,"bins":[])")
                                     .size() +
                                 4096 * std::string("-123.456,").size());
  EXPECT_EQ(text_of(ProcessStatsEvent{1.0f, 2}), R"({"type":"process_stats","cpu_percent":1.0,"cores":2})");
  EXPECT_EQ(text_of(big), big_text);
}

// ---- floats at the edges of the plain range ----

TEST(PageEventJson, F32TextAtTheBoundaries) {
  // A magnitude from 1e-6 up to, but not including, 1e13 is written plainly, and a whole value
  // gets ".0"; outside that range the text has an exponent, with a plus sign if it is positive.
  // The float just below 1e-6 therefore reads 9.999999e-7, and the one just below 1e13 reads
  // 9999999000000.0. The digits are the fewest that give the same float back, which is why the
  // smallest denormal, about 1.4e-45, is written 1e-45.
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {1e-6f, "0.000001"},
      {std::nextafter(1e-6f, 0.0f), "9.999999e-7"},
      {1e13f, "1e+13"},
      {std::nextafter(1e13f, 0.0f), "9999999000000.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
      {0.1f, "0.1"},
      {3.4028235e38f, "3.4028235e+38"},
      {2.5e-9f, "2.5e-9"},
      {1e-7f, "1e-7"},
      {2.0f, "2.0"},
      {1'500'000.0f, "1500000.0"},
      {0.000123f, "0.000123"},
      {-12.25f, "-12.25"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-std::numeric_limits<float>::min(), "-1.1754944e-38"},
  };
  // Collects the same values for one spectrum row, so a writer with a separate path for float
  // arrays is held to the same texts as the single field.
  WaterfallEvent row{"r1", 1, 2, 3, {}};
  std::string bins;
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(ProcessStatsEvent{c.v, 1}),
              std::string(R"({"type":"process_stats","cpu_percent":)") + c.text + R"(,"cores":1})")
        << c.text;
    row.bins.push_back(c.v);
    if (!bins.empty()) bins += ',';
    bins += c.text;
  }
  // The same texts in a spectrum row, which is written as one array.
  EXPECT_EQ(text_of(std::move(row)),
            R"({"type":"waterfall","radio_id":"r1","seq":1,"center_hz":2,"span_hz":3,"bins":[)" + bins + "]}");
}

TEST(PageEventJson, F64TextAtTheBoundaries) {
  // The plain range of a double is wider at the top and narrower at the bottom: from 1e-5 up to,
  // but not including, 1e16. The value 0.1f widened to double must show its own digits,
  // 0.10000000149011612, because the shortening follows the type of the field and not the literal
  // it came from.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1e-5, "0.00001"},
      {std::nextafter(1e-5, 0.0), "9.999999999999999e-6"},
      {1e16, "1e+16"},
      {std::nextafter(1e16, 0.0), "9999999999999998.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kNaN64, "null"},
      {kInf64, "null"},
      {-kInf64, "null"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {2'048'000.0, "2048000.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    // The sample rate is the double under test; the other figures are zeros and a plain 1.0, so a
    // mismatch points at that one field.
    const PlaybackStatus p{0, 0, c.v, 1.0f, false, false, std::nullopt};
    EXPECT_EQ(text_of(RadioStatusEvent{"r", {RadioState::Running{}}, 0.0f, 0, 0, p}),
              std::string(R"({"type":"radio_status","radio_id":"r","state":{"state":"running"},"queue_fill":0.0,)"
                          R"("dropped":0,"overflow":0,"playback":{"pos":0,"total":0,"sample_rate":)") +
                  c.text + R"(,"speed":1.0,"paused":false,"ended":false,"started_utc":null}})")
        << c.text;
    // A float in a decoded message's detail follows the same rule.
    EXPECT_EQ(text_of(data_event(json::Value(c.v))), data_text(c.text)) << c.text;
  }
}

// ---- what the page's parser and Python read ----

// The keys of the text's outermost object as they stand, quoted, in order: a key lost or repeated shows here.
std::string top_keys(const std::string& text) {
  std::string keys = "[";
  int depth = 0;
  bool in_string = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote does not end the string and the
      // quotes in a value such as "a \"b\"" do not throw the scan out of step.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        // At depth 1 a string followed by a colon is a key; one followed by a comma or brace is a
        // value. For {"a":"b","c":{"d":1}} the result is ["a","c"], since "d" lies at depth 2.
        // Looking one past the end is allowed, as std::string gives a null character there.
        if (depth == 1 && text[i + 1] == ':') {
          if (keys.size() > 1) keys += ',';
          // The slice runs from the opening quote to the closing one, both included, so keys are
          // compared in their quoted form.
          keys += text.substr(start, i + 1 - start);
        }
      }
    } else if (c == '"') {
      in_string = true;
      start = i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return keys + "]";
}

// The command up to the script's mode, which callers append together with the file paths: "keys"
// or "floats". The script is found through the source folder known at build time, so the working
// directory does not matter, but node must be on the PATH.
const std::string kReader = "node " + std::string(build_paths::source_dir) + "/src/app_core/tests/read_events.mjs";

// Hands the golden texts to two independent parsers and compares their accounts with each other,
// then with the keys scanned from the raw text. The texts are used as they stand in the table, so
// this test checks the expectations while the golden test ties the writer to them.
TEST(PageEventJson, NodeAndPythonReadEveryGoldenWithItsKeysInOrder) {
  TempFolder dir;
  const auto cases = goldens();
  std::string lines;
  for (const auto& g : cases) lines += g.text + '\n';
  // One event per line works because line feeds inside strings are written as \n escapes, so no
  // text contains a raw one.
  put(dir / "events.jsonl", lines);
  const std::string file = (dir / "events.jsonl").string();

  const std::string node = run_and_capture(kReader + " keys " + file);
  // For each line Python prints the type, the list of outer keys and the keys of "rec", or null
  // without one, separated by spaces. The compact separators matter: the output is compared byte
  // for byte with Node's and with top_keys.
  const std::string python = run_and_capture(
      "/usr/bin/python3 -c 'import json,sys\n"
      "d = lambda x: json.dumps(x, separators=(\",\",\":\"), ensure_ascii=False)\n"
      "for l in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "  o = json.loads(l)\n"
      "  r = o.get(\"rec\")\n"
      "  print(o[\"type\"], d(list(o)), d(list(r)) if isinstance(r, dict) else \"null\")' " +
      file);
  // Two empty outputs would pass here; the search for a line end below then stops the test.
  EXPECT_EQ(node, python);

  // Walks through Node's output one line per golden, in table order, with "at" just behind the
  // last line feed used.
  std::size_t at = 0;
  for (const auto& g : cases) {
    const std::size_t end = node.find('\n', at);
    ASSERT_NE(end, std::string::npos) << g.name;
    const std::string line = node.substr(at, end - at);
    at = end + 1;
    const std::size_t space = line.find(' ');
    EXPECT_EQ(line.substr(0, space), event_type(g.event)) << g.name;
    const std::string keys = top_keys(g.text);
    // Compares as many characters as the expected list has, because the keys of "rec" follow on
    // the same line. A key written twice fails here: the parsers keep it once, while top_keys
    // lists it both times.
    EXPECT_EQ(line.substr(space + 1, keys.size()), keys) << g.name;
  }
}

// A finite f32 from random bits, from the dB range of a spectrum, or from the edges of the plain range.
float random_f32(std::mt19937& rng) {
  static const float edges[] = {0.0f,
                                -0.0f,
                                1e-6f,
                                std::nextafter(1e-6f, 0.0f),
                                1e13f,
                                std::nextafter(1e13f, 0.0f),
                                std::nextafter(1e13f, 1e14f),
                                0.1f,
                                std::numeric_limits<float>::max(),
                                std::numeric_limits<float>::denorm_min(),
                                std::numeric_limits<float>::min()};
  // A quarter of the draws are edge values with a random sign, a quarter lie in the spectrum's
  // range, and the remaining half are raw bit patterns, which spread over all exponents and
  // include denormals.
  switch (rng() % 4) {
    case 0: {
      const float e = edges[rng() % std::size(edges)];
      return rng() % 2 ? -e : e;
    }
    case 1:
      return std::uniform_real_distribution<float>(-140.0f, 10.0f)(rng);
    default:
      for (;;) {
        const std::uint32_t bits = static_cast<std::uint32_t>(rng());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        // Draws again for infinities and NaN, which are written as null and could not be read
        // back. They are 1 in 256 patterns, so the loop ends quickly.
        if (std::isfinite(f)) return f;
      }
  }
}

// The double counterpart of random_f32, with its edges at 1e-5 and 1e16 and a plain range of 0 to
// 1e7. Here 1 in 2048 bit patterns is not finite and is drawn again.
double random_f64(std::mt19937_64& rng) {
  static const double edges[] = {0.0,
                                 -0.0,
                                 1e-5,
                                 std::nextafter(1e-5, 0.0),
                                 1e16,
                                 std::nextafter(1e16, 0.0),
                                 std::nextafter(1e16, 1e17),
                                 0.1,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::denorm_min(),
                                 2'048'000.0};
  switch (rng() % 4) {
    case 0: {
      const double e = edges[rng() % std::size(edges)];
      return rng() % 2 ? -e : e;
    }
    case 1:
      return std::uniform_real_distribution<double>(0.0, 1e7)(rng);
    default:
      for (;;) {
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) return d;
      }
  }
}

template <typename T, typename U>
std::string bits_hex(T v) {
  U u;
  std::memcpy(&u, &v, sizeof u);
  return fmt::format("{:0{}x}", u, 2 * sizeof u);
}

// Seeded: 10^5 f32 values in waterfall rows and 10^5 f64 values in playback figures and message details, each
// read back by JSON.parse to the very same value (an f32 after Math.fround).
TEST(PageEventJson, RandomFloatsReadBackThroughJsonParseUnchanged) {
  TempFolder dir;
  // Fixed seeds make a failure repeatable with the same standard library.
  std::mt19937 rng(0x5eed);
  std::mt19937_64 rng64(0x5eed64);
  std::string events;
  std::string bits;
  // Two files grow side by side: line n of the bits belongs to line n of the events and starts
  // with the width, 32 or 64, followed by the values in the order they are written. Adding a line
  // to one without the other would shift the pairs after it.
  for (int row = 0; row < 100; ++row) {
    WaterfallEvent e{"r1", static_cast<std::uint64_t>(row), 0, 0, std::vector<float>(1000)};
    bits += "32";
    for (auto& b : e.bins) {
      b = random_f32(rng);
      bits += ' ' + bits_hex<float, std::uint32_t>(b);
    }
    // The event is moved away here, so its bits have to be recorded before.
    events += text_of(std::move(e)) + '\n';
    bits += '\n';
  }
  // Each playback event carries one double, so these 1000 lines and the 99 details of 1000 below
  // make up the 100000 doubles.
  for (int n = 0; n < 1000; ++n) {
    const double v = random_f64(rng64);
    events +=
        text_of(RadioStatusEvent{
            "r1", {RadioState::Running{}}, 0.0f, 0, 0, PlaybackStatus{0, 0, v, 1.0f, false, false, std::nullopt}}) +
        '\n';
    bits += "64 " + bits_hex<double, std::uint64_t>(v) + '\n';
  }
  for (int n = 0; n < 99; ++n) {
    json::Array detail;
    bits += "64";
    for (int i = 0; i < 1000; ++i) {
      const double v = random_f64(rng64);
      detail.push_back(json::Value(v));
      bits += ' ' + bits_hex<double, std::uint64_t>(v);
    }
    events += text_of(data_event(json::Value(std::move(detail)))) + '\n';
    bits += '\n';
  }
  put(dir / "events.jsonl", events);
  put(dir / "bits.txt", bits);
  // The exact count guards against a reader that skips values: 100 rows of 1000 floats and 100000
  // doubles give 200000.
  EXPECT_EQ(run_and_capture(kReader + " floats " + (dir / "events.jsonl").string() + " " +
                            (dir / "bits.txt").string()),
            "checked 200000\n");
}

}  // namespace
}  // namespace orvek::app
