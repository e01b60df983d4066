/*
 * Checks the text that the config writer produces, in a compact form that keeps field order and an
 * indented form with sorted keys, and that the config reader accepts both. Small helpers build a
 * minimal AppConfig and one RTL-SDR radio, which the tests alter before comparing whole strings or
 * searching for a fragment. Single records go straight to write_json through compact_of, while
 * whole configurations go through compact or indented. The last test sends a configuration of
 * mixed values through writer and reader and compares both records and text.
 */
#include "config/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/parse.h"
#include "config/read.h"

namespace {

using namespace orvek::config;
using orvek::json::parse;
using orvek::json::Value;

// Sets just the output directory and leaves the other fields at their defaults, so the
// default-text test below pins those defaults too. Changing a default in AppConfig means changing
// that expected text.
AppConfig base_config() {
  AppConfig c;
  c.output.dir = "/data/captures";
  return c;
}

// ppm, label, preset and monitored stay at their defaults. The gain 40.2f has no exact binary
// form, so it shows how each output form prints a float: 40.2 in compact text, 40.20000076293945
// in indented text.
RadioConfig rtl_radio() {
  RadioConfig r;
  r.id = "r1";
  r.device.kind = DeviceSelector::RtlSdr{"0001"};
  r.center_hz = 280000000;
  r.sample_rate = 2048000;
  r.gain.kind = GainConfig::RtlSdr{RtlGain{RtlGain::ManualDb{40.2f}}, false, false};
  return r;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The error message is
// evaluated just on failure, and the empty string returned then makes the caller's own comparison
// fail as well.
std::string compact(const AppConfig& c) {
  auto t = to_json_text(c);
  EXPECT_TRUE(t) << t.error().message;
  return t ? *t : "";
}

std::string indented(const AppConfig& c) {
  auto t = to_indented_text(c);
  EXPECT_TRUE(t) << t.error().message;
  return t ? *t : "";
}

// Runs write_json on a single record with a Writer that appends to a local string, so parts of a
// configuration can be checked without building an AppConfig around them.
template <typename R>
std::string compact_of(const R& r) {
  std::string out;
  orvek::json::Writer w(out);
  // Some write_json overloads return nothing and others report success. The branch must be if
  // constexpr: the one not chosen is never instantiated, so EXPECT_TRUE is not applied to a void
  // expression.
  if constexpr (std::is_void_v<decltype(write_json(w, r))>) write_json(w, r);
  else EXPECT_TRUE(write_json(w, r));
  return out;
}

TEST(ConfigWrite, DefaultConfigurationCompactInFieldOrder) {
  EXPECT_EQ(compact(base_config()),
            R"({"radios":[],"display":{"frame_columns":"split","show_frames":true,"waterfall_db":[-90.0,-30.0]},)"
            R"("output":{"dir":"/data/captures","write_frames":true,"write_events":true,"write_audio":true,)"
            R"("day_boundary_hour":3,"iq_on_voice":false,"tcp":{"enabled":false,"host":"127.0.0.1","port":35263,)"
            R"("frames":true,"events":true}}})");
}

TEST(ConfigWrite, ReceiverWithDefaultsIsWrittenWhole) {
  RadioConfig r = rtl_radio();
  // An integer is assigned, yet the text must read 2.0, because floating-point fields keep a
  // fraction even for whole values. The integer fields center_hz and sample_rate have none.
  r.ppm = 2;
  EXPECT_EQ(compact_of(r),
            R"({"id":"r1","label":"","device":{"type":"rtl_sdr","serial":"0001"},"center_hz":280000000,)"
            R"("sample_rate":2048000,"ppm":2.0,"gain":{"type":"rtl_sdr","gain":{"mode":"manual_db","db":40.2},)"
            R"("bias_t":false,"direct_sampling":false},"gain_auto":false,"preset":null,"monitored":[]})");
}

TEST(ConfigWrite, DeviceRecords) {
  using D = DeviceSelector;
  // launch_driver is written just when it is true, as the first two rows show, while control is
  // present either way. Soapy args given as z then a come out as a then z, even in the compact
  // form.
  const struct {
    D device;
    const char* text;
  } cases[] = {
      {D{D::RtlTcp{"h", 1234, true, false}}, R"({"type":"rtl_tcp","host":"h","port":1234,"control":true})"},
      {D{D::RtlTcp{"h", 1234, false, true}},
       R"({"type":"rtl_tcp","host":"h","port":1234,"control":false,"launch_driver":true})"},
      {D{D::Soapy{"lime", "", {}}}, R"({"type":"soapy","driver":"lime","serial":"","args":{}})"},
      {D{D::Soapy{"lime", "s", {{"z", "1"}, {"a", "2"}}}},
       R"({"type":"soapy","driver":"lime","serial":"s","args":{"a":"2","z":"1"}})"},
      {D{D::SpyServer{"h", 5555}}, R"({"type":"spy_server","host":"h","port":5555})"},
      {D{D::HackRf{"x"}}, R"({"type":"hack_rf","serial":"x"})"},
      {D{D::Airspy{"y"}}, R"({"type":"airspy","serial":"y"})"},
      {D{D::Cu8{"/rec/東京.cu8"}}, R"({"type":"cu8","path":"/rec/東京.cu8"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_of(c.device), c.text);
}

TEST(ConfigWrite, GainRecords) {
  using G = GainConfig;
  // Elements given as TIA, LNA, MIX are written as LNA, MIX, TIA, and whole values keep their
  // fraction, as in 10.0. The auto mode has no db key, whereas manual_db carries one.
  const struct {
    G gain;
    const char* text;
  } cases[] = {
      {G{G::RtlSdr{RtlGain{RtlGain::ManualDb{40.0f}}, true, false}},
       R"({"type":"rtl_sdr","gain":{"mode":"manual_db","db":40.0},"bias_t":true,"direct_sampling":false})"},
      {G{G::RtlSdr{RtlGain{RtlGain::Auto{}}, false, true}},
       R"({"type":"rtl_sdr","gain":{"mode":"auto"},"bias_t":false,"direct_sampling":true})"},
      {G{G::Airspy{AirspyGain{1, 2, 3, true, false}, true}},
       R"({"type":"airspy","lna":1,"mixer":2,"vga":3,"lna_agc":true,"mixer_agc":false,"bias_t":true})"},
      {G{G::Soapy{false, {{"TIA", 1.5}, {"LNA", 10.0}, {"MIX", 0.0}}, false}},
       R"({"type":"soapy","agc":false,"elements":{"LNA":10.0,"MIX":0.0,"TIA":1.5},"bias_t":false})"},
      {G{G::HackRf{true, 16, 20, false}}, R"({"type":"hack_rf","amp":true,"lna_db":16,"vga_db":20,"bias_t":false})"},
      {G{G::SpyServer{12}}, R"({"type":"spy_server","gain":12})"},
      {G{G::None{}}, R"({"type":"none"})"},
      // 49.6 held as a 32-bit float is written from its 32-bit form.
      {G{G::RtlSdr{RtlGain{RtlGain::ManualDb{49.6f}}, false, false}},
       R"({"type":"rtl_sdr","gain":{"mode":"manual_db","db":49.6},"bias_t":false,"direct_sampling":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_of(c.gain), c.text);
  EXPECT_EQ(compact_of(Cu8Command{Cu8Command::Speed{0.5f}}), R"({"type":"speed","speed":0.5})");
  EXPECT_EQ(compact_of(Cu8Command{Cu8Command::Seek{7}}), R"({"type":"seek","samples":7})");
}

TEST(ConfigWrite, FileFormSortsKeysAndWidensThirtyTwoBitFloats) {
  AppConfig c = base_config();
  // 0.1f is really 0.10000000149011612 once widened to double, and the indented form prints that
  // value. -90.0f is exact, so it looks the same in both forms.
  c.display.waterfall_db = {-90.0f, 0.1f};
  RadioConfig r = rtl_radio();
  // Both flags are true so that the optional launch_driver key is present and its sorted place,
  // between host and port, is checked.
  r.device.kind = DeviceSelector::RtlTcp{"h", 1234, true, true};
  c.radios.push_back(r);
  // The comparison is exact: two spaces per level, non-empty arrays spread over lines, an empty
  // array kept as [], and no newline after the last brace.
  EXPECT_EQ(indented(c),
            "{\n"
            "  \"display\": {\n"
            "    \"frame_columns\": \"split\",\n"
            "    \"show_frames\": true,\n"
            "    \"waterfall_db\": [\n"
            "      -90.0,\n"
            "      0.10000000149011612\n"
            "    ]\n"
            "  },\n"
            "  \"output\": {\n"
            "    \"day_boundary_hour\": 3,\n"
            "    \"dir\": \"/data/captures\",\n"
            "    \"iq_on_voice\": false,\n"
            "    \"tcp\": {\n"
            "      \"enabled\": false,\n"
            "      \"events\": true,\n"
            "      \"frames\": true,\n"
            "      \"host\": \"127.0.0.1\",\n"
            "      \"port\": 35263\n"
            "    },\n"
            "    \"write_audio\": true,\n"
            "    \"write_events\": true,\n"
            "    \"write_frames\": true\n"
            "  },\n"
            "  \"radios\": [\n"
            "    {\n"
            "      \"center_hz\": 280000000,\n"
            "      \"device\": {\n"
            "        \"control\": true,\n"
            "        \"host\": \"h\",\n"
            "        \"launch_driver\": true,\n"
            "        \"port\": 1234,\n"
            "        \"type\": \"rtl_tcp\"\n"
            "      },\n"
            "      \"gain\": {\n"
            "        \"bias_t\": false,\n"
            "        \"direct_sampling\": false,\n"
            "        \"gain\": {\n"
            "          \"db\": 40.20000076293945,\n"
            "          \"mode\": \"manual_db\"\n"
            "        },\n"
            "        \"type\": \"rtl_sdr\"\n"
            "      },\n"
            "      \"gain_auto\": false,\n"
            "      \"id\": \"r1\",\n"
            "      \"label\": \"\",\n"
            "      \"monitored\": [],\n"
            "      \"ppm\": 0.0,\n"
            "      \"preset\": null,\n"
            "      \"sample_rate\": 2048000\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ConfigWrite, TextsEscapeOnlyWhatJsonRequires) {
  AppConfig c = base_config();
  RadioConfig r = rtl_radio();
  r.label = "a\"b\\c\nd/東京";
  c.radios.push_back(r);
  // In the raw string the backslashes are literal output characters, so the line break in the
  // label must appear as a backslash and an n. The slash and the Japanese text pass through
  // unescaped.
  EXPECT_NE(compact(c).find(R"("label":"a\"b\\c\nd/東京")"), std::string::npos);
}

TEST(ConfigWrite, PathThatIsNotUnicodeFailsTheWholeWrite) {
  AppConfig bad_dir = base_config();
  // The byte 0xff cannot occur in UTF-8. The other case ends in 0xc3, which opens a two-byte
  // sequence that never gets its second byte.
  bad_dir.output.dir = std::string("/data/\xff");
  AppConfig bad_cu8 = base_config();
  RadioConfig r = rtl_radio();
  r.device.kind = DeviceSelector::Cu8{std::string("/rec/\xc3")};
  bad_cu8.radios.push_back(r);
  for (const AppConfig& c : {bad_dir, bad_cu8}) {
    EXPECT_EQ(to_json_text(c).error().message, "path contains invalid UTF-8 characters");
    EXPECT_EQ(to_indented_text(c).error().message, "path contains invalid UTF-8 characters");
    std::string out;
    orvek::json::Writer w(out);
    // radios is the first key written, so a writer that emitted text before meeting the bad path
    // would leave a prefix in out. The buffer must stay empty for both configurations.
    EXPECT_FALSE(write_json(w, c));
    EXPECT_EQ(out, "");  // nothing half written
  }
}

// A float that is not finite is written as null, and null is not a number when read back; the readers refuse
// such values before they can be stored (see the read tests), so only code can build one.
TEST(ConfigWrite, NonFiniteFloatIsWrittenAsNullAndRefusedBack) {
  AppConfig c = base_config();
  RadioConfig r = rtl_radio();
  r.ppm = std::numeric_limits<double>::quiet_NaN();
  c.radios.push_back(r);
  const std::string text = compact(c);
  EXPECT_NE(text.find(R"("ppm":null)"), std::string::npos);
  auto back = read_app_config_text(text);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message, "invalid type: unit value, expected f64");
}

// Pairs each device with a gain and gives neighbouring radios different optional values, so that a
// field dropped or swapped by writer or reader breaks the equality checks in the next test.
AppConfig rich_config() {
  using D = DeviceSelector;
  using G = GainConfig;
  AppConfig c = base_config();
  c.display = {FrameColumns::merged, false, {-120.5f, 0.1f}};
  c.output.write_audio = false;
  c.output.day_boundary_hour = 23;
  c.output.iq_on_voice = true;
  c.output.tcp = {true, "sink.local", 4000, false, true};
  // Includes values that are easy to lose: an empty argument, a quote inside a string, the very
  // small 1e-7, the very large 1e20, and 4294967295, the largest unsigned 32-bit number.
  const std::pair<D, G> kinds[] = {
      {D{D::RtlSdr{"0001"}}, G{G::RtlSdr{RtlGain{RtlGain::ManualDb{49.6f}}, true, false}}},
      {D{D::HackRf{"hx"}}, G{G::HackRf{true, 16, 62, true}}},
      {D{D::Airspy{"ax"}}, G{G::Airspy{AirspyGain{14, 15, 0, false, true}, false}}},
      {D{D::Cu8{"/rec/2024-01-01 東京.cu8"}}, G{G::None{}}},
      {D{D::Soapy{"lime", "s1", {{"b", "x\"y"}, {"a", ""}}}}, G{G::Soapy{true, {{"TIA", 1e-7}, {"LNA", 1e20}}, true}}},
      {D{D::RtlTcp{"192.0.2.1", 1234, false, true}}, G{G::RtlSdr{RtlGain{RtlGain::Auto{}}, false, true}}},
      {D{D::SpyServer{"spy", 5555}}, G{G::SpyServer{4294967295u}}},
  };
  int n = 0;
  for (const auto& [d, g] : kinds) {
    RadioConfig r;
    r.id = "r" + std::to_string(n);
    r.label = n % 2 ? "ラベル\t" : "";
    r.device = d;
    // Radio 0 gets the largest unsigned 64-bit value and radio 6 gets 18446744073709551609. A
    // double cannot hold these exactly, so the round trip fails if either side passes them through
    // floating point.
    r.center_hz = 18446744073709551615ull - static_cast<unsigned>(n);
    r.sample_rate = 2400000;
    r.ppm = n % 2 ? -12.25 : 0.0;
    r.gain = g;
    r.gain_auto = n % 2;
    // Radios 1, 2, 4 and 5 get a preset, while 0, 3 and 6 leave it unset, which covers both the
    // string and the null form.
    if (n % 3) r.preset = "p" + std::to_string(n);
    // The repeated c1 must survive in place: the list is neither deduplicated nor reordered.
    r.monitored = {"c1", "c1", "c3"};
    c.radios.push_back(r);
    ++n;
  }
  return c;
}

TEST(ConfigWrite, BothFormsReadBackToTheSameRecord) {
  const AppConfig c = rich_config();
  auto from_compact = read_app_config_text(compact(c));
  ASSERT_TRUE(from_compact) << from_compact.error().message;
  // Record equality also shows that the widened floats of the indented form narrow back to the
  // same 32-bit values.
  EXPECT_EQ(*from_compact, c);
  auto from_file = read_app_config_text(indented(c));
  ASSERT_TRUE(from_file) << from_file.error().message;
  EXPECT_EQ(*from_file, c);
  // And a second round changes nothing in the text.
  EXPECT_EQ(compact(*from_compact), compact(c));
  EXPECT_EQ(indented(*from_file), indented(c));
}

}  // namespace
