/*
 * Checks how the voice settings and the learned gain of each channel are loaded, saved, looked up
 * and updated, and how a channel name becomes its file-name form. The file tests write a text,
 * load it into a store, act on the store and then read the file or load it again. Their fixture
 * collects the warnings that loads and failed saves produce. A store with a path writes back to it
 * when a gain is learned or the settings change; one without a path stays in memory.
 */
#include "engine/voice_tuning.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/channel_file_name.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;

class TuningFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test name and process id together keep tests and parallel runs out of each other's files.
    dir_ = fs::temp_directory_path() /
           fmt::format("orvek-voice-tuning-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                       ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Uses one fixed path, so a second call replaces the file behind a store loaded earlier. The
  // stream is a temporary, closed at the end of its statement, so the text is written before the
  // path is returned.
  fs::path file(const std::string& text) {
    const auto p = dir_ / "voice_tuning.json";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // The store keeps this callback for later saves, and it refers to the fixture's list, so the
  // store must not outlive the test.
  std::shared_ptr<VoiceTuningStore> load(const fs::path& p) {
    return load_voice_tuning(p, [this](const std::string& w) { warnings_.push_back(w); });
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  fs::path dir_;
  std::vector<std::string> warnings_;
};

// Compared byte for byte: key order, two-space indent, ".0" on whole numbers and no line feed at
// the end are all part of the format.
constexpr const char* kDefaultFile = R"({
  "params": {
    "auto": true,
    "agc_enabled": true,
    "target_dbfs": -20.0,
    "max_boost_db": 24.0,
    "speed": "normal",
    "gate_dbfs": -55.0,
    "fixed_gain_db": 0.0,
    "noise_reduction": 0.0,
    "low_cut_hz": 200.0,
    "high_cut_hz": 4000.0,
    "presence_db": 0.0,
    "compression": 0.0
  },
  "channel_gains": {}
})";

TEST_F(TuningFiles, MissingFileGivesDefaultsSilentlyAndTheFirstSaveWritesTheGoldenText) {
  const auto path = dir_ / "sub" / "deeper" / "voice_tuning.json";
  auto store = load(path);
  EXPECT_TRUE(warnings_.empty());
  EXPECT_TRUE(store->channel_gains.empty());
  EXPECT_TRUE(audio_dsp::same_params(store->params, audio_dsp::Params{}));
  ASSERT_TRUE(save_voice_tuning(store->file_path, store->channel_gains, store->params));
  EXPECT_EQ(slurp(path), kDefaultFile);
}

// Keys sort by unsigned byte: "A" (0x41), "b" (0x62), "q" (0x71), then 0xe6. 0.1f is written as
// 0.1, not as its exact value, and a NaN, which JSON can't hold, becomes null.
TEST_F(TuningFiles, GainsAreWrittenInByteOrderWithShortestFloats) {
  ChannelGains g{{"b", 7.5f}, {"A", -12.0f}, {"\xe6\xb3\xa2", 0.1f}, {"q\"x", std::nanf("")}};
  const std::string text = voice_tuning_text(g, audio_dsp::Params{});
  EXPECT_NE(text.find("\"channel_gains\": {\n    \"A\": -12.0,\n    \"b\": 7.5,\n    \"q\\\"x\": null,\n"
                      "    \"\xe6\xb3\xa2\": 0.1\n  }\n}"),
            std::string::npos)
      << text;
}

struct ReadCase {
  const char* name;
  const char* text;
  const char* warning;  // prefix after the path, or "" for none
};

TEST_F(TuningFiles, ReaderCases) {
  // A text that isn't a JSON object falls back as a whole; a bad field rejects the entire "params"
  // record but not the gains. The thirteen-element array is one longer than the twelve fields.
  const ReadCase cases[] = {
      {"empty object", "{}", ""},
      {"array", "[]", "形が違うので初期値で始める"},
      {"number", "7", "形が違うので初期値で始める"},
      {"empty file", "", "壊れているので初期値で始める: "},
      {"trailing", "{} x", "壊れているので初期値で始める: "},
      {"bad speed", R"({"params": {"speed": "faster"}, "channel_gains": {"k": 3}})", "設定が読めないので初期値にする: "},
      {"wrong kind", R"({"params": {"auto": 1}})", "設定が読めないので初期値にする: "},
      {"string number", R"({"params": {"target_dbfs": "x"}})", "設定が読めないので初期値にする: "},
      {"params text", R"({"params": "x"})", "設定が読めないので初期値にする: "},
      {"thirteen", R"({"params": [true,true,-20,24,"normal",-55,0,0,200,4000,0,0,0]})", "設定が読めないので初期値にする: "},
  };
  for (const auto& c : cases) {
    warnings_.clear();
    const auto p = file(c.text);
    auto store = load(p);
    if (*c.warning == 0) {
      EXPECT_TRUE(warnings_.empty()) << c.name;
    } else {
      ASSERT_EQ(warnings_.size(), 1u) << c.name;
      EXPECT_EQ(warnings_[0].rfind(p.string() + ": " + c.warning, 0), 0u) << c.name << ": " << warnings_[0];
    }
    EXPECT_TRUE(audio_dsp::same_params(store->params, audio_dsp::Params{})) << c.name;
  }
  // A bad "params" still loads the gains.
  auto store = load(file(R"({"params": {"speed": "faster"}, "channel_gains": {"k": 3}})"));
  EXPECT_EQ(store->channel_gains.at("k"), 3.0f);
}

// A params array fills the fields in order, so [false] sets just the first, `auto`. A repeated key
// takes its last value (-45, not -40), an unknown key is skipped, and a low cut of 60 is raised to
// 100. None of this warns.
TEST_F(TuningFiles, ReaderTakesPartialRecordsArraysVariantObjectsAndRepeatedKeys) {
  auto s1 = load(file(R"({"params": {"speed": "fast"}})"));
  audio_dsp::Params want;
  want.speed = audio_dsp::VoiceSpeed::fast;
  EXPECT_TRUE(audio_dsp::same_params(s1->params, want));

  auto s2 = load(file(R"({"params": [false]})"));
  want = {};
  want.auto_ = false;
  EXPECT_TRUE(audio_dsp::same_params(s2->params, want));

  auto s3 = load(file(R"({"x": 1, "params": {"speed": {"slow": null}, "gate_dbfs": -40, "gate_dbfs": -45e0,
                         "low_cut_hz": 60, "unknown": [1]}})"));
  EXPECT_EQ(s3->params.speed, audio_dsp::VoiceSpeed::slow);
  EXPECT_EQ(s3->params.gate_dbfs, -45.0f);
  EXPECT_EQ(s3->params.low_cut_hz, 100.0f);  // sanitised on load
  EXPECT_TRUE(warnings_.empty());
}

// Gains are held within -12 to 36. An entry that is not a number, or a list in place of the whole
// object, is dropped without a warning.
TEST_F(TuningFiles, GainsAreClampedAndNonNumbersDropped) {
  auto store = load(file(R"({"channel_gains": {"A": 50, "B": -40, "C": null, "D": "3", "E": 2.5, "F": [1]}})"));
  EXPECT_EQ(store->channel_gains, (ChannelGains{{"A", 36.0f}, {"B", -12.0f}, {"E", 2.5f}}));
  auto other = load(file(R"({"channel_gains": [1, 2]})"));
  EXPECT_TRUE(other->channel_gains.empty());
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(TuningFiles, TrimKeepsTheLargestKeysAndTheKeyJustLearned) {
  std::string text = "{\"channel_gains\": {";
  // Zero-padding makes text order match number order. Of k000 to k299 the 300 - 256 = 44 smallest
  // go, which leaves k044 first.
  for (int i = 0; i < 300; ++i) text += fmt::format("{}\"k{:03}\": {}", i ? "," : "", i, i % 30);
  text += "}}";
  auto store = load(file(text));
  ASSERT_EQ(store->channel_gains.size(), 256u);
  EXPECT_EQ(store->channel_gains.begin()->first, "k044");

  // The new key sorts before all the others and would be the first to go, so it is spared and k044
  // goes instead.
  record_channel_gain(*store, "a-smallest", 5.0f);
  EXPECT_EQ(store->channel_gains.size(), 256u);
  EXPECT_EQ(store->channel_gains.count("a-smallest"), 1u);
  EXPECT_EQ(store->channel_gains.count("k044"), 0u);
  EXPECT_EQ(load(*store->file_path)->channel_gains.count("a-smallest"), 1u);
}

// A known channel moves to the mean of old and new, (20 + 10) / 2 = 15; a new one takes the value
// itself, held to 36. The reload shows that learning also saves.
TEST_F(TuningFiles, LearningAveragesAndClamps) {
  auto store = load(file(R"({"channel_gains": {"k": 20}})"));
  record_channel_gain(*store, "k", 10.0f);
  EXPECT_EQ(store->channel_gains.at("k"), 15.0f);
  record_channel_gain(*store, "new", 40.0f);
  EXPECT_EQ(store->channel_gains.at("new"), 36.0f);
  EXPECT_EQ(load(*store->file_path)->channel_gains, store->channel_gains);
}

TEST_F(TuningFiles, LookupAnswersNothingWithoutAuto) {
  auto store = load(file(R"({"params": {"auto": false}, "channel_gains": {"k": 20}})"));
  EXPECT_FALSE(lookup_channel_gain(*store, "k"));
  auto on = load(file(R"({"channel_gains": {"k": 20}})"));
  EXPECT_EQ(lookup_channel_gain(*on, "k"), 20.0f);
  EXPECT_FALSE(lookup_channel_gain(*on, "other"));
}

// An unknown channel starts at 12. The third argument caps the result, so 20 becomes 6, but a cap
// below -12 is itself raised to -12.
TEST_F(TuningFiles, StartGainUsesTheFileNameFormOfTheChannelName) {
  // Gains are stored under the file-name form; a start from the raw name finds them all the same.
  auto store = load(file(R"({"channel_gains": {"Ch_1up": 20, "low": -30}})"));
  EXPECT_EQ(channel_start_gain(*store, "Ch 1:up", 24.0f), 20.0f);
  EXPECT_EQ(channel_start_gain(*store, "Ch 1:up", 6.0f), 6.0f);     // at most the maximum boost
  EXPECT_EQ(channel_start_gain(*store, "unknown", 24.0f), 12.0f);
  EXPECT_EQ(channel_start_gain(*store, "low", 24.0f), -12.0f);
  EXPECT_EQ(channel_start_gain(*store, "unknown", -20.0f), -12.0f);  // limit never below -12
}

// Holds the process's file-size limit at `bytes` (root is bound by it too), with SIGXFSZ ignored so that an
// oversized write fails with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit drops, so no write meets the low limit with the default
  // action still set. The hard limit is left as it was, so the destructor may raise the soft one
  // again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  // The limit goes back first, while the signal is still ignored.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*saved_signal_)(int) = SIG_DFL;
  bool ok_ = false;
};

TEST_F(TuningFiles, FailedSaveLeavesTheOldFileAndKeepsTheGainInMemory) {
  const auto p = file(R"({"channel_gains": {"k": 20}})");
  auto store = load(p);
  const std::string before = slurp(p);
  {
    // The new text is far longer than 16 bytes: its write stops part-way, as on a full disk.
    FileSizeLimit limit(16);
    ASSERT_TRUE(limit.ok());
    // The scope ends before the checks because the limit binds any file this process writes, not
    // just the settings file.
    record_channel_gain(*store, "k", 10.0f);
  }
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].rfind("波ごとの倍率を保存できなかった: " + p.string() + ": ", 0), 0u) << warnings_[0];
  EXPECT_EQ(store->channel_gains.at("k"), 15.0f);
  EXPECT_EQ(slurp(p), before);
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "voice_tuning.json");
  // The next save, with room again, writes the gain kept in memory.
  record_channel_gain(*store, "k", 15.0f);
  EXPECT_EQ(warnings_.size(), 1u);
  EXPECT_NE(slurp(p).find("\"k\": 15.0"), std::string::npos) << slurp(p);
}

// A directory of that name exists but can't be read as a file; unlike a missing file, that warns.
TEST_F(TuningFiles, UnreadableFileWarnsAndGivesDefaults) {
  fs::create_directories(dir_ / "voice_tuning.json");
  auto store = load(dir_ / "voice_tuning.json");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("読めないので初期値で始める: "), std::string::npos) << warnings_[0];
}

// Setting equal values succeeds but leaves the generation alone, so a raised number means a real
// change.
TEST_F(TuningFiles, SettingParamsRaisesTheGenerationOnlyOnChange) {
  auto store = load(dir_ / "voice_tuning.json");
  audio_dsp::Params p;
  ASSERT_TRUE(set_voice_params(*store, p));
  EXPECT_EQ(store->generation.load(), 0u);
  p.presence_db = 3;
  ASSERT_TRUE(set_voice_params(*store, p));
  EXPECT_EQ(store->generation.load(), 1u);
  EXPECT_EQ(load(dir_ / "voice_tuning.json")->params.presence_db, 3.0f);
}

// A save with nowhere to write counts as success, so callers need no special case for a store
// without a path.
TEST(VoiceTuningMemory, StoreWithoutPathNeverTouchesTheDisk) {
  auto store = load_voice_tuning(std::nullopt);
  record_channel_gain(*store, "k", 3.0f);
  EXPECT_EQ(store->channel_gains.at("k"), 3.0f);
  EXPECT_TRUE(save_voice_tuning(std::nullopt, {}, {}));
}

struct NameCase {
  const char* in;
  const char* out;
};

// Reserved and control characters vanish, the tab among them, while a space of whatever width
// becomes one underscore, with no merging of neighbours. A name made of nothing but removed
// characters comes out empty.
TEST(ChannelFileName, Table) {
  const NameCase cases[] = {
      {"Ch 1", "Ch_1"},
      {"a\"*/:<>?\\|b", "ab"},
      {"tab\there\x01\x7f", "tabhere"},
      {"\xc2\x85x\xc2\xa0y", "x_y"},                    // U+0085 removed, U+00A0 becomes _
      {"\xe5\x8c\x97\xe3\x80\x80\xe7\xb7\x9a", "\xe5\x8c\x97_\xe7\xb7\x9a"},  // ideographic space
      {"\xe2\x80\x83\xe2\x80\xaf", "__"},
      {"::", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_file_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvek::engine
