// The save and preset operations over a real folder: the exact entries the front end receives, what reaches the
// disk and which events are sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_core/ops.h"
#include "app_core/state.h"
#include "app_core/tests/temp_folder.h"
#include "base/json/write.h"

namespace orvek::app {
namespace {

namespace fs = std::filesystem;
using config::AppConfig;
using config::Channel;
using config::ConfigErrorEntry;
using config::Preset;
using config::PresetList;
using config::RadioConfig;
using testing::slurp;
using testing::TempFolder;

// The plan built here differs from another one in id, label and the frequency of c1 alone; c2
// stays at 154.2 MHz. Two plans can therefore be made to agree on everything but one channel.
Preset preset(std::string id, std::string label, std::uint64_t c1_hz) {
  Preset p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.center_hz = 154'000'000;
  p.channels = {Channel{"c1", "下り1", c1_hz, {}, {}, {}, ""}, Channel{"c2", "下り2", 154'200'000, {}, {}, {}, ""}};
  return p;
}

// Both plans carry a channel c1 named "下り1", at 154.0125 MHz in p and at 154.025 MHz in q. The
// channel_conflict case needs exactly this disagreement, so keep the two frequencies apart.
const PresetList kPresets{{preset("p", "プランP", 154'012'500), preset("q", "プランQ", 154'025'000)}, {}};

// With preset p the result passes the validation as it stands: the sample rate is one of the
// accepted four, c1 exists in the preset and lies 12.5 kHz above the centre. A case then breaks
// one thing at a time.
RadioConfig radio(std::string id, std::string preset_id) {
  RadioConfig r;
  r.id = std::move(id);
  r.device.kind = config::DeviceSelector::RtlSdr{""};
  r.center_hz = 154'000'000;
  r.sample_rate = 2'048'000;
  r.gain.kind = config::GainConfig::None{};
  r.preset = std::move(preset_id);
  r.monitored = {"c1"};
  return r;
}

// The change runs last, so it can overwrite any default set here, and null leaves the valid
// configuration alone. A plain function pointer takes lambdas without captures only.
AppConfig one_radio(void (*change)(AppConfig&) = nullptr) {
  AppConfig c;
  c.output.dir = "/captures";
  c.radios = {radio("r", "p")};
  if (change) change(c);
  return c;
}

// Entries are compared as JSON text, so key order and number format are part of what the tests
// fix: 1000.5 keeps its fraction and 2400000 has none.
std::string text_of(const std::vector<ConfigErrorEntry>& entries) {
  std::string out;
  json::Writer w(out);
  config::write_json(w, entries);
  return out;
}

// An application state whose events a receiver, subscribed first, collects.
struct Saver {
  // The "data" folder is not made here. A save has to create it, which lets the refused cases
  // prove that nothing was written by checking that the folder is absent.
  explicit Saver(const TempFolder& dir, PresetSlot presets = kPresets)
      : state(dir / "data" / "config.json", std::move(presets)), receiver(state.subscribe_events()) {}

  // The events sent so far and not yet taken.
  std::vector<AppEvent> events() {
    std::vector<AppEvent> out;
    // Taking an event removes it, so a second call returns just what was sent in between. The loop
    // stops at the first empty answer and does not wait.
    for (auto e = receiver.try_recv(); e; e = receiver.try_recv()) out.push_back(**e);
    return out;
  }

  // The state must stay declared before the receiver: members are initialised in declaration
  // order, and the receiver is obtained from the state.
  AppState state;
  Broadcast<AppEvent>::Receiver receiver;
};

TEST(SaveConfig, EntriesOfTheValidationAreExact) {
  struct Case {
    std::string name;
    AppConfig config;
    std::string entries;  // "" when the save passes
  };
  // Limits are tried from both sides: ppm 1000 and hour 23 pass, 1000.5 and 24 do not. For the
  // centre case the receiver moves to 154'012'500, which puts c1 at offset 0.
  const std::vector<Case> cases = {
      {"ppm at the limit passes", one_radio([](AppConfig& c) { c.radios[0].ppm = 1000; }), ""},
      {"ppm above it", one_radio([](AppConfig& c) { c.radios[0].ppm = 1000.5; }),
       R"j([{"code":"bad_ppm","ppm":1000.5,"radio":"r","message":"無線機 r: ppm 1000.5 は範囲外（|ppm| ≤ 1000)"}])j"},
      {"negative ppm", one_radio([](AppConfig& c) { c.radios[0].ppm = -1000.5; }),
       R"j([{"code":"bad_ppm","ppm":-1000.5,"radio":"r","message":"無線機 r: ppm -1000.5 は範囲外（|ppm| ≤ 1000)"}])j"},
      {"hour 23 passes", one_radio([](AppConfig& c) { c.output.day_boundary_hour = 23; }), ""},
      {"hour 24", one_radio([](AppConfig& c) { c.output.day_boundary_hour = 24; }),
       R"j([{"code":"bad_boundary_hour","hour":24,"message":"日付境界の時刻 24 は 0〜23 で指定する"}])j"},
      {"sample rate", one_radio([](AppConfig& c) { c.radios[0].sample_rate = 2'400'000; }),
       R"j([{"code":"bad_sample_rate","radio":"r","sample_rate":2400000,)j"
       R"j("message":"無線機 r: サンプルレート 2400000 は使えない（256k / 1.024M / 1.536M / 2.048M）"}])j"},
      {"duplicate id on the second", one_radio([](AppConfig& c) { c.radios.push_back(c.radios[0]); }),
       R"j([{"code":"duplicate_radio_id","radio":"r","message":"無線機 ID r が重複している"}])j"},
      {"channel not in the preset", one_radio([](AppConfig& c) { c.radios[0].monitored = {"c1", "c9"}; }),
       R"j([{"channel":"c9","code":"unknown_channel","radio":"r","message":"無線機 r: チャンネル c9 はプリセットに無い"}])j"},
      {"channel on the centre", one_radio([](AppConfig& c) { c.radios[0].center_hz = 154'012'500; }),
       R"j([{"channel":"c1","code":"outside_window","radio":"r",)j"
       R"j("message":"無線機 r: チャンネル c1 は受信窓の外（または DC・窓端に近すぎる）"}])j"},
      {"two presets that disagree on a channel",
       one_radio([](AppConfig& c) { c.radios.push_back(radio("s", "q")); }),
       R"j([{"channel":"c1","code":"channel_conflict","freq_hz":154012500,"name":"下り1","preset_a":"プランP",)j"
       R"j("preset_b":"プランQ","message":"プリセット「プランP」と「プランQ」で、波「下り1」（154.012500 MHz）の内容が)j"
       R"j(食い違っている（記録が混ざるので同時には使えない）"}])j"},
      {"forwarding on with a spaced host",
       one_radio([](AppConfig& c) {
         c.output.tcp.enabled = true;
         c.output.tcp.host = "a b";
       }),
       R"j([{"code":"bad_tcp_sink_address","message":"TCP の送り先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）"}])j"},
  };
  // Each case gets its own folder and state, so a file or an event left by one save cannot make
  // another case pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    Saver s(dir);
    auto saved = ops::save_config(s.state, c.config);
    if (c.entries.empty()) {
      ASSERT_TRUE(saved) << text_of(saved.error());
      // Comparing the whole vector also rejects a second event, not just a missing one.
      EXPECT_EQ(s.events(), std::vector<AppEvent>{AppEvent::ConfigChanged});
      EXPECT_EQ(slurp(s.state.config_path()), *config_file_text(c.config));
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(text_of(saved.error()), c.entries);
      EXPECT_TRUE(s.events().empty());
      EXPECT_FALSE(fs::exists(dir / "data")) << "nothing is written";
    }
  }
}

TEST(SaveConfig, AFailedWriteIsOneSaveEntryAndNoEvent) {
  TempFolder dir;
  // A plain file occupies the name of the folder, so creating the folder fails before any
  // configuration can be written.
  testing::put(dir / "data", "a file where the folder should be");
  Saver s(dir);
  auto saved = ops::save_config(s.state, one_radio());
  ASSERT_FALSE(saved);
  ASSERT_EQ(saved.error().size(), 1u);
  const std::string text = text_of(saved.error());
  // The expected text stops after the path because what follows it is left open here; the fixed
  // wording and the folder named in it are still checked.
  const std::string prefix = R"j([{"code":"save","message":"設定の保存に失敗: フォルダを作れません )j" + (dir / "data").string();
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  // The first and last occurrence coincide when there is a single one. They would also be equal if
  // there were none, but the prefix check above already demands one.
  EXPECT_EQ(text.find("\"message\""), text.rfind("\"message\"")) << "the message stands once";
  EXPECT_TRUE(s.events().empty());
  EXPECT_EQ(slurp(dir / "data"), "a file where the folder should be");
}

TEST(SaveConfig, ConfigSaveErrorJsonIsTheSaveEntry) {
  EXPECT_EQ(text_of(ops::config_save_error_json("disk full")),
            R"j([{"code":"save","message":"設定の保存に失敗: disk full"}])j");
}

TEST(SaveConfig, SuccessAnswersOnceAndTheFileReadsBack) {
  TempFolder dir;
  Saver s(dir);
  // 3.25 has an exact binary form, so the equality after reading back does not depend on rounding.
  const AppConfig c = one_radio([](AppConfig& c) { c.radios[0].ppm = 3.25; });
  ASSERT_TRUE(ops::save_config(s.state, c));
  EXPECT_EQ(s.events(), std::vector<AppEvent>{AppEvent::ConfigChanged});
  EXPECT_EQ(to_string(AppEvent::ConfigChanged), "config_changed");
  EXPECT_EQ(ops::load_config(s.state), c);
  // Only the file is left: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), {}), 1);
}

TEST(SaveConfig, PresetsThatFailedToLoadMakeEveryReceiverUnknown) {
  TempFolder dir;
  Saver s(dir, std::unexpected(std::string("標準プリセットを読めない")));
  EXPECT_EQ(ops::get_presets(s.state), PresetSlot(std::unexpected(std::string("標準プリセットを読めない"))));
  // Both receivers name "p", which the usual list contains, yet each gets its own unknown_preset
  // entry. The load error itself is not repeated in the answer.
  auto saved = ops::save_config(s.state, one_radio([](AppConfig& c) { c.radios.push_back(radio("s", "p")); }));
  ASSERT_FALSE(saved);
  EXPECT_EQ(text_of(saved.error()),
            R"j([{"code":"unknown_preset","radio":"r","message":"無線機 r: プリセットが選ばれていないか、見つからない"},)j"
            R"j({"code":"unknown_preset","radio":"s","message":"無線機 s: プリセットが選ばれていないか、見つからない"}])j");
  // Without receivers there is nothing to check against the presets.
  EXPECT_TRUE(ops::save_config(s.state, AppConfig{}));
}

TEST(GetPresets, CopiesTheLoadedList) {
  TempFolder dir;
  Saver s(dir);
  EXPECT_EQ(ops::get_presets(s.state), PresetSlot(kPresets));
}

}  // namespace
}  // namespace orvek::app
