// Checking a whole configuration against the loaded presets: every coded error, its message, and the order of
// the list.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/write.h"
#include "config/config_check.h"

namespace {

using namespace orvek;
using namespace orvek::config;
using E = ConfigError;
using Errors = std::vector<ConfigError>;

// Without a name the channel is called after its id, so ch("c1", f) gets "name c1", the text the
// conflict expectations further down spell out. The remaining members are fixed, so two channels
// made here differ in id, name and frequency alone unless a test edits one afterwards.
Channel ch(std::string id, std::uint64_t freq, std::string name = "") {
  // Has to run before the return statement, which moves id away; its text could not be relied on
  // after that.
  if (name.empty()) name = "name " + id;
  return {std::move(id), std::move(name), freq, Direction::Down, ChannelKind::Data, std::nullopt, "g"};
}

// Id and label are kept apart on purpose: radios refer to a preset by its id ("p"), while a
// conflict error shows its label ("P").
Preset preset(std::string id, std::string label, std::vector<Channel> channels) {
  return {std::move(id), PresetOrigin::Standard, std::move(label), 335'000'000, "orv-std", std::move(channels)};
}

const std::uint64_t kCenter = 335'000'000;

// The result passes each check when used with kPresets, so a test that changes one member sees
// only the errors of that member. Passing std::nullopt for p gives a radio with no preset chosen,
// which is itself an error.
RadioConfig radio(std::string id, std::optional<std::string> p = "p", std::vector<std::string> monitored = {}) {
  RadioConfig r;
  r.id = std::move(id);
  r.device.kind = DeviceSelector::RtlSdr{};
  r.center_hz = kCenter;
  r.sample_rate = 1'024'000;
  r.preset = std::move(p);
  r.monitored = std::move(monitored);
  return r;
}

// Output settings stay at their defaults, which raise no error, so whatever a test sees comes from
// the radios or from what it sets itself.
AppConfig config(std::vector<RadioConfig> radios = {}) {
  AppConfig c;
  c.radios = std::move(radios);
  return c;
}

// Both channels lie inside the receive window of radio(): 100,000 and 200,000 Hz from the centre,
// where 10,000 to 437,000 is allowed at 1.024 MS/s. Monitoring c1 therefore fails only after a
// case has changed the sample rate.
const std::vector<Preset> kPresets = {preset("p", "P", {ch("c1", kCenter + 100'000), ch("c2", kCenter - 200'000)})};

// Turns a pass into an empty list, so that accepted and refused configurations are compared in the
// same way and a failure prints the whole list.
Errors check(const AppConfig& c, const std::vector<Preset>& presets = kPresets) {
  auto r = validate_config(c, presets);
  return r ? Errors{} : r.error();
}

TEST(ValidateConfig, EmptyConfigurationPasses) { EXPECT_TRUE(validate_config(config(), {})); }

// 23 is the last hour accepted and 24 the first refused. The radio added with the second value
// shows that checking goes on after the first error, and that output errors stand before those of
// the radios.
TEST(ValidateConfig, DayBoundaryHour) {
  AppConfig c = config();
  c.output.day_boundary_hour = 23;
  EXPECT_EQ(check(c), Errors{});
  c.output.day_boundary_hour = 24;
  c.radios.push_back(radio("r", std::nullopt));
  EXPECT_EQ(check(c), (Errors{{E::BadBoundaryHour{24}}, {E::UnknownPreset{"r"}}}));
}

// The address is judged only while the sink is enabled, so the last row passes with an empty host
// and port 0. An empty host together with port 0 still gives one error, not two. The row with
// U+3000, the ideographic space, fails if only ASCII blanks are looked for.
TEST(ValidateConfig, TcpSinkAddress) {
  struct Case {
    bool enabled;
    std::string host;
    std::uint16_t port;
    bool bad;
  };
  const Case cases[] = {
      {true, "127.0.0.1", 1, false},      {true, "127.0.0.1", 0, true}, {true, "", 35263, true},
      {true, "a b", 35263, true},         {true, "a\u3000b", 35263, true}, {true, "", 0, true},
      {false, "", 0, false},
  };
  for (const auto& k : cases) {
    AppConfig c = config();
    c.output.tcp.enabled = k.enabled;
    c.output.tcp.host = k.host;
    c.output.tcp.port = k.port;
    EXPECT_EQ(check(c), k.bad ? Errors{{E::BadTcpSinkAddress{}}} : Errors{}) << k.host << ":" << k.port;
  }
}

TEST(ValidateConfig, RadioChecks) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(RadioConfig&);
    Errors expected;
  };
  // The first row changes nothing and so proves that the starting radio is valid; without it an
  // unexpected error could be blamed on a change. The NaN row can match only if ConfigError's
  // comparison takes two NaNs as equal, which == on doubles does not. A limit of 1000 is accepted
  // with either sign, and 1000.5 is already too much.
  const Case cases[] = {
      {"every allowed rate", [](RadioConfig&) {}, {}},
      {"rate for a recording", [](RadioConfig& r) { r.sample_rate = 2'400'000; r.device.kind = DeviceSelector::Cu8{"/x.cu8"}; },
       {{E::BadSampleRate{"r", 2'400'000}}}},
      {"ppm 1000", [](RadioConfig& r) { r.ppm = 1000; }, {}},
      {"ppm -1000", [](RadioConfig& r) { r.ppm = -1000; }, {}},
      {"ppm 1000.5", [](RadioConfig& r) { r.ppm = 1000.5; }, {{E::BadPpm{"r", 1000.5}}}},
      {"ppm NaN", [](RadioConfig& r) { r.ppm = std::numeric_limits<double>::quiet_NaN(); },
       {{E::BadPpm{"r", std::numeric_limits<double>::quiet_NaN()}}}},
      {"rtl_tcp launched driver needs no host",
       [](RadioConfig& r) { r.device.kind = DeviceSelector::RtlTcp{"", 1234, true, true}; }, {}},
      {"rtl_tcp launched driver still needs a port",
       [](RadioConfig& r) { r.device.kind = DeviceSelector::RtlTcp{"h", 0, true, true}; },
       {{E::BadRtlTcpAddress{"r"}}}},
      {"rtl_tcp without host", [](RadioConfig& r) { r.device.kind = DeviceSelector::RtlTcp{"", 1234, true, false}; },
       {{E::BadRtlTcpAddress{"r"}}}},
      {"spy_server host with space", [](RadioConfig& r) { r.device.kind = DeviceSelector::SpyServer{"a b", 5555}; },
       {{E::BadSpyServerAddress{"r"}}}},
      {"spy_server port 0", [](RadioConfig& r) { r.device.kind = DeviceSelector::SpyServer{"h", 0}; },
       {{E::BadSpyServerAddress{"r"}}}},
      {"no preset skips channels", [](RadioConfig& r) { r.preset.reset(); r.monitored = {"c1", "zz"}; },
       {{E::UnknownPreset{"r"}}}},
      {"unknown preset", [](RadioConfig& r) { r.preset = "q"; }, {{E::UnknownPreset{"r"}}}},
      {"unknown channel, repeated", [](RadioConfig& r) { r.monitored = {"zz", "c1", "zz"}; },
       {{E::UnknownChannel{"r", "zz"}}, {E::UnknownChannel{"r", "zz"}}}},
      {"rate 0 puts every channel outside", [](RadioConfig& r) { r.sample_rate = 0; r.monitored = {"c1"}; },
       {{E::BadSampleRate{"r", 0}}, {E::OutsideWindow{"r", "c1"}}}},
      {"order within a radio",
       [](RadioConfig& r) {
         // One fault for each check, so the expected list fixes their order: rate, ppm, device
         // address, then the monitored channels as listed. The rate of 5 has two effects, being
         // refused itself and leaving no window for c1.
         r.sample_rate = 5;
         r.ppm = INFINITY;
         // Port 1 is valid, so the empty host alone causes the address error.
         r.device.kind = DeviceSelector::SpyServer{"", 1};
         r.monitored = {"c1", "zz"};
       },
       {{E::BadSampleRate{"r", 5}}, {E::BadPpm{"r", INFINITY}}, {E::BadSpyServerAddress{"r"}},
        {E::OutsideWindow{"r", "c1"}}, {E::UnknownChannel{"r", "zz"}}}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that no change carries over into the next row.
    RadioConfig r = radio("r");
    c.change(r);
    EXPECT_EQ(check(config({r})), c.expected) << c.what;
  }
  // Nothing is monitored here, so a rate cannot fail because of its window, only for being refused
  // itself.
  for (std::uint32_t rate : kAllowedSampleRates) {
    RadioConfig r = radio("r");
    r.sample_rate = rate;
    EXPECT_EQ(check(config({r})), Errors{}) << rate;
  }
}

TEST(ValidateConfig, ReceiveWindowEdges) {
  // At 1.024 MS/s a channel must lie 10,000 to 437,000 Hz from the radio's centre.
  const std::vector<Preset> presets = {preset(
      "p", "P",
      {ch("at0", kCenter), ch("m9999", kCenter - 9'999), ch("p10000", kCenter + 10'000),
       ch("p437000", kCenter + 437'000), ch("m437000", kCenter - 437'000), ch("p437001", kCenter + 437'001)})};
  // Both limits are inclusive: 10,000 and 437,000 pass while 9,999 and 437,001 fail. The channels
  // below the centre show that the distance counts without its sign, since m437000 is accepted and
  // m9999 refused. Errors follow the order of this list.
  RadioConfig r = radio("r", "p", {"at0", "m9999", "p10000", "p437000", "m437000", "p437001"});
  EXPECT_EQ(check(config({r}), presets),
            (Errors{{E::OutsideWindow{"r", "at0"}}, {E::OutsideWindow{"r", "m9999"}}, {E::OutsideWindow{"r", "p437001"}}}));
}

// The first holder of an id is not reported, but each later one is: three radios called "a" give
// two errors, and the single "b" gives none.
TEST(ValidateConfig, DuplicateRadioIds) {
  EXPECT_EQ(check(config({radio("a"), radio("a"), radio("b"), radio("a")})),
            (Errors{{E::DuplicateRadioId{"a"}}, {E::DuplicateRadioId{"a"}}}));
}

// The monitored channels add no UnknownChannel errors, because without a preset there is nothing
// to look them up in.
TEST(ValidateConfig, EmptyPresetListMakesEveryRadioUnknown) {
  EXPECT_EQ(check(config({radio("a", "p", {"c1"}), radio("b", "p", {"c2"})}), {}),
            (Errors{{E::UnknownPreset{"a"}}, {E::UnknownPreset{"b"}}}));
}

// Two presets conflict when they share a channel id but disagree on frequency or kind, or when
// different ids carry names that end up as the same file name, as "下り 1" and "下り_1" do. A
// differing name under one id is no conflict. The error takes name and frequency from the preset
// used first, and the search ends at the first clash of a pair, so c2 is not reported in the
// second row.
TEST(ValidateConfig, ChannelConflictsBetweenPresetsInUse) {
  struct Case {
    const char* what;
    std::vector<Preset> presets;
    Errors expected;
  };
  // Id, name and frequency equal those of the channel it is compared with, which leaves the kind
  // as the only possible cause of the conflict.
  Channel other_kind = ch("c1", 335'012'500, "P の名前");
  other_kind.kind = ChannelKind::Voice;
  const Case cases[] = {
      {"same content, other names",
       {preset("p", "P", {ch("c1", 335'012'500, "P の名前")}), preset("q", "Q", {ch("c1", 335'012'500, "Q の名前")})},
       {}},
      {"same id, other frequency; one error per pair",
       {preset("p", "P", {ch("c1", 335'012'500, "P の名前"), ch("c2", 2)}),
        preset("q", "Q", {ch("c1", 335'012'600, "Q の名前"), ch("c2", 3)})},
       {{E::ChannelConflict{"c1", "P の名前", 335'012'500, "P", "Q"}}}},
      {"same id, other kind", {preset("p", "P", {ch("c1", 335'012'500, "P の名前")}), preset("q", "Q", {other_kind})},
       {{E::ChannelConflict{"c1", "P の名前", 335'012'500, "P", "Q"}}}},
      {"other ids, names with one file-name form",
       {preset("p", "P", {ch("a", 1, "下り 1")}), preset("q", "Q", {ch("b", 2, "下り_1")})},
       {{E::ChannelConflict{"a", "下り 1", 1, "P", "Q"}}}},
  };
  for (const auto& c : cases) {
    // Radios use p, p again (entering the used list once), then q.
    EXPECT_EQ(check(config({radio("r1", "p"), radio("r2", "p"), radio("r3", "q")}), c.presets), c.expected) << c.what;
  }
  // Three presets in use: each pair is compared once, in order of first use.
  const std::vector<Preset> three = {preset("p", "P", {ch("c1", 1)}), preset("q", "Q", {ch("c1", 2)}),
                                     preset("s", "S", {ch("c1", 3)})};
  // The radios use s, p and q in that order although the presets are listed as p, q, s. The pairs
  // are therefore S-P, S-Q and P-Q, and each error shows the frequency of the first of its pair:
  // 3, 3 and 1.
  EXPECT_EQ(check(config({radio("r1", "s"), radio("r2", "p"), radio("r3", "q")}), three),
            (Errors{{E::ChannelConflict{"c1", "name c1", 3, "S", "P"}}, {E::ChannelConflict{"c1", "name c1", 3, "S", "Q"}},
                    {E::ChannelConflict{"c1", "name c1", 1, "P", "Q"}}}));
}

// The list runs from the output settings through the radios, one after the other, to the conflicts
// between presets. The conflict is still found although both radios that use "p" have errors.
// Channel c1 at 1 Hz lies far outside the window, but no radio monitors it, so that is not
// reported.
TEST(ValidateConfig, WholeListOrder) {
  AppConfig c = config({radio("a", "p", {"zz"}), radio("a", "p"), radio("b", "q")});
  c.output.day_boundary_hour = 99;
  c.output.tcp.enabled = true;
  // The host keeps its default, so the port alone makes the address bad.
  c.output.tcp.port = 0;
  // This radio also repeats the id "a", which shows that a duplicate id is reported ahead of the
  // other errors of the same radio.
  c.radios[1].sample_rate = 1;
  const std::vector<Preset> presets = {preset("p", "P", {ch("c1", 1)}), preset("q", "Q", {ch("c1", 2)})};
  EXPECT_EQ(check(c, presets),
            (Errors{{E::BadBoundaryHour{99}}, {E::BadTcpSinkAddress{}}, {E::UnknownChannel{"a", "zz"}},
                    {E::DuplicateRadioId{"a"}}, {E::BadSampleRate{"a", 1}},
                    {E::ChannelConflict{"c1", "name c1", 1, "P", "Q"}}}));
}

TEST(ConfigErrorMessages, EveryCodeAndText) {
  struct Case {
    ConfigError e;
    std::string_view code, message;
  };
  const Case cases[] = {
      {{E::UnknownPreset{"r1"}}, "unknown_preset", "無線機 r1: プリセットが選ばれていないか、見つからない"},
      {{E::ChannelConflict{"c1", "下り", 335'012'500, "P", "Q"}}, "channel_conflict",
       "プリセット「P」と「Q」で、波「下り」（335.012500 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"},
      {{E::ChannelConflict{"c", "n", 5, "P", "Q"}}, "channel_conflict",
       "プリセット「P」と「Q」で、波「n」（0.000005 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"},
      {{E::UnknownChannel{"r1", "c9"}}, "unknown_channel", "無線機 r1: チャンネル c9 はプリセットに無い"},
      {{E::OutsideWindow{"r1", "c9"}}, "outside_window", "無線機 r1: チャンネル c9 は受信窓の外（または DC・窓端に近すぎる）"},
      {{E::BadSampleRate{"r1", 2'400'000}}, "bad_sample_rate",
       "無線機 r1: サンプルレート 2400000 は使えない（256k / 1.024M / 1.536M / 2.048M）"},
      {{E::BadPpm{"r1", 1000.5}}, "bad_ppm", "無線機 r1: ppm 1000.5 は範囲外（|ppm| ≤ 1000)"},
      {{E::BadPpm{"r1", 1e21}}, "bad_ppm", "無線機 r1: ppm 1000000000000000000000 は範囲外（|ppm| ≤ 1000)"},
      {{E::BadPpm{"r1", -0.1 - 1000}}, "bad_ppm", "無線機 r1: ppm -1000.1 は範囲外（|ppm| ≤ 1000)"},
      {{E::BadPpm{"r1", std::numeric_limits<double>::quiet_NaN()}}, "bad_ppm", "無線機 r1: ppm NaN は範囲外（|ppm| ≤ 1000)"},
      {{E::BadPpm{"r1", -INFINITY}}, "bad_ppm", "無線機 r1: ppm -inf は範囲外（|ppm| ≤ 1000)"},
      {{E::BadRtlTcpAddress{"r1"}}, "bad_rtl_tcp_address",
       "無線機 r1: rtl_tcp の接続先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）"},
      {{E::BadSpyServerAddress{"r1"}}, "bad_spy_server_address",
       "無線機 r1: SpyServer の接続先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）"},
      {{E::BadTcpSinkAddress{}}, "bad_tcp_sink_address",
       "TCP の送り先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）"},
      {{E::BadBoundaryHour{24}}, "bad_boundary_hour", "日付境界の時刻 24 は 0〜23 で指定する"},
      {{E::DuplicateRadioId{"r1"}}, "duplicate_radio_id", "無線機 ID r1 が重複している"},
      {{E::Save{"disk full"}}, "save", "設定の保存に失敗: disk full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code(c.e), c.code);
    EXPECT_EQ(message(c.e), c.message);
  }
}

// JSON has no NaN, so a NaN ppm is written as null while the message beside it still says NaN. The
// list covers errors with several members, with one and with none.
TEST(ConfigErrorJson, FieldsUnderTheirNamesInOrder) {
  const Errors errors = {{E::ChannelConflict{"c1", "下り", 335'012'500, "P", "Q"}},
                         {E::BadPpm{"r", std::numeric_limits<double>::quiet_NaN()}},
                         {E::BadPpm{"r", -1000.5}},
                         {E::BadSampleRate{"r", 7}},
                         {E::BadBoundaryHour{30}},
                         {E::BadTcpSinkAddress{}},
                         {E::Save{"x"}}};
  std::string out;
  json::Writer w(out);
  write_json(w, errors);
  // Each object: the detail's keys in ascending byte order, then "message".
  EXPECT_EQ(out,
            R"j([{"channel":"c1","code":"channel_conflict","freq_hz":335012500,"name":"下り","preset_a":"P",)j"
            R"j("preset_b":"Q","message":"プリセット「P」と「Q」で、波「下り」（335.012500 MHz）の内容が食い違っている)j"
            R"j(（記録が混ざるので同時には使えない）"},)j"
            R"j({"code":"bad_ppm","ppm":null,"radio":"r","message":"無線機 r: ppm NaN は範囲外（|ppm| ≤ 1000)"},)j"
            R"j({"code":"bad_ppm","ppm":-1000.5,"radio":"r","message":"無線機 r: ppm -1000.5 は範囲外（|ppm| ≤ 1000)"},)j"
            R"j({"code":"bad_sample_rate","radio":"r","sample_rate":7,"message":"無線機 r: サンプルレート 7 は使えない)j"
            R"j(（256k / 1.024M / 1.536M / 2.048M）"},)j"
            R"j({"code":"bad_boundary_hour","hour":30,"message":"日付境界の時刻 30 は 0〜23 で指定する"},)j"
            R"j({"code":"bad_tcp_sink_address","message":"TCP の送り先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）"},)j"
            R"j({"code":"save","message":"設定の保存に失敗: x"}])j");
  // The entries hold the same members; the "save" kind's text only in its message.
  const std::vector<ConfigErrorEntry> entries = config_errors_to_json(errors);
  // Must stop the test on a mismatch, because the lines below index up to entry 6.
  ASSERT_EQ(entries.size(), errors.size());
  EXPECT_TRUE(entries[1].detail.find("ppm")->is_null());
  EXPECT_EQ(entries[0].detail.find("freq_hz")->as_u64(), 335'012'500u);
  EXPECT_EQ(entries[6].detail, json::Value(json::Object{{"code", "save"}}));
  EXPECT_EQ(entries[6].message, "設定の保存に失敗: x");
}

}  // namespace
