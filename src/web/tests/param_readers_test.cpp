// The configuration readers on the web console's road: every edge case of the value rules, the tagged unions and
// the configuration records, with the exact text a caller sees after "引数が合いません: ".

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/testing/scoped_home.h"
#include "config/preset.h"
#include "config/read.h"
#include "config/write.h"
#include "web/rpc/read_context.h"

namespace {

using namespace orvek;
using web::kRpcRead;

// What a successful read gave, written compactly (field order), so that one column of the table holds it.
using Render = std::function<std::string(const json::Value&, std::string& error)>;

// Reads v as a T under the web console's rules and returns it written back as JSON. On failure the
// message goes into error and the result is empty; on success error is left untouched, so the
// caller must pass an empty string to be able to tell the two apart.
template <typename T, typename R, typename W>
std::string read_and_write(const json::Value& v, std::string& error, R&& read, W&& write) {
  json::ReadResult<T> r = read(v, kRpcRead);
  if (!r) {
    error = r.error().message;
    return {};
  }
  std::string out;
  json::Writer w(out);
  // The writer appends to out by reference, so out is complete once write returns.
  write(w, *r);
  return out;
}

// Picks the reader and the matching writer by the name in the table's first column. Each branch
// names its type explicitly, and the typed lambda parameter selects the write_json overload. The
// branches for a bare number or a map write through json::Writer themselves.
std::string render(std::string_view reader, const json::Value& v, std::string& error) {
  if (reader == "app_config")
    return read_and_write<config::AppConfig>(v, error, config::read_app_config,
                                             [](json::Writer& w, const config::AppConfig& c) { (void)write_json(w, c); });
  // A bad receiver still gives the inner reader's message with no path in front, so these cases
  // look like direct reads of the receiver.
  if (reader == "radio") {
    // One receiver inside a whole configuration, as "apply_config" carries it.
    json::Value whole = json::Object{{"radios", json::Array{v}}};
    // The write lambda runs only after a successful read, so radios holds the one receiver wrapped
    // above and at(0) finds it.
    return read_and_write<config::AppConfig>(whole, error, config::read_app_config,
                                             [](json::Writer& w, const config::AppConfig& c) {
                                               (void)write_json(w, c.radios.at(0));
                                             });
  }
  if (reader == "preset_body")
    return read_and_write<config::PresetBody>(
        v, error, config::read_preset_body, [](json::Writer& w, const config::PresetBody& b) { write_json(w, b); });
  if (reader == "device_selector")
    return read_and_write<config::DeviceSelector>(
        v, error, config::read_device_selector,
        [](json::Writer& w, const config::DeviceSelector& d) { (void)write_json(w, d); });
  if (reader == "gain_config")
    return read_and_write<config::GainConfig>(v, error, config::read_gain_config,
                                              [](json::Writer& w, const config::GainConfig& g) { write_json(w, g); });
  if (reader == "rtl_gain")
    return read_and_write<config::RtlGain>(v, error, config::read_rtl_gain,
                                           [](json::Writer& w, const config::RtlGain& g) { write_json(w, g); });
  // A gain step is a single u8, so the written form is just the number: input 255 gives 255.
  if (reader == "gain_step")
    return read_and_write<std::uint8_t>(v, error, config::read_gain_step,
                                        [](json::Writer& w, std::uint8_t s) { w.u64(s); });
  // std::map orders keys by byte value, so the input b, a, A is written as A, a, b.
  if (reader == "gain_elements")
    return read_and_write<std::map<std::string, double>>(v, error, config::read_gain_elements,
                                                         [](json::Writer& w, const std::map<std::string, double>& m) {
                                                           w.begin_object();
                                                           // The comma operator runs key before f64, so each
                                                           // value follows its own key.
                                                           for (const auto& [k, x] : m) w.key(k), w.f64(x);
                                                           w.end_object();
                                                         });
  if (reader == "string_map")
    return read_and_write<std::map<std::string, std::string>>(
        v, error, [](const json::Value& x, const json::ReadContext& c) { return config::read_string_map(x, c); },
        [](json::Writer& w, const std::map<std::string, std::string>& m) {
          w.begin_object();
          // Byte order puts é after z here, as its first UTF-8 byte is 0xC3 and z is 0x7A.
          for (const auto& [k, x] : m) w.key(k), w.string(x);
          w.end_object();
        });
  // A misspelt name in the table lands here. ADD_FAILURE marks the test failed without returning,
  // which a function with a string result needs, as FAIL would not compile in it.
  ADD_FAILURE() << "no reader " << reader;
  return {};
}

// A receiver complete but for what a case adds (a repeated key keeps the case's value).
std::string radio(std::string_view extra) {
  // The keys left out (label, ppm, gain_auto, preset, monitored) take their defaults, which
  // radio_written spells out. extra is appended last, so with "center_hz":-1 the text holds that
  // key twice and the reader sees -1.
  std::string s = R"({"id":"r1","device":{"type":"rtl_sdr","serial":"1"},"center_hz":280000000,)"
                  R"("sample_rate":2048000,"gain":{"type":"none"})";
  // The comma goes in only with something after it, as JSON allows none before the closing brace.
  if (!extra.empty()) {
    s += ',';
    s += extra;
  }
  s += '}';
  return s;
}

// The arguments are pasted in as JSON text, so a caller passes null for no preset but "p" with its
// quotes for a named one. All ten fields appear in the record's own order, with defaults and nulls
// written out.
std::string radio_written(std::string_view ppm, std::string_view preset, std::string_view monitored) {
  return R"({"id":"r1","label":"","device":{"type":"rtl_sdr","serial":"1"},"center_hz":280000000,)"
         R"("sample_rate":2048000,"ppm":)" +
         std::string(ppm) + R"(,"gain":{"type":"none"},"gain_auto":false,"preset":)" + std::string(preset) +
         R"(,"monitored":)" + std::string(monitored) + "}";
}

// pair is left out here, and the expected texts show it written as null. extra comes last, so a
// direction or kind given there replaces the one in the base text.
std::string channel(std::string_view extra) {
  std::string s = R"({"id":"c1","name":"下り","freq_hz":280012500,"direction":"down","kind":"data","group":"A")";
  if (!extra.empty()) {
    s += ',';
    s += extra;
  }
  s += '}';
  return s;
}

// channels is JSON text for the whole array, brackets included, and extra is text for further
// members. tables is not given, so a successful read writes the default orv-std.
std::string body(std::string_view channels, std::string_view extra = "") {
  std::string s = R"({"label":"P","center_hz":280000000,"channels":)" + std::string(channels);
  if (!extra.empty()) {
    s += ',';
    s += extra;
  }
  s += '}';
  return s;
}

// The display record as written when the input has none; the cases that change one of its settings
// spell the record out again.
constexpr std::string_view kDefaultDisplay =
    R"("display":{"frame_columns":"split","show_frames":true,"waterfall_db":[-90.0,-30.0]})";
// The directory starts with the home folder that the WebRoadReaders fixture sets, so /h here and
// home_ there must change together.
constexpr std::string_view kDefaultOutput =
    R"("output":{"dir":"/h/orvek-captures","write_frames":true,"write_events":true,"write_audio":true,)"
    R"("day_boundary_hour":3,"iq_on_voice":false,"tcp":{"enabled":false,"host":"127.0.0.1","port":35263,)"
    R"("frames":true,"events":true}})";

// All three arguments are JSON text; display and output bring their own key, while radios is only
// the array.
std::string config_written(std::string_view radios, std::string_view display, std::string_view output) {
  return "{\"radios\":" + std::string(radios) + "," + std::string(display) + "," + std::string(output) + "}";
}

// One row of the table. The fails flag decides what want is compared with: the error text when
// set, otherwise the written record, together with a check that error is empty.
struct Case {
  std::string reader;
  std::string input;
  std::string want;  // the record as written, or the failure's text
  bool fails;
};

// Builds a row whose input must be read; written is the full output, including the defaults for
// whatever the input left out.
Case ok(std::string reader, std::string input, std::string written) {
  return {std::move(reader), std::move(input), std::move(written), false};
}
// Builds a row whose input must be refused with exactly this message, punctuation and backquotes
// included.
Case fails(std::string reader, std::string input, std::string message) {
  return {std::move(reader), std::move(input), std::move(message), true};
}

// A tagged union is an object holding its tag or an array with the tag first. In
// ["rtl_tcp","h",7000] the rest fills host and port, and control takes its default true. Lengths
// leave the tag out: ["spy_server","h",1,2] is reported as length 3. rtl_gain also takes an index
// as its tag, so 1 means manual_db, 2 is out of range and -1 is no identifier at all;
// device_selector refuses the number 5 as a tag. Members a variant does not use are ignored
// whatever their type, as db is under auto.
const std::vector<Case>& cases() {
  // Integers and floats stay apart: 3.0 and 1e2 are refused as u8, while an integer is taken where
  // a float is wanted, so ppm 3 is written as 3.0. 18446744073709551616 is one past the u64
  // maximum and reaches the reader as a float. A wrong value is reported before a missing field:
  // {"ppm":"x"} has no id either. A record may also be an array, and a short one is reported by
  // the position of the first field without a default: ["r1"] has id at 0, label defaulted at 1
  // and device missing at 2.
  static const std::vector<Case> table = {
      // ---- receivers (tag "type") ----
      ok("device_selector", R"({"type":"rtl_tcp","host":"h"})", R"({"type":"rtl_tcp","host":"h","port":1234,"control":true})"),
      fails("device_selector", R"({"type":"spy_server"})", "missing field `host`"),
      fails("device_selector", R"({"host":"h"})", "missing field `type`"),
      fails("device_selector", R"({"type":5})", "invalid type: integer `5`, expected variant identifier"),
      fails("device_selector", R"({"type":"RTL_SDR","serial":"1"})",
            "unknown variant `RTL_SDR`, expected one of `rtl_sdr`, `hack_rf`, `airspy`, `cu8`, `soapy`, `rtl_tcp`, "
            "`spy_server`"),
      ok("device_selector", R"(["rtl_tcp","h",7000])", R"({"type":"rtl_tcp","host":"h","port":7000,"control":true})"),
      fails("device_selector", R"(["spy_server","h",1,2])", "invalid length 3, expected 2 elements in sequence"),
      fails("device_selector", R"(["rtl_sdr","1",2])", "invalid length 2, expected 1 element in sequence"),
      fails("device_selector", R"([])", "missing field `type`"),
      fails("device_selector", R"("rtl_sdr")", "invalid type: string \"rtl_sdr\", expected internally tagged enum DeviceSelector"),
      fails("device_selector", R"(null)", "invalid type: null, expected internally tagged enum DeviceSelector"),
      fails("device_selector", R"({"type":"soapy","driver":"d","args":{"a":1}})", "invalid type: integer `1`, expected a string"),
      ok("device_selector", R"({"type":"soapy","driver":"d"})", R"({"type":"soapy","driver":"d","serial":"","args":{}})"),
      fails("device_selector", R"({"type":"rtl_tcp","host":"h","port":70000})", "invalid value: integer `70000`, expected u16"),
      fails("device_selector", R"({"type":"rtl_tcp","host":"h","port":1234.0})",
            "invalid type: floating point `1234.0`, expected u16"),
      // The kit writes an exponent with its sign: "1e+16" where the rules' example shows "1e16".
      fails("device_selector", R"({"type":"rtl_tcp","host":"h","port":1e16})", "invalid type: floating point `1e+16`, expected u16"),
      fails("device_selector", R"({"type":"x","port":"p"})",
            "unknown variant `x`, expected one of `rtl_sdr`, `hack_rf`, `airspy`, `cu8`, `soapy`, `rtl_tcp`, `spy_server`"),
      fails("device_selector", R"({"type":"rtl_tcp","port":"p","host":5})", "invalid type: integer `5`, expected a string"),
      fails("device_selector", R"({"type":"rtl_sdr","serial":null})", "invalid type: null, expected a string"),
      fails("device_selector", R"({"type":"cu8","path":7})", "invalid type: integer `7`, expected path string"),
      fails("device_selector", R"({"type":"rtl_tcp","host":"h","control":"yes"})",
            "invalid type: string \"yes\", expected a boolean"),
      // Only the exact key names a field; other spellings are members that name nothing.
      fails("device_selector", R"({"Type":"rtl_sdr","serial":"1"})", "missing field `type`"),
      ok("device_selector", R"({"type":"rtl_sdr","serial":"1","Serial":5,"extra":{"x":[null]}})",
         R"({"type":"rtl_sdr","serial":"1"})"),

      // ---- RTL-SDR gain mode (tag "mode", an index allowed) ----
      ok("rtl_gain", R"({"mode":1,"db":20})", R"({"mode":"manual_db","db":20.0})"),
      fails("rtl_gain", R"({"mode":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"),
      fails("rtl_gain", R"({"mode":-1})", "invalid type: integer `-1`, expected variant identifier"),
      fails("rtl_gain", R"({"mode":0.0})", "invalid type: floating point `0.0`, expected variant identifier"),
      fails("rtl_gain", R"({"mode":"manual_db"})", "missing field `db`"),
      ok("rtl_gain", R"({"mode":"auto","db":"x"})", R"({"mode":"auto"})"),
      ok("rtl_gain", R"(["auto",1,2,3])", R"({"mode":"auto"})"),
      fails("rtl_gain", R"("auto")", "invalid type: string \"auto\", expected internally tagged enum RtlGain"),
      fails("rtl_gain", R"({"mode":"Auto"})", "unknown variant `Auto`, expected `auto` or `manual_db`"),
      fails("rtl_gain", R"({"mode":"manual_db","db":"a\"b"})", "invalid type: string \"a\\\"b\", expected f32"),
      ok("rtl_gain", R"({"mode":"manual_db","db":49.6})", R"({"mode":"manual_db","db":49.6})"),
      fails("gain_config", R"({"type":"rtl_sdr","gain":{"mode":"auto"},"bias_t":null,"direct_sampling":false})",
            "invalid type: null, expected a boolean"),
      fails("gain_config", R"({"type":"hack_rf","amp":true,"lna_db":300,"vga_db":1,"bias_t":false})",
            "invalid value: integer `300`, expected u8"),
      fails("gain_config", R"({"type":"nope"})",
            "unknown variant `nope`, expected one of `rtl_sdr`, `hack_rf`, `airspy`, `soapy`, `spy_server`, `none`"),
      ok("gain_config", R"({"type":"soapy","elements":{"TIA":9,"LNA":20.5}})",
         R"({"type":"soapy","agc":false,"elements":{"LNA":20.5,"TIA":9.0},"bias_t":false})"),

      // ---- gain steps and elements ----
      ok("gain_step", "255", "255"),
      fails("gain_step", "256", "invalid value: integer `256`, expected u8"),
      fails("gain_step", "-1", "invalid value: integer `-1`, expected u8"),
      fails("gain_step", "3.0", "invalid type: floating point `3.0`, expected u8"),
      fails("gain_step", "1e2", "invalid type: floating point `100.0`, expected u8"),
      fails("gain_step", "null", "invalid type: null, expected u8"),
      fails("gain_step", "true", "invalid type: boolean `true`, expected u8"),
      ok("gain_elements", "{}", "{}"),
      ok("gain_elements", R"({"b":1,"a":-0.0,"A":2.5})", R"({"A":2.5,"a":-0.0,"b":1.0})"),
      fails("gain_elements", R"({"LNA":"x"})", "invalid type: string \"x\", expected f64"),
      fails("gain_elements", "[]", "invalid type: sequence, expected a map"),
      ok("string_map", R"({"z":"1","a":"2","é":"東京"})", R"({"a":"2","z":"1","é":"東京"})"),
      fails("string_map", R"({"b":"1","a":1})", "invalid type: integer `1`, expected a string"),
      fails("string_map", "null", "invalid type: null, expected a map"),
      fails("string_map", R"("k=v")", "invalid type: string \"k=v\", expected a map"),

      // ---- whole configurations ----
      ok("app_config", "{}", config_written("[]", kDefaultDisplay, kDefaultOutput)),
      ok("app_config", R"([[],{"show_frames":false}])",
         config_written("[]", R"("display":{"frame_columns":"split","show_frames":false,"waterfall_db":[-90.0,-30.0]})",
                        kDefaultOutput)),
      fails("app_config", "[[],{},{},{}]", "invalid length 4, expected fewer elements in array"),
      fails("app_config", "7", "invalid type: integer `7`, expected struct AppConfig"),
      fails("app_config", R"({"radios":{}})", "invalid type: map, expected a sequence"),
      fails("radio", R"({"id":"r1"})", "missing field `device`"),
      fails("radio", R"({"ppm":"x"})", "invalid type: string \"x\", expected f64"),
      fails("radio", radio(R"("sample_rate":"b","center_hz":"a")"), "invalid type: string \"a\", expected u64"),
      fails("radio", R"(["r1"])", "invalid length 2, expected struct RadioConfig with 10 elements"),
      fails("radio", R"("r1")", "invalid type: string \"r1\", expected struct RadioConfig"),
      fails("radio", radio(R"("center_hz":-1)"), "invalid value: integer `-1`, expected u64"),
      fails("radio", radio(R"("center_hz":1e8)"), "invalid type: floating point `100000000.0`, expected u64"),
      fails("radio", radio(R"("sample_rate":4294967296)"), "invalid value: integer `4294967296`, expected u32"),
      fails("radio", radio(R"("center_hz":18446744073709551616)"),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64"),
      ok("radio", radio(R"("ppm":3)"), radio_written("3.0", "null", "[]")),
      ok("radio", radio(R"("ppm":-0)"), radio_written("-0.0", "null", "[]")),
      ok("radio", radio(R"("preset":null)"), radio_written("0.0", "null", "[]")),
      ok("radio", radio(R"("preset":"p","monitored":["c1","c2"])"), radio_written("0.0", "\"p\"", R"(["c1","c2"])")),
      fails("radio", radio(R"("preset":5)"), "invalid type: integer `5`, expected a string"),
      fails("radio", radio(R"("monitored":"c1")"), "invalid type: string \"c1\", expected a sequence"),
      fails("radio", radio(R"("monitored":[null])"), "invalid type: null, expected a string"),
      fails("radio", radio(R"("id":null)"), "invalid type: null, expected a string"),
      ok("radio", radio(R"("old_key":{"x":[1,2]},"ppm_sign":-1)"), radio_written("0.0", "null", "[]")),
      fails("app_config", R"({"display":{"waterfall_db":[1]}})", "invalid length 1, expected a tuple of size 2"),
      fails("app_config", R"({"display":{"waterfall_db":[1,2,3]}})", "invalid length 3, expected fewer elements in array"),
      fails("app_config", R"({"display":{"waterfall_db":null}})", "invalid type: null, expected a tuple of size 2"),
      fails("app_config", R"({"display":{"waterfall_db":[1e39,0]}})", "invalid value: floating point `1e+39`, expected f32"),
      fails("app_config", R"({"display":{"frame_columns":"Split"}})",
            "unknown variant `Split`, expected `split` or `merged`"),
      fails("app_config", R"({"display":{"frame_columns":null}})", "invalid type: null, expected string or map"),
      ok("app_config", R"({"display":{"frame_columns":{"merged":null},"waterfall_db":[-100.5,0]}})",
         config_written("[]", R"("display":{"frame_columns":"merged","show_frames":true,"waterfall_db":[-100.5,0.0]})",
                        kDefaultOutput)),
      ok("app_config", R"({"output":{"tcp":{"enabled":true,"port":0},"day_boundary_hour":24}})",
         config_written("[]", kDefaultDisplay,
                        R"("output":{"dir":"/h/orvek-captures","write_frames":true,"write_events":true,)"
                        R"("write_audio":true,"day_boundary_hour":24,"iq_on_voice":false,"tcp":{"enabled":true,)"
                        R"("host":"127.0.0.1","port":0,"frames":true,"events":true}})")),
      fails("app_config", R"({"output":{"day_boundary_hour":256}})", "invalid value: integer `256`, expected u8"),
      fails("app_config", R"({"output":{"dir":null}})", "invalid type: null, expected path string"),

      // ---- preset bodies ----
      ok("preset_body", body("[]"), R"({"label":"P","center_hz":280000000,"tables":"orv-std","channels":[]})"),
      ok("preset_body", R"({"label":"","center_hz":0,"tables":"X Y","channels":[]})",
         R"({"label":"","center_hz":0,"tables":"X Y","channels":[]})"),
      fails("preset_body", R"({"label":"P","center_hz":1})", "missing field `channels`"),
      fails("preset_body", R"({"center_hz":1,"channels":[]})", "missing field `label`"),
      // "tables" has a default, so the missing "channels" stands at position 3.
      fails("preset_body", R"(["P",1])", "invalid length 3, expected struct PresetBody with 4 elements"),
      ok("preset_body", body("[" + channel(R"("direction":{"up":null})") + "]"),
         R"({"label":"P","center_hz":280000000,"tables":"orv-std","channels":[{"id":"c1","name":"下り",)"
         R"("freq_hz":280012500,"direction":"up","kind":"data","pair":null,"group":"A"}]})"),
      fails("preset_body", body("[" + channel(R"("direction":"Down")") + "]"),
            "unknown variant `Down`, expected `down` or `up`"),
      fails("preset_body", body("[" + channel(R"("direction":{"up":1})") + "]"), "invalid type: integer `1`, expected unit"),
      fails("preset_body", body("[" + channel(R"("direction":{})") + "]"),
            "invalid value: map, expected map with a single key"),
      fails("preset_body", body("[" + channel(R"("direction":{"up":null,"down":null})") + "]"),
            "invalid value: map, expected map with a single key"),
      fails("preset_body", body("[" + channel(R"("kind":"VOICE")") + "]"),
            "unknown variant `VOICE`, expected one of `data`, `common`, `voice`"),
      fails("preset_body", body("[" + channel(R"("kind":3)") + "]"), "invalid type: integer `3`, expected string or map"),
      fails("preset_body", body(R"([{"id":"c1","name":"n","freq_hz":1,"direction":"up","kind":"data"}])"),
            "missing field `group`"),
      fails("preset_body", body(R"([["c1","n",1,"up"]])"), "invalid length 4, expected struct Channel with 7 elements"),
      ok("preset_body", body(R"([["c1","n",1,"up","voice","c2","G"]])"),
         R"({"label":"P","center_hz":280000000,"tables":"orv-std","channels":[{"id":"c1","name":"n","freq_hz":1,)"
         R"("direction":"up","kind":"voice","pair":"c2","group":"G"}]})"),
      fails("preset_body", body("[" + channel(R"("pair":7)") + "]"), "invalid type: integer `7`, expected a string"),
      ok("preset_body", body("[]", R"("unknown":{"deliberately":[null,"x",-1.5]})"),
         R"({"label":"P","center_hz":280000000,"tables":"orv-std","channels":[]})"),
  };
  // The static table is built on the first call and lives to the end of the program, so the
  // reference stays valid for the loop that walks it.
  return table;
}

class WebRoadReaders : public ::testing::Test {
 protected:
  // The default output directory is made from the home folder. Fixing it at /h for the life of the
  // fixture makes the expected text the same on each machine.
  orvek::testing::ScopedHome home_{"/h"};
};

// Each row goes from text through json::parse to render. A failing row does not stop the rest,
// because the checks in the loop are EXPECT or ADD_FAILURE and not ASSERT.
TEST_F(WebRoadReaders, EdgeCasesGiveTheRecordOrTheExactText) {
  for (const Case& c : cases()) {
    // One loop runs all rows, so a failure needs the reader and input in its trace to show which
    // row it came from.
    SCOPED_TRACE(c.reader + " " + c.input);
    auto v = json::parse(c.input);
    // The readers take a parsed value, so even an input meant to fail has to be valid JSON. A row
    // that is not is a mistake in the table, reported and skipped before v is dereferenced.
    if (!v) {
      ADD_FAILURE() << "fixture does not parse: " << v.error().message();
      continue;
    }
    // Fresh for each row, since read_and_write never clears it and an old message would fail the
    // next good row.
    std::string error;
    const std::string written = render(c.reader, *v, error);
    if (c.fails) {
      // An input that was wrongly accepted leaves error empty, and this comparison fails on that
      // too.
      EXPECT_EQ(error, c.want);
    } else {
      // Compared as well as the record, so that an unexpected refusal shows its message and not
      // just an empty result.
      EXPECT_EQ(error, "");
      EXPECT_EQ(written, c.want);
    }
  }
}

// The one difference between the roads: the web console names a null "null", the file and the desktop say
// "unit value".
TEST_F(WebRoadReaders, NullIsNamedNullOnlyOnThisRoad) {
  // A constant that parses, so the result is dereferenced at once. The device reader meets the
  // null at serial, where a string is required.
  const json::Value v = *json::parse(R"({"type":"rtl_sdr","serial":null})");
  EXPECT_EQ(config::read_device_selector(v, kRpcRead).error().message, "invalid type: null, expected a string");
  // Without a context argument the reader uses the wording of the file and desktop road; the input
  // is refused either way and only the name for null changes.
  EXPECT_EQ(config::read_device_selector(v).error().message, "invalid type: unit value, expected a string");
}

}  // namespace
