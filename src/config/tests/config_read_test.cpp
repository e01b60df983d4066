/*
 * Pins what the configuration readers accept, which defaults they fill in and the exact text of
 * each refusal shown. Inputs are written as JSON text, turned into a tree by P() and handed to one
 * reader; a few go through read_app_config_text() instead, where the parser's own errors matter.
 * The tables pair a text with either the expected record or the expected error, so the order in
 * which a reader looks at its fields is fixed too: of two faults only one is reported. Tests that
 * involve the default output folder run in a fixture that sets the home folder, since that default
 * is taken from the environment.
 */
#include "config/read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/json/parse.h"
#include "base/testing/scoped_home.h"

namespace {

using namespace orvek::config;
using orvek::json::parse;
using orvek::json::Value;

// For texts that must be valid JSON. ASSERT cannot be used in a function that returns a value, so
// a bad text is recorded as a failure and a null value is returned, which lets the test go on
// without touching an empty result.
Value P(const std::string& text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message());
  return v ? *v : Value();
}

// A complete receiver; cases splice their members into it.
std::string radio(const std::string& extra = "", bool with_base = true) {
  // These members come first and extra comes after them. As a repeated key keeps its later value,
  // radio(R"("center_hz":-1)") overrides the good centre frequency given here instead of clashing
  // with it.
  std::string base =
      R"("id":"r1","device":{"type":"rtl_sdr","serial":"0001"},"center_hz":280000000,"sample_rate":2048000,)"
      R"("gain":{"type":"none"})";
  // Leaves only the members in extra, for cases where the base members must be absent.
  if (!with_base) base.clear();
  // The comma is added only when something stands before it, so both radio() and a call without
  // the base give valid JSON.
  if (!extra.empty()) base += (base.empty() ? "" : ",") + extra;
  return "{" + base + "}";
}

// Takes the text of one receiver, or of whatever a case wants in its place, such as an array.
std::string with_radio(const std::string& radio_text) { return R"({"radios":[)" + radio_text + "]}"; }

class ConfigReadTest : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture anew for each test, so the folder is set before a body runs and
  // the expected paths do not depend on the machine.
  orvek::testing::ScopedHome home_{"/home/listener"};
};

// The defaults are written out as literals because comparing with AppConfig{} alone would still
// pass after one of them had been changed by mistake.
TEST_F(ConfigReadTest, EmptyObjectIsTheDefaultConfiguration) {
  auto c = read_app_config(P("{}"));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->radios.empty());
  EXPECT_EQ(c->display.frame_columns, FrameColumns::split);
  EXPECT_TRUE(c->display.show_frames);
  EXPECT_EQ(c->display.waterfall_db[0], -90.0f);
  EXPECT_EQ(c->display.waterfall_db[1], -30.0f);
  EXPECT_EQ(c->output.dir, "/home/listener/orvek-captures");
  EXPECT_TRUE(c->output.write_frames && c->output.write_events && c->output.write_audio);
  EXPECT_EQ(c->output.day_boundary_hour, 3);
  EXPECT_FALSE(c->output.iq_on_voice);
  EXPECT_FALSE(c->output.tcp.enabled);
  EXPECT_EQ(c->output.tcp.host, "127.0.0.1");
  EXPECT_EQ(c->output.tcp.port, 35263);
  EXPECT_TRUE(c->output.tcp.frames && c->output.tcp.events);
  // Adds what the literals cannot show: the defaults the reader fills in are those of the struct
  // itself, in each member that takes part in the comparison.
  EXPECT_EQ(*c, AppConfig{});
}

TEST_F(ConfigReadTest, PartialObjectsKeepTheDefaultsOfAbsentKeys) {
  auto only_radios = read_app_config(P(R"({"radios":[]})"));
  ASSERT_TRUE(only_radios);
  EXPECT_EQ(*only_radios, AppConfig{});

  // Only the innermost switch is given. The other members of "tcp" and of "output" must keep their
  // defaults, so a nested object is filled in member by member and does not replace the whole
  // record.
  auto tcp_only = read_app_config(P(R"({"output":{"tcp":{"enabled":true}}})"));
  ASSERT_TRUE(tcp_only);
  AppConfig expected;
  expected.output.tcp.enabled = true;
  EXPECT_EQ(*tcp_only, expected);

  // The default folder replaces only an absent "dir", never an empty one.
  auto empty_dir = read_app_config(P(R"({"output":{"dir":""}})"));
  ASSERT_TRUE(empty_dir);
  EXPECT_EQ(empty_dir->output.dir, "");
}

TEST_F(ConfigReadTest, DefaultOutputFolderFollowsTheEnvironment) {
  const char* profile = std::getenv("USERPROFILE");
  // Copied into a string because the pointer from getenv() may become invalid once the environment
  // is changed below.
  const std::optional<std::string> saved_profile = profile ? std::optional<std::string>(profile) : std::nullopt;
  EXPECT_EQ(default_output_dir().dir, "/home/listener/orvek-captures");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as set: USERPROFILE is not consulted, and the result is a relative path
  // without a leading slash, so the folder never lands in the root directory.
  EXPECT_EQ(default_output_dir().dir, "orvek-captures");
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "C:/Users/x", 1);
  // USERPROFILE is used only once HOME is missing altogether.
  EXPECT_EQ(default_output_dir().dir, "C:/Users/x/orvek-captures");
  ::unsetenv("USERPROFILE");
  // With neither variable set the folder falls under the current directory, written with "./",
  // unlike the result for an empty HOME.
  EXPECT_EQ(default_output_dir().dir, "./orvek-captures");
  // If the variable was not set at the start there is nothing to restore, since it has just been
  // removed.
  if (saved_profile) ::setenv("USERPROFILE", saved_profile->c_str(), 1);
}

// Uses the base members alone, so what is checked for the label, ppm, gain_auto, the preset and
// the monitored list is what the reader fills in for absent keys.
TEST_F(ConfigReadTest, ReceiverWithoutOptionalKeys) {
  auto c = read_app_config(P(with_radio(radio())));
  ASSERT_TRUE(c) << c.error().message;
  const RadioConfig& r = c->radios.at(0);
  EXPECT_EQ(r.id, "r1");
  EXPECT_EQ(r.label, "");
  EXPECT_EQ(r.ppm, 0.0);
  EXPECT_FALSE(r.gain_auto);
  EXPECT_FALSE(r.preset);
  EXPECT_TRUE(r.monitored.empty());
  EXPECT_EQ(r.center_hz, 280000000u);
  EXPECT_EQ(r.device, DeviceSelector{DeviceSelector::RtlSdr{"0001"}});
}

// Besides plain values this shows three allowances: a whole number is accepted where a float is
// wanted, an unknown key is skipped even when it holds an object, and a null preset means the same
// as none.
TEST_F(ConfigReadTest, ReceiverFieldValues) {
  auto c = read_app_config(
      P(with_radio(radio(R"("ppm":2,"preset":"a","preset":"b","monitored":["c1","c2"],"gain_auto":true,)"
                         R"("label":"東京","old_key":{"x":1})"))));
  ASSERT_TRUE(c) << c.error().message;
  const RadioConfig& r = c->radios.at(0);
  EXPECT_EQ(r.ppm, 2.0);
  EXPECT_EQ(r.preset, "b");  // a repeated key keeps the later value
  EXPECT_EQ(r.monitored, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(r.gain_auto);
  EXPECT_EQ(r.label, "東京");
  auto null_preset = read_app_config(P(with_radio(radio(R"("preset":null)"))));
  ASSERT_TRUE(null_preset);
  EXPECT_FALSE(null_preset->radios[0].preset);
}

// The text must be valid JSON, since the cases pass through P(); what is refused here is its
// content.
struct ErrorCase {
  std::string text;
  std::string error;
};

// Members are read in the byte order of their keys, so with a bad centre_hz and a bad sample_rate
// the first is reported. A wrong value is reported before a missing member: a receiver holding
// nothing but a bad ppm complains about the ppm, not about its id. Missing members are then named
// in the order of the record, id, device, center_hz.
TEST_F(ConfigReadTest, RefusedConfigurations) {
  // Notable rows: 1e8 is refused for a frequency because an exponent makes it a float, even though
  // the value is whole. A pair that is too short and one that is too long get different texts. The
  // receiver ["r1"] reports length 2, not 1, because the label at position 1 has a default and the
  // device at position 2 is the first element that cannot be filled in.
  const ErrorCase cases[] = {
      {"null", "invalid type: unit value, expected struct AppConfig"},
      {R"({"radios":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"radios":[1]})", "invalid type: integer `1`, expected struct RadioConfig"},
      {R"({"display":"x"})", R"(invalid type: string "x", expected struct DisplayConfig)"},
      {R"({"output":1})", "invalid type: integer `1`, expected struct OutputConfig"},
      {R"({"output":{"tcp":true}})", "invalid type: boolean `true`, expected struct TcpSinkConfig"},
      {R"({"output":{"dir":5}})", "invalid type: integer `5`, expected path string"},
      {R"({"output":{"day_boundary_hour":300}})", "invalid value: integer `300`, expected u8"},
      {R"({"output":{"day_boundary_hour":3.0}})", "invalid type: floating point `3.0`, expected u8"},
      {R"({"output":{"tcp":{"port":70000}}})", "invalid value: integer `70000`, expected u16"},
      {R"({"output":{"write_audio":"yes"}})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"display":{"show_frames":null}})", "invalid type: unit value, expected a boolean"},
      {R"({"display":{"waterfall_db":[-90]}})", "invalid length 1, expected a tuple of size 2"},
      {R"({"display":{"waterfall_db":[]}})", "invalid length 0, expected a tuple of size 2"},
      {R"({"display":{"waterfall_db":[-90,-30,0]}})", "invalid length 3, expected fewer elements in array"},
      {R"({"display":{"waterfall_db":"x"}})", R"(invalid type: string "x", expected a tuple of size 2)"},
      {R"({"display":{"waterfall_db":[-90,"x"]}})", R"(invalid type: string "x", expected f32)"},
      {R"({"display":{"frame_columns":"Split"}})", "unknown variant `Split`, expected `split` or `merged`"},
      {R"({"display":{"frame_columns":1}})", "invalid type: integer `1`, expected string or map"},
      // "display" sorts before "radios".
      {R"({"radios":"x","display":"y"})", R"(invalid type: string "y", expected struct DisplayConfig)"},
      {"[[],{},{},4]", "invalid length 4, expected fewer elements in array"},
      // Receivers.
      {with_radio(R"({"label":"x"})"), "missing field `id`"},
      {with_radio(R"({"id":"a","sample_rate":1})"), "missing field `device`"},
      {with_radio(R"({"id":"a","device":{"type":"rtl_sdr","serial":"s"},"gain":{"type":"none"}})"),
       "missing field `center_hz`"},
      {with_radio(radio(R"("center_hz":-1)")), "invalid value: integer `-1`, expected u64"},
      {with_radio(radio(R"("center_hz":1.0)")), "invalid type: floating point `1.0`, expected u64"},
      {with_radio(radio(R"("center_hz":1e8)")), "invalid type: floating point `100000000.0`, expected u64"},
      {with_radio(radio(R"("sample_rate":5000000000)")), "invalid value: integer `5000000000`, expected u32"},
      {with_radio(radio(R"("sample_rate":4294967296)")), "invalid value: integer `4294967296`, expected u32"},
      {with_radio(radio(R"("center_hz":"a","sample_rate":"b")")), R"(invalid type: string "a", expected u64)"},
      {with_radio(radio(R"("ppm":"x")", false)), R"(invalid type: string "x", expected f64)"},
      {with_radio(radio(R"("preset":5)")), "invalid type: integer `5`, expected a string"},
      {with_radio(radio(R"("monitored":"c1")")), R"(invalid type: string "c1", expected a sequence)"},
      {with_radio(radio(R"("monitored":["c1",2])")), "invalid type: integer `2`, expected a string"},
      {with_radio(radio(R"("gain_auto":0)")), "invalid type: integer `0`, expected a boolean"},
      {with_radio(R"(["r1"])"), "invalid length 2, expected struct RadioConfig with 10 elements"},
      // The first bad receiver in sequence order.
      {R"({"radios":[)" + radio(R"("ppm":true)") + "," + radio(R"("label":1)") + "]}",
       "invalid type: boolean `true`, expected f64"},
  };
  for (const auto& c : cases) {
    auto r = read_app_config(P(c.text));
    // Stops at a case that was read after all, because there is no error to ask for then.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

// An array gives the members by position: here the radios, then the display. Members past its end
// keep their defaults, so even an empty array reads as the default configuration.
TEST_F(ConfigReadTest, ArrayFormOfRecords) {
  auto c = read_app_config(P(R"([[],{"show_frames":false}])"));
  ASSERT_TRUE(c) << c.error().message;
  AppConfig expected;
  expected.display.show_frames = false;
  EXPECT_EQ(*c, expected);
  EXPECT_EQ(*read_app_config(P("[]")), AppConfig{});
  // A variant without data may be written as a map from its name to null as well as a plain
  // string.
  auto d = read_display_config(P(R"({"frame_columns":{"merged":null}})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->frame_columns, FrameColumns::merged);
}

// A number beyond the 32-bit range used to read as an infinity, be written as null and make the saved file
// unreadable at the next start. It is refused when read.
TEST_F(ConfigReadTest, NumbersBeyondTheFloatRangeAreRefused) {
  // 1e39 fits a double but not a float, whose largest value is about 3.4e38, so these numbers pass
  // the parser and are stopped only by the reader. The manual gain is a float as well and has the
  // same limit.
  const ErrorCase cases[] = {
      {R"({"display":{"waterfall_db":[1e39,-30]}})", "invalid value: floating point `1e+39`, expected f32"},
      {R"({"display":{"waterfall_db":[-90,-1e39]}})", "invalid value: floating point `-1e+39`, expected f32"},
      {with_radio(radio(R"("gain":{"type":"rtl_sdr","gain":{"mode":"manual_db","db":1e39},"bias_t":false,)"
                        R"("direct_sampling":false})")),
       "invalid value: floating point `1e+39`, expected f32"},
  };
  for (const auto& c : cases) {
    auto r = read_app_config(P(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Beyond the 64-bit range the text itself is refused.
  auto elements = read_app_config_text(with_radio(radio(R"("gain":{"type":"soapy","elements":{"LNA":1e400}})")));
  ASSERT_FALSE(elements);
  // rfind() with position 0 compares the beginning only; the column is left open because it
  // depends on the length of the text put together by radio().
  EXPECT_EQ(elements.error().message.rfind("number out of range at line 1 column ", 0), 0u) << elements.error().message;
  // A playback command is not configuration: its speed beyond the range reads as an infinity of the same sign,
  // and the player's speed check refuses it.
  for (const auto& [text, positive] : {std::pair{R"({"type":"speed","speed":1e39})", true},
                                       std::pair{R"({"type":"speed","speed":-1e300})", false}}) {
    auto speed = read_cu8_command(P(text));
    ASSERT_TRUE(speed) << speed.error().message;
    // std::get throws if another command was read, so a wrong variant fails the test too.
    const float f = std::get<Cu8Command::Speed>(speed->kind).speed;
    EXPECT_TRUE(std::isinf(f) && (f > 0) == positive) << text;
  }
  // The largest finite values still read.
  EXPECT_TRUE(read_app_config(P(R"({"display":{"waterfall_db":[-3.4028234e38,3.4028234e38]}})")));
}

// The column counts from 1 and points at the character that was not expected: the bracket is the
// twelfth character, and the closing brace after it the thirteenth.
TEST_F(ConfigReadTest, TextThatIsNotJsonReportsTheParser) {
  auto r = read_app_config_text("{\"radios\": [}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "expected value at line 1 column 13");
}

// Exactly one of the two expectations applies to a row, and error stays empty where a device is
// given.
struct DeviceCase {
  std::string text;
  std::optional<DeviceSelector> device;  // nullopt: refused with `error`
  std::string error;
};

// A selector is read by its "type" first, wherever that stands in the object, and only then by the
// members of that variant. So "Rtl_tcp" with port -1 is refused for the name, and a missing type
// wins over anything else that is present.
TEST(DeviceSelectorRead, Cases) {
  using D = DeviceSelector;
  const std::string seven = "one of `rtl_sdr`, `hack_rf`, `airspy`, `cu8`, `soapy`, `rtl_tcp`, `spy_server`";
  // The first rows fix the defaults: port 1234 with control on and no launched driver for rtl_tcp,
  // port 5555 for spy_server, and no serial or arguments for soapy. In the array form the tag is
  // not counted, which is why ["rtl_sdr"] reports length 0 and ["spy_server","h",1,2] length 3. A
  // null serial is refused, not taken as absent.
  const DeviceCase cases[] = {
      {R"({"type":"rtl_tcp","host":"h"})", D{D::RtlTcp{"h", 1234, true, false}}, ""},
      {R"({"host":"h","launch_driver":true,"type":"rtl_tcp","port":7000,"control":false})",
       D{D::RtlTcp{"h", 7000, false, true}}, ""},
      {R"({"type":"spy_server","host":"h"})", D{D::SpyServer{"h", 5555}}, ""},
      {R"({"type":"soapy","driver":"lime"})", D{D::Soapy{"lime", "", {}}}, ""},
      {R"({"type":"soapy","driver":"lime","args":{"b":"2","a":"1"}})", D{D::Soapy{"lime", "", {{"a", "1"}, {"b", "2"}}}},
       ""},
      {R"({"type":"cu8","path":"/rec/a.cu8"})", D{D::Cu8{"/rec/a.cu8"}}, ""},
      {R"({"type":"hack_rf","serial":"x","old":1})", D{D::HackRf{"x"}}, ""},
      {R"({"serial":"y","type":"airspy"})", D{D::Airspy{"y"}}, ""},
      {R"(["rtl_tcp","h",7000])", D{D::RtlTcp{"h", 7000, true, false}}, ""},
      {R"({"type":"spy_server"})", std::nullopt, "missing field `host`"},
      {R"({"host":"h"})", std::nullopt, "missing field `type`"},
      {R"({"type":5})", std::nullopt, "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"RTL_SDR"})", std::nullopt, "unknown variant `RTL_SDR`, expected " + seven},
      {R"({"type":"soapy"})", std::nullopt, "missing field `driver`"},
      {R"({"type":"soapy","driver":"d","serial":null})", std::nullopt, "invalid type: unit value, expected a string"},
      {R"({"type":"soapy","driver":"d","args":{"a":1}})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"type":"soapy","driver":"d","args":[]})", std::nullopt, "invalid type: sequence, expected a map"},
      {R"({"type":"rtl_sdr"})", std::nullopt, "missing field `serial`"},
      {R"({"type":"cu8","path":5})", std::nullopt, "invalid type: integer `5`, expected path string"},
      {R"({"type":"rtl_tcp","host":"h","port":65536})", std::nullopt, "invalid value: integer `65536`, expected u16"},
      {R"({"type":"rtl_tcp","host":"h","port":1234.0})", std::nullopt,
       "invalid type: floating point `1234.0`, expected u16"},
      {R"({"type":"Rtl_tcp","port":-1})", std::nullopt, "unknown variant `Rtl_tcp`, expected " + seven},
      {R"({"type":"rtl_tcp","host":1,"port":-1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"(["spy_server","h",1,2])", std::nullopt, "invalid length 3, expected 2 elements in sequence"},
      {R"(["rtl_sdr"])", std::nullopt, "invalid length 0, expected struct variant DeviceSelector::RtlSdr with 1 element"},
      {R"("rtl_sdr")", std::nullopt, R"(invalid type: string "rtl_sdr", expected internally tagged enum DeviceSelector)"},
  };
  for (const auto& c : cases) {
    auto r = read_device_selector(P(c.text));
    if (c.device) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.device) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

// The web console's road names a null "null" where the configuration file says "unit value".
TEST(DeviceSelectorRead, NullIsNamedByTheRoad) {
  // The context changes only the word used for a null in the error text; the value is refused
  // either way.
  const orvek::json::ReadContext web{orvek::json::NullName::null};
  auto r = read_device_selector(P(R"({"type":"rtl_sdr","serial":null})"), web);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: null, expected a string");
}

// Works like DeviceCase: a row without a gain must be refused with exactly the given error.
struct GainCase {
  std::string text;
  std::optional<GainConfig> gain;
  std::string error;
};

// Variants differ in how strict they are. Soapy fills in each member that is absent, rtl_sdr and
// airspy insist on theirs, and none ignores whatever else the object holds. The mode of an rtl_sdr
// gain may be a position, 1 being manual_db, and auto does not look at "db", so even a string
// there does no harm.
TEST(GainConfigRead, Cases) {
  using G = GainConfig;
  const std::string six = "one of `rtl_sdr`, `hack_rf`, `airspy`, `soapy`, `spy_server`, `none`";
  // For airspy, "bias_t" is settled before the gain steps: with it absent, an lna of 300 goes
  // unnoticed and the missing member is reported, and once it is present the 300 is refused.
  // Airspy also has no array form, although rtl_sdr does. Integer members do not accept 16.0, and
  // 4294967295 is the last value that fits a spy_server gain while 4294967296 is one too many.
  const GainCase cases[] = {
      {R"({"type":"soapy"})", G{G::Soapy{false, {}, false}}, ""},
      {R"({"type":"soapy","agc":true,"elements":{"TIA":1,"LNA":10.5},"bias_t":true})",
       G{G::Soapy{true, {{"LNA", 10.5}, {"TIA", 1.0}}, true}}, ""},
      {R"({"type":"none","gain":"anything","bias_t":7})", G{G::None{}}, ""},
      {R"({"type":"rtl_sdr","gain":{"mode":"manual_db","db":40.2},"bias_t":true,"direct_sampling":false})",
       G{G::RtlSdr{RtlGain{RtlGain::ManualDb{40.2f}}, true, false}}, ""},
      {R"({"type":"rtl_sdr","gain":{"mode":1,"db":20},"bias_t":false,"direct_sampling":true})",
       G{G::RtlSdr{RtlGain{RtlGain::ManualDb{20.0f}}, false, true}}, ""},
      {R"({"type":"rtl_sdr","gain":{"mode":"auto","db":"x"},"bias_t":false,"direct_sampling":false})",
       G{G::RtlSdr{RtlGain{RtlGain::Auto{}}, false, false}}, ""},
      {R"({"lna":1,"mixer":2,"vga":3,"lna_agc":true,"mixer_agc":false,"bias_t":true,"type":"airspy"})",
       G{G::Airspy{AirspyGain{1, 2, 3, true, false}, true}}, ""},
      {R"({"type":"hack_rf","amp":true,"lna_db":16,"vga_db":20,"bias_t":false})", G{G::HackRf{true, 16, 20, false}},
       ""},
      {R"({"type":"spy_server","gain":4294967295})", G{G::SpyServer{4294967295u}}, ""},
      {R"(["rtl_sdr",{"mode":"auto"},true,false])", G{G::RtlSdr{RtlGain{RtlGain::Auto{}}, true, false}}, ""},
      {R"({"type":"rtl_sdr","gain":{"mode":"auto"}})", std::nullopt, "missing field `bias_t`"},
      {R"({"type":"airspy","lna":1,"mixer":2,"vga":3})", std::nullopt, "missing field `bias_t`"},
      {R"({"type":"airspy","lna":1,"mixer":2,"vga":3,"bias_t":false})", std::nullopt, "missing field `lna_agc`"},
      {R"({"type":"airspy","lna":300})", std::nullopt, "missing field `bias_t`"},
      {R"({"type":"airspy","lna":300,"bias_t":false})", std::nullopt, "invalid value: integer `300`, expected u8"},
      {R"({"type":"airspy","bias_t":1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {R"(["airspy",1,2,3,true,true,false])", std::nullopt,
       "invalid type: sequence, expected struct variant GainConfig::Airspy"},
      {R"({"type":"RTL_SDR"})", std::nullopt, "unknown variant `RTL_SDR`, expected " + six},
      {R"({"type":0})", std::nullopt, "invalid type: integer `0`, expected variant identifier"},
      {R"({"gain":{"mode":"x"},"bias_t":"y"})", std::nullopt, "missing field `type`"},
      {R"({})", std::nullopt, "missing field `type`"},
      {R"({"type":"hack_rf","amp":true,"lna_db":256,"vga_db":0,"bias_t":false})", std::nullopt,
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"hack_rf","amp":true,"lna_db":-1,"vga_db":0,"bias_t":false})", std::nullopt,
       "invalid value: integer `-1`, expected u8"},
      {R"({"type":"hack_rf","amp":true,"lna_db":16.0,"vga_db":0,"bias_t":false})", std::nullopt,
       "invalid type: floating point `16.0`, expected u8"},
      {R"({"type":"spy_server","gain":4294967296})", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"rtl_sdr","gain":{"mode":2},"bias_t":false,"direct_sampling":false})", std::nullopt,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"rtl_sdr","gain":{"mode":"Auto"},"bias_t":false,"direct_sampling":false})", std::nullopt,
       "unknown variant `Auto`, expected `auto` or `manual_db`"},
      {R"({"type":"rtl_sdr","gain":{"mode":"manual_db"},"bias_t":false,"direct_sampling":false})", std::nullopt,
       "missing field `db`"},
      {R"({"type":"rtl_sdr","gain":"auto","bias_t":false,"direct_sampling":false})", std::nullopt,
       R"(invalid type: string "auto", expected internally tagged enum RtlGain)"},
      // "bias_t" sorts before "gain".
      {R"({"type":"rtl_sdr","gain":{"mode":9},"bias_t":"x"})", std::nullopt,
       R"(invalid type: string "x", expected a boolean)"},
      {R"({"type":"soapy","elements":{"LNA":"x"}})", std::nullopt, R"(invalid type: string "x", expected f64)"},
      {R"({"type":"soapy","elements":[1]})", std::nullopt, "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto r = read_gain_config(P(c.text));
    // Decides which half of the row counts; the other half is not looked at.
    if (c.gain) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.gain) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

// Commands follow the same tagged form as devices and gains. Members that belong to another
// command are skipped unread, so pause accepts a "samples" that seek would refuse. Seeking to 0 is
// valid, while a negative position is refused because the count is unsigned.
TEST(Cu8CommandRead, Cases) {
  using C = Cu8Command;
  EXPECT_EQ(*read_cu8_command(P(R"({"type":"seek","samples":0})")), C{C::Seek{0}});
  EXPECT_EQ(*read_cu8_command(P(R"({"type":"speed","speed":0.5})")), C{C::Speed{0.5f}});
  EXPECT_EQ(*read_cu8_command(P(R"({"type":"pause","samples":"x"})")), C{C::Pause{}});
  EXPECT_EQ(*read_cu8_command(P(R"({"type":"resume"})")), C{C::Resume{}});
  EXPECT_EQ(read_cu8_command(P(R"({"type":"seek"})")).error().message, "missing field `samples`");
  EXPECT_EQ(read_cu8_command(P(R"({"type":"speed"})")).error().message, "missing field `speed`");
  EXPECT_EQ(read_cu8_command(P(R"({"samples":1})")).error().message, "missing field `type`");
  EXPECT_EQ(read_cu8_command(P(R"({"type":"stop"})")).error().message,
            "unknown variant `stop`, expected one of `pause`, `resume`, `seek`, `speed`");
  EXPECT_EQ(read_cu8_command(P(R"({"type":"seek","samples":-5})")).error().message,
            "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(read_cu8_command(P("1")).error().message,
            "invalid type: integer `1`, expected internally tagged enum Cu8Command");
}

// The id is spelled out so that a change to it shows up here instead of passing silently.
TEST(DefaultTables, IsTheShippedTableSetId) { EXPECT_EQ(default_tables(), "orv-std"); }

}  // namespace
