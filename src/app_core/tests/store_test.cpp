// The configuration file on a real folder: what each kind of file loads as, what is kept aside and logged, and
// the text a save leaves.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_core/config_cache.h"
#include "app_core/state.h"
#include "app_core/tests/temp_folder.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/log.h"
#include "config/read.h"

namespace orvek::app {
namespace {

namespace fs = std::filesystem;
using config::AppConfig;
using config::Channel;
using config::Preset;
using config::PresetList;
using config::PresetOrigin;
using config::RadioConfig;
using testing::put;
using testing::slurp;
using testing::TempFolder;

// The warnings logged while it lives, as "target text".
class Warnings {
 public:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const log::Record& r : sink_.records())
      if (r.level == log::Level::Warn) out.push_back(r.target + " " + r.text);
    return out;
  }

 private:
  log::RingSink sink_;
};

// Epoch 0 nine hours east of UTC: backups dated 19700101-090000.
const ManualClock kEpoch(ZonedTime::at(0, 0, TimeZone::fixed(9 * 3600)));

const PresetSlot kNoPresets = PresetList{};

std::string radio_json(std::string_view extra) {
  return std::string(R"({"id":"r","device":{"type":"rtl_sdr","serial":""},"center_hz":280000000,)") +
         R"("sample_rate":2048000,"gain":{"type":"none"})" + std::string(extra) + "}";
}

RadioConfig plain_radio(double ppm) {
  RadioConfig r;
  r.id = "r";
  r.device.kind = config::DeviceSelector::RtlSdr{""};
  r.center_hz = 280'000'000;
  r.sample_rate = 2'048'000;
  r.ppm = ppm;
  r.gain.kind = config::GainConfig::None{};
  return r;
}

// ---- loading: one table over what can be on disk ----

struct LoadCase {
  std::string name;
  std::optional<std::string> file;  // nothing: no file at all
  bool corrupt;                     // warning, moved to .bak, defaults
  std::function<void(AppConfig&)> expect = {};  // changes from the defaults
  std::string warning_part = {};  // a piece of the warning's reason
};

TEST(LoadConfigFile, WhatIsOnDiskAndWhatComesOfIt) {
  const std::vector<LoadCase> cases = {
      {"missing", std::nullopt, false},
      {"empty", "", true, {}, "EOF while parsing a value"},
      {"null", "null", true, {}, "invalid type: unit value, expected struct AppConfig"},
      {"byte order mark", "\xEF\xBB\xBF{}", true},
      {"receiver without gain",
       R"({"radios":[)" + radio_json("") + R"(,{"id":"x","device":{"type":"rtl_sdr","serial":""},)" +
           R"("center_hz":1,"sample_rate":1}]})",
       true, {}, "missing field `gain`"},
      {"not UTF-8", "{\"radios\":[],\"display\":{},\"x\":\"\xff\"}", true, {}, "UTF-8 のテキストではありません"},
      {"text after the value", "{} {}", true, {}, "trailing characters"},
      {"four top-level elements", "[[], {}, {}, 1]", true, {}, "invalid length"},
      {"a number", "3", true},
      {"empty object", "{}", false},
      {"white space around", " \t\r\n{}\n ", false},
      {"array form", R"([[], {"show_frames": false}])", false,
       [](AppConfig& c) { c.display.show_frames = false; }},
      {"repeated key keeps the last", R"({"display":{"show_frames":true},"display":{"show_frames":false}})", false,
       [](AppConfig& c) { c.display.show_frames = false; }},
      {"unknown keys ignored", R"({"newer":{"a":[1,2]},"output":{"dir":"/cap"}})", false,
       [](AppConfig& c) {
         c.output = config::OutputConfig{};
         c.output.dir = "/cap";
       }},
      {"old ppm sign", R"({"radios":[)" + radio_json(R"(,"ppm":12)") + "]}", false,
       [](AppConfig& c) { c.radios = {plain_radio(-12.0)}; }},
      {"current ppm sign", R"({"ppm_sign":"anything","radios":[)" + radio_json(R"(,"ppm":12)") + "]}", false,
       [](AppConfig& c) { c.radios = {plain_radio(12.0)}; }},
      {"old sign, ppm 0", R"({"radios":[)" + radio_json(R"(,"ppm":0)") + "]}", false,
       [](AppConfig& c) { c.radios = {plain_radio(0.0)}; }},
      {"old sign, fractional", R"({"radios":[)" + radio_json(R"(,"ppm":-1.5)") + "]}", false,
       [](AppConfig& c) { c.radios = {plain_radio(1.5)}; }},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const auto path = dir / "config.json";
    if (c.file) put(path, *c.file);
    Warnings warnings;
    const AppConfig got = load_config_file(path, kNoPresets, kEpoch);

    AppConfig want;
    if (c.expect) c.expect(want);
    EXPECT_EQ(got, want);
    if (!c.file) {
      EXPECT_TRUE(dir.names().empty()) << "nothing is made";
      EXPECT_TRUE(warnings.lines().empty());
    } else if (c.corrupt) {
      EXPECT_EQ(dir.names(), std::vector<std::string>{"config.json.bak"});
      EXPECT_EQ(slurp(dir / "config.json.bak"), *c.file);
      ASSERT_EQ(warnings.lines().size(), 1u);
      const std::string w = warnings.lines()[0];
      EXPECT_EQ(w.rfind("orvek_app_core::state config.json が壊れているので .bak に退避する: ", 0), 0u) << w;
      EXPECT_NE(w.find(c.warning_part), std::string::npos) << w;
    } else {
      EXPECT_EQ(dir.names(), std::vector<std::string>{"config.json"});
      EXPECT_EQ(slurp(path), *c.file) << "loading never writes the file";
      EXPECT_TRUE(warnings.lines().empty());
    }
  }
}

TEST(LoadConfigFile, OldSignIsNegatedAgainOnEveryLoadUntilSaved) {
  TempFolder dir;
  const auto path = dir / "config.json";
  put(path, R"({"radios":[)" + radio_json(R"(,"ppm":12)") + "]}");
  EXPECT_EQ(load_config_file(path, kNoPresets).radios.at(0).ppm, -12.0);
  EXPECT_EQ(load_config_file(path, kNoPresets).radios.at(0).ppm, -12.0);

  ASSERT_TRUE(write_config_file(path, load_config_file(path, kNoPresets)));
  EXPECT_NE(slurp(path).find("\"ppm_sign\": \"librtlsdr\""), std::string::npos);
  EXPECT_EQ(load_config_file(path, kNoPresets).radios.at(0).ppm, -12.0) << "the saved file keeps its sign";
}

// The negation looks only where the readers will: objects in a "radios" array, numeric non-zero "ppm".
TEST(NegateLegacyPpm, LeavesEverythingElseForTheReaders) {
  auto migrated = [](std::string_view text) {
    json::Value v = *json::parse(text);
    negate_legacy_ppm(v);
    return json::write_compact(v);
  };
  EXPECT_EQ(migrated(R"({"radios":[{"ppm":3},{"ppm":"3"},[1],{"ppm":null},{}]})"),
            R"({"radios":[{"ppm":-3.0},{"ppm":"3"},[1],{"ppm":null},{}]})");
  EXPECT_EQ(migrated(R"({"radios":{"ppm":3}})"), R"({"radios":{"ppm":3}})");
  EXPECT_EQ(migrated(R"({"ppm_sign":null,"radios":[{"ppm":3}]})"), R"({"radios":[{"ppm":3}]})");
  EXPECT_EQ(migrated(R"([[{"ppm":3}]])"), R"([[{"ppm":3}]])");
}

// ---- keeping what cannot be used ----

TEST(LoadConfigFile, AFolderWhereTheFileShouldBeIsSetAsideToo) {
  TempFolder dir;
  const auto path = dir / "config.json";
  fs::create_directories(path / "inner");
  Warnings warnings;
  EXPECT_EQ(load_config_file(path, kNoPresets), AppConfig{});
  EXPECT_TRUE(fs::is_directory(dir / "config.json.bak" / "inner"));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_NE(warnings.lines()[0].find("読み込めません: Is a directory"), std::string::npos) << warnings.lines()[0];
}

TEST(LoadConfigFile, AnOlderBackupIsKeptUnderADatedName) {
  TempFolder dir;
  const auto path = dir / "config.json";
  put(dir / "config.json.bak", "first");
  put(path, "second");
  Warnings warnings;
  load_config_file(path, kNoPresets, kEpoch);
  put(path, "third");
  load_config_file(path, kNoPresets, kEpoch);
  put(path, "fourth");
  load_config_file(path, kNoPresets, kEpoch);

  EXPECT_EQ(dir.names(), (std::vector<std::string>{"config.json.bak", "config.json.bak-19700101-090000",
                                                   "config.json.bak-19700101-090000-2",
                                                   "config.json.bak-19700101-090000-3"}));
  EXPECT_EQ(slurp(dir / "config.json.bak"), "fourth");
  EXPECT_EQ(slurp(dir / "config.json.bak-19700101-090000"), "first");
  EXPECT_EQ(slurp(dir / "config.json.bak-19700101-090000-2"), "second");
  EXPECT_EQ(slurp(dir / "config.json.bak-19700101-090000-3"), "third");
}

// Names at the file system's length limit make each move fail in turn; the failure is logged with its reason
// and nothing is lost.
TEST(LoadConfigFile, AFailedMoveIsLoggedWithWhy) {
  TempFolder dir;
  {
    // "….json.bak" fits, "….json.bak-YYYYMMDD-HHMMSS" does not: the old backup cannot be dated.
    const fs::path path = dir / (std::string(240, 'a') + ".json");
    put(path, "new");
    put(backup_path(path), "old");
    Warnings warnings;
    EXPECT_EQ(load_config_file(path, kNoPresets, kEpoch), AppConfig{});
    ASSERT_EQ(warnings.lines().size(), 2u);
    EXPECT_NE(warnings.lines()[1].find("前の .bak を残せないので、config.json は退避せずに置いておく"),
              std::string::npos);
    EXPECT_NE(warnings.lines()[1].find("File name too long"), std::string::npos) << warnings.lines()[1];
    EXPECT_EQ(slurp(path), "new");
    EXPECT_EQ(slurp(backup_path(path)), "old");
  }
  {
    // "….json" fits, "….json.bak" does not.
    const fs::path path = dir / (std::string(248, 'b') + ".json");
    put(path, "new");
    Warnings warnings;
    EXPECT_EQ(load_config_file(path, kNoPresets, kEpoch), AppConfig{});
    ASSERT_EQ(warnings.lines().size(), 2u);
    EXPECT_EQ(warnings.lines()[1], "orvek_app_core::state config.json を .bak に退避できない: File name too long");
    EXPECT_EQ(slurp(path), "new");
  }
}

// ---- reconciling receivers with the presets ----

Preset preset(std::string id, PresetOrigin origin, std::uint64_t center, std::vector<std::string> channels) {
  Preset p;
  p.id = std::move(id);
  p.origin = origin;
  p.label = p.id;
  p.center_hz = center;
  for (auto& c : channels) p.channels.push_back(Channel{std::move(c), "n", 1, {}, {}, {}, ""});
  return p;
}

TEST(LoadConfigFile, ReconcilesReceiversWithThePresets) {
  const PresetSlot presets = PresetList{{preset("a", PresetOrigin::Standard, 100, {"c1", "c2"}),
                                         preset("empty", PresetOrigin::Standard, 999, {}),
                                         preset("b", PresetOrigin::Standard, 200, {"c1"}),
                                         preset("u", PresetOrigin::User, 300, {"c1", "x"})},
                                        {}};
  struct Row {
    std::string name;
    std::uint64_t center;
    std::string preset_json;  // "" for none
    std::string monitored_json;
    std::optional<std::string> preset;
    std::vector<std::string> monitored;
  };
  const std::vector<Row> rows = {
      {"holder with the centre frequency wins", 200, "", R"(["c1"])", "b", {"c1"}},
      {"else the first holder", 555, "", R"(["c1"])", "a", {"c1"}},
      {"a user preset is never inferred", 300, "", R"(["x"])", std::nullopt, {"x"}},
      {"nothing monitored: centre frequency only", 200, "", "[]", "b", {}},
      {"nothing monitored, no centre match", 999, "", "[]", "empty", {}},
      {"nothing monitored, user centre", 300, "", "[]", std::nullopt, {}},
      {"nothing monitored, no preset at all", 7, "", "[]", std::nullopt, {}},
      {"unknown ids are pruned, repeats kept", 1, R"("a")", R"(["c1","X","c1"])", "a", {"c1", "c1"}},
      {"inferred then pruned in one load", 100, "", R"(["c2"])", "a", {"c2"}},
      {"user preset is pruned too", 1, R"("u")", R"(["x","zz"])", "u", {"x"}},
      {"missing preset leaves the list", 1, R"("gone")", R"(["c1","X"])", "gone", {"c1", "X"}},
  };
  std::string file = R"({"ppm_sign":"librtlsdr","radios":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    file += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) +
            R"(","device":{"type":"rtl_sdr","serial":""},"center_hz":)" + std::to_string(r.center) +
            R"(,"sample_rate":2048000,"gain":{"type":"none"},"monitored":)" + r.monitored_json +
            (r.preset_json.empty() ? "" : R"(,"preset":)" + r.preset_json) + "}";
  }
  file += "]}";
  TempFolder dir;
  put(dir / "config.json", file);

  const AppConfig got = load_config_file(dir / "config.json", presets);
  ASSERT_EQ(got.radios.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(got.radios[i].preset, rows[i].preset);
    EXPECT_EQ(got.radios[i].monitored, rows[i].monitored);
  }

  // Presets that failed to load: every receiver exactly as in the file.
  const AppConfig untouched = load_config_file(dir / "config.json", PresetSlot(std::unexpected("壊れた")));
  const AppConfig as_read = *config::read_app_config_text(file);
  EXPECT_EQ(untouched, as_read);
  // No presets at all: inference finds nothing, pruning does not run.
  EXPECT_EQ(load_config_file(dir / "config.json", kNoPresets), as_read);
}

// ---- the saved text ----

AppConfig sample_config() {
  AppConfig c;
  c.display.frame_columns = config::FrameColumns::merged;
  c.display.waterfall_db = {-90.0f, 0.1f};
  c.output.dir = "/home/運転士/orvek-captures";
  c.output.day_boundary_hour = 4;
  c.output.tcp.enabled = true;
  RadioConfig a = plain_radio(-2.5);
  a.label = "東京 \"A\"\\";
  a.device.kind = config::DeviceSelector::RtlTcp{"192.168.0.5", 1234, true, false};
  a.gain.kind = config::GainConfig::RtlSdr{config::RtlGain{config::RtlGain::ManualDb{49.6f}}, false, true};
  a.preset = "sample-plan";
  a.monitored = {"c2", "c1"};
  RadioConfig b = plain_radio(0);
  b.id = "s";
  b.device.kind = config::DeviceSelector::Soapy{"airspyhf", "", {{"z", "1"}, {"a", "2"}}};
  b.gain.kind = config::GainConfig::Soapy{true, {{"LNA", 10.0}, {"IF", 1.5}}, false};
  b.gain_auto = true;
  c.radios = {a, b};
  return c;
}

constexpr std::string_view kSampleText = R"({
  "display": {
    "frame_columns": "merged",
    "show_frames": true,
    "waterfall_db": [
      -90.0,
      0.10000000149011612
    ]
  },
  "output": {
    "day_boundary_hour": 4,
    "dir": "/home/運転士/orvek-captures",
    "iq_on_voice": false,
    "tcp": {
      "enabled": true,
      "events": true,
      "frames": true,
      "host": "127.0.0.1",
      "port": 35263
    },
    "write_audio": true,
    "write_events": true,
    "write_frames": true
  },
  "ppm_sign": "librtlsdr",
  "radios": [
    {
      "center_hz": 280000000,
      "device": {
        "control": true,
        "host": "192.168.0.5",
        "port": 1234,
        "type": "rtl_tcp"
      },
      "gain": {
        "bias_t": false,
        "direct_sampling": true,
        "gain": {
          "db": 49.599998474121094,
          "mode": "manual_db"
        },
        "type": "rtl_sdr"
      },
      "gain_auto": false,
      "id": "r",
      "label": "東京 \"A\"\\",
      "monitored": [
        "c2",
        "c1"
      ],
      "ppm": -2.5,
      "preset": "sample-plan",
      "sample_rate": 2048000
    },
    {
      "center_hz": 280000000,
      "device": {
        "args": {
          "a": "2",
          "z": "1"
        },
        "driver": "airspyhf",
        "serial": "",
        "type": "soapy"
      },
      "gain": {
        "agc": true,
        "bias_t": false,
        "elements": {
          "IF": 1.5,
          "LNA": 10.0
        },
        "type": "soapy"
      },
      "gain_auto": true,
      "id": "s",
      "label": "",
      "monitored": [],
      "ppm": 0.0,
      "preset": null,
      "sample_rate": 2048000
    }
  ]
})";

TEST(WriteConfigFile, WritesTheGoldenTextIntoAFolderItCreates) {
  TempFolder dir;
  const auto path = dir / "new" / "deeper" / "config.json";
  ASSERT_TRUE(write_config_file(path, sample_config()));
  EXPECT_EQ(slurp(path), kSampleText);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"new"});
  EXPECT_EQ(load_config_file(path, kNoPresets), sample_config()) << "reads back as written";
}

// An independent printer of the same value: Python's json module, sorted keys, indent 2, UTF-8 as it is.
TEST(WriteConfigFile, EqualsWhatPythonPrintsForTheSameValue) {
  TempFolder dir;
  const auto path = dir / "config.json";
  ASSERT_TRUE(write_config_file(path, sample_config()));
  const std::string cmd =
      "/usr/bin/python3 -c 'import json,sys; "
      "sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), sort_keys=True, indent=2, "
      "ensure_ascii=False))' " +
      path.string();
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  EXPECT_EQ(out, slurp(path));
}

TEST(WriteConfigFile, FailuresNameTheirReasonAndLeaveTheFile) {
  TempFolder dir;
  put(dir / "plain", "x");
  auto no_folder = write_config_file(dir / "plain" / "config.json", AppConfig{});
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().find("フォルダを作れません"), std::string::npos) << no_folder.error();

  AppConfig bad;
  bad.output.dir = std::string("/\xff");
  put(dir / "config.json", "{}");
  auto not_unicode = write_config_file(dir / "config.json", bad);
  ASSERT_FALSE(not_unicode);
  EXPECT_EQ(not_unicode.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(slurp(dir / "config.json"), "{}");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"config.json", "plain"}));
}


// ---- the cache of the last reading ----

// A file written the way the program writes it: a new file renamed over the old one.
void replace(const fs::path& path, const std::string& text) {
  put(fs::path(path) += ".new", text);
  fs::rename(fs::path(path) += ".new", path);
}

TEST(ConfigFileCache, AnUnchangedFileIsReadOnceAndReconciledWithTheCurrentPresets) {
  TempFolder dir;
  const auto path = dir / "config.json";
  put(path, R"({"ppm_sign":"librtlsdr","output":{"dir":"/cap"},"radios":[)" + radio_json("") + "]}");
  ConfigFileCache cache(std::chrono::nanoseconds(0));
  EXPECT_EQ(cache.load(path, kNoPresets), load_config_file(path, kNoPresets));
  EXPECT_EQ(cache.load(path, kNoPresets), load_config_file(path, kNoPresets));
  EXPECT_EQ(cache.reads(), 1u);

  // The receiver has no preset; a standard one on its centre frequency is inferred, from the presets of the load.
  const PresetSlot presets = PresetList{{preset("p", PresetOrigin::Standard, 280'000'000, {"c1"})}, {}};
  const AppConfig reconciled = cache.load(path, presets);
  EXPECT_EQ(reconciled, load_config_file(path, presets));
  EXPECT_EQ(reconciled.radios.at(0).preset, std::optional<std::string>("p"));
  EXPECT_EQ(cache.load(path, kNoPresets).radios.at(0).preset, std::nullopt);
  EXPECT_EQ(cache.reads(), 1u);
}

TEST(ConfigFileCache, EveryChangeOfTheFileIsReadAgain) {
  TempFolder dir;
  const auto path = dir / "config.json";
  ConfigFileCache cache(std::chrono::nanoseconds(0));
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"no file yet", [] {}},
      {"created", [&] { put(path, R"({"output":{"dir":"/a"}})"); }},
      {"replaced by a rename", [&] { replace(path, R"({"output":{"dir":"/b"}})"); }},
      {"grown in place", [&] { put(path, R"({"output":{"dir":"/longer"}})"); }},
      {"removed", [&] { fs::remove(path); }},
  };
  std::uint64_t reads = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const AppConfig got = cache.load(path, kNoPresets);
    EXPECT_EQ(cache.reads(), ++reads);
    EXPECT_EQ(cache.load(path, kNoPresets), got) << "and once only";
    EXPECT_EQ(cache.reads(), reads);
  }
  EXPECT_EQ(cache.load(path, kNoPresets), AppConfig{});

  put(path, "{");
  EXPECT_EQ(cache.load(path, kNoPresets), AppConfig{}) << "a broken file gives the defaults";
  EXPECT_EQ(cache.load(path, kNoPresets), AppConfig{}) << "and is set aside once";
  EXPECT_EQ(dir.names(), std::vector<std::string>{"config.json.bak"});
}

// The look without a wait that a download takes first: the folder load() would give, and nothing wherever load()
// would read the file first.
TEST(ConfigFileCache, TheOutputFolderFromTheCacheIsTheLoadsOrNothing) {
  TempFolder dir;
  const auto path = dir / "config.json";
  ConfigFileCache cache(std::chrono::nanoseconds(0));
  EXPECT_EQ(cache.output_dir_from_cache(path), std::nullopt) << "nothing loaded yet";
  struct Step {
    std::string name;
    std::function<void()> change;
    std::optional<fs::path> after_load;
  };
  const std::vector<Step> steps = {
      {"no file", [] {}, std::nullopt},
      {"created", [&] { put(path, R"({"output":{"dir":"/a"}})"); }, "/a"},
      {"replaced by a rename", [&] { replace(path, R"({"output":{"dir":"/b"}})"); }, "/b"},
      {"grown in place", [&] { put(path, R"({"output":{"dir":"/longer"}})"); }, "/longer"},
      {"removed", [&] { fs::remove(path); }, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    if (step.after_load) {
      EXPECT_EQ(cache.output_dir_from_cache(path), std::nullopt) << "changed, not yet loaded";
    }
    EXPECT_EQ(cache.load(path, kNoPresets).output.dir, step.after_load.value_or(AppConfig{}.output.dir));
    EXPECT_EQ(cache.output_dir_from_cache(path), step.after_load);
  }

  ConfigFileCache settling;  // two seconds: the file was written just now
  put(path, R"({"output":{"dir":"/c"}})");
  EXPECT_EQ(settling.load(path, kNoPresets).output.dir, "/c");
  EXPECT_EQ(settling.output_dir_from_cache(path), std::nullopt) << "load() would read it again";
}

TEST(ConfigFileCache, AFileChangedWithinTheSettlingTimeIsReadAtEveryLoad) {
  TempFolder dir;
  const auto path = dir / "config.json";
  put(path, R"({"output":{"dir":"/a"}})");
  ConfigFileCache cache;  // two seconds: the file was written just now
  EXPECT_EQ(cache.load(path, kNoPresets).output.dir, "/a");
  // Same size, in place, perhaps within the same time stamp tick: nothing in the stamp need differ.
  put(path, R"({"output":{"dir":"/b"}})");
  EXPECT_EQ(cache.load(path, kNoPresets).output.dir, "/b");
  EXPECT_EQ(cache.reads(), 2u);
}

// ---- the output folder held open while an inotify watch says nothing changed ----

bool same_folder(int fd, const fs::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string output_json(const fs::path& dir) {
  json::Object output;
  output.set("dir", json::Value(dir.string()));
  json::Object o;
  o.set("output", json::Value(std::move(output)));
  return json::write_compact(json::Value(std::move(o)));
}

// Loads the file; the folder is then held again, the one it names.
void expect_folder_once_loaded(ConfigFileCache& cache, const fs::path& path, const fs::path& want) {
  (void)cache.load(path, kNoPresets);
  const auto now = cache.output_folder_from_cache(path);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->dir, want);
  EXPECT_TRUE(same_folder(now->fd, want));
}

// Every change that makes output_dir_from_cache() answer otherwise is seen at the next call, with nothing loaded
// in between; a change of what the folder's path names is followed without a load.
TEST(ConfigFileCache, TheOpenOutputFolderFollowsEveryChange) {
  TempFolder dir;
  const auto path = dir / "config.json";
  const fs::path a = dir.mkdir("up/a"), b = dir.mkdir("up/b");
  FakeMonotonicClock clock;
  const FolderWatching watching{.recheck = std::chrono::seconds(1), .clock = &clock};
  ConfigFileCache cache(std::chrono::nanoseconds(0), watching);
  EXPECT_EQ(cache.output_folder_from_cache(path), nullptr) << "nothing loaded yet";
  put(path, output_json(a));
  EXPECT_EQ(cache.output_folder_from_cache(path), nullptr) << "written, not yet loaded";
  EXPECT_EQ(cache.load(path, kNoPresets).output.dir, a);
  const auto first = cache.output_folder_from_cache(path);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->dir, a);
  EXPECT_TRUE(same_folder(first->fd, a));
  EXPECT_EQ(cache.output_folder_from_cache(path), first) << "held while nothing changes";

  struct Step {
    std::string name;
    std::function<void()> change;
    bool needs_load;  // the configuration changed: nothing until it is loaded again
    std::optional<fs::path> then;  // the folder given after that
  };
  const std::vector<Step> steps = {
      {"replaced by a rename", [&] { replace(path, output_json(b)); }, true, b},
      {"grown in place", [&] { put(path, output_json(dir / "up//b")); }, true, dir / "up//b"},
      {"the folder renamed and made anew",
       [&] {
         fs::rename(b, dir / "up/b.old");
         fs::create_directory(b);
       },
       false, dir / "up//b"},
      {"a folder on the way renamed and made anew",
       [&] {
         fs::rename(dir / "up", dir / "up.old");
         fs::create_directories(b);
       },
       false, dir / "up//b"},
      {"the folder removed", [&] { fs::remove(b); }, false, std::nullopt},
      // A look that failed is tried again at the recheck, not at every call.
      {"the folder back",
       [&] {
         fs::create_directory(b);
         EXPECT_EQ(cache.output_folder_from_cache(path), nullptr) << "not yet tried again";
         clock.advance(watching.recheck);
       },
       false, dir / "up//b"},
      {"the configuration removed", [&] { fs::remove(path); }, true, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = cache.output_folder_from_cache(path);
    step.change();
    if (step.needs_load) {
      EXPECT_EQ(cache.output_folder_from_cache(path), nullptr) << "changed, not yet loaded";
      (void)cache.load(path, kNoPresets);
    }
    const auto got = cache.output_folder_from_cache(path);
    if (!step.then) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, before) << "looked up again";
    EXPECT_EQ(got->dir, *step.then);
    EXPECT_TRUE(same_folder(got->fd, *step.then));
  }
  EXPECT_TRUE(same_folder(first->fd, dir / "up.old/a")) << "a holder keeps its folder, moved with its parent";
}

// Many threads ask at once, most answered by the poll alone and one now and then reading events or watching
// anew: a call that starts after the folder was replaced never gets the one it replaced.
TEST(ConfigFileCache, EveryThreadSeesAReplacedFolderAtOnce) {
  TempFolder dir;
  const auto path = dir / "config.json";
  const fs::path out = dir.mkdir("up/out");
  put(path, output_json(out));
  // A look that failed (a change while the watch was being set) is tried again soon: answers keep coming.
  ConfigFileCache cache(std::chrono::nanoseconds(0), FolderWatching{.recheck = std::chrono::milliseconds(1)});
  (void)cache.load(path, kNoPresets);
  ASSERT_NE(cache.output_folder_from_cache(path), nullptr);
  constexpr int kRounds = 300;
  const auto inode = [](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : ino_t{0};
  };
  // The folder's inode in each round; the old ones are renamed away, never removed, so no inode comes back.
  std::vector<std::atomic<ino_t>> inodes(kRounds + 1);
  struct stat first {};
  ASSERT_EQ(::stat(out.c_str(), &first), 0);
  inodes[0] = first.st_ino;
  std::atomic<int> round{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, answered{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([&] {
      while (!done.load()) {
        const int started = round.load();
        const auto got = cache.output_folder_from_cache(path);
        if (!got) continue;
        ++answered;
        const ino_t held = inode(got->fd);
        for (int r = 0; r < started; ++r)
          if (inodes[r].load() == held) ++stale;
      }
    });
  }
  for (int r = 1; r <= kRounds; ++r) {
    fs::rename(out, dir / ("up/out." + std::to_string(r)));
    fs::create_directory(out);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    inodes[r] = st.st_ino;
    round.store(r);
  }
  // Answers after the last round too, however slow the machine.
  const int before = answered.load();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       answered.load() == before && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  for (auto& t : askers) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(answered.load(), before);
}

// The queue of the watch's events is bounded: once events were dropped for a lost-events mark, the mark counts
// as a change, whatever was dropped.
TEST(ConfigFileCache, AChangeAmongLostEventsIsSeen) {
  TempFolder dir;
  const auto path = dir / "data/config.json";
  const fs::path a = dir.mkdir("a"), b = dir.mkdir("b");
  fs::create_directory(dir / "data");
  put(path, output_json(a));
  ConfigFileCache cache(std::chrono::nanoseconds(0));
  (void)cache.load(path, kNoPresets);
  ASSERT_NE(cache.output_folder_from_cache(path), nullptr);
  int max_queued = 16384;
  if (std::ifstream limit("/proc/sys/fs/inotify/max_queued_events"); limit) limit >> max_queued;
  ASSERT_LE(max_queued, 1 << 20) << "too many to make here";
  // Other files in the configuration's folder fill the queue; the replacement's events are lost.
  for (int i = 0; i <= max_queued; ++i) {
    fs::path other = dir / "data/other-";
    other += std::to_string(i);
    const int fd = ::open(other.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  replace(path, output_json(b));
  EXPECT_EQ(cache.output_folder_from_cache(path), nullptr);
  expect_folder_once_loaded(cache, path, b);
}

// Where nothing may be watched (no inotify, say), the folder is never held: output_dir_from_cache() alone answers.
TEST(ConfigFileCache, WithoutWatchingNoFolderIsHeld) {
  TempFolder dir;
  const auto path = dir / "config.json";
  const fs::path a = dir.mkdir("a");
  put(path, output_json(a));
  ConfigFileCache cache(std::chrono::nanoseconds(0), FolderWatching{.enabled = false});
  (void)cache.load(path, kNoPresets);
  EXPECT_EQ(cache.output_folder_from_cache(path), nullptr);
  EXPECT_EQ(cache.output_dir_from_cache(path), a);
}

// A link on the way, a relative path or a folder that is not there: not held, and the path from the reading is
// the caller's way.
TEST(ConfigFileCache, AFolderThatCannotBeWatchedIsNotHeld) {
  TempFolder dir;
  const auto path = dir / "config.json";
  fs::create_directory_symlink(dir.mkdir("real"), dir / "link");
  for (const fs::path& output : {dir / "link", fs::path("relative/out"), dir / "missing"}) {
    SCOPED_TRACE(output.string());
    replace(path, output_json(output));
    ConfigFileCache cache(std::chrono::nanoseconds(0));
    (void)cache.load(path, kNoPresets);
    EXPECT_EQ(cache.output_folder_from_cache(path), nullptr);
    EXPECT_EQ(cache.output_dir_from_cache(path), output);
  }
}

// A write through a shared mapping changes the file's times but sends no inotify event: the watch alone would
// miss it, and the recheck that follows `recheck` sees it.
TEST(ConfigFileCache, WhatTheWatchCannotSeeIsSeenAtTheRecheck) {
  TempFolder dir;
  const auto path = dir / "config.json";
  const fs::path a = dir.mkdir("a"), b = dir.mkdir("b");
  put(path, output_json(a));
  // Times well in the past, so that the mapping's write gives the file a stamp of its own.
  const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string text = slurp(path);
  void* map = ::mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  FakeMonotonicClock clock;
  ConfigFileCache cache(std::chrono::nanoseconds(0), FolderWatching{.recheck = std::chrono::seconds(1), .clock = &clock});
  (void)cache.load(path, kNoPresets);
  ASSERT_NE(cache.output_folder_from_cache(path), nullptr);
  static_cast<char*>(map)[text.rfind('a')] = 'b';  // the folder "…/b"
  ASSERT_EQ(slurp(path), output_json(b));
  // The mapping stays: its end closes the file it holds, which is an event.
  EXPECT_NE(cache.output_folder_from_cache(path), nullptr) << "unseen by the watch";
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(cache.output_folder_from_cache(path), nullptr) << "seen at the recheck";
  ::munmap(map, text.size());
  expect_folder_once_loaded(cache, path, b);
}

TEST(ConfigFileCache, WhatIsNotARegularFileIsNeverKept) {
  TempFolder dir;
  const auto path = dir / "config.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ConfigFileCache cache(std::chrono::nanoseconds(0));
  Warnings warnings;
  EXPECT_EQ(cache.load(path, kNoPresets), AppConfig{});
  EXPECT_EQ(cache.load(path, kNoPresets), AppConfig{});
  EXPECT_EQ(cache.reads(), 2u);
  EXPECT_EQ(warnings.lines().size(), 2u) << "each load says why it used the defaults";
  EXPECT_TRUE(fs::is_fifo(path)) << "left where it is";
}

}  // namespace
}  // namespace orvek::app
