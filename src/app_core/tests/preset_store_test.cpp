// The preset store on real folders: the ids new and imported presets get, the file a save leaves, what delete and
// import refuse, what export reads, and the reload that follows every change (the list, the engine's copy and the
// "presets_changed" event).

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "app_core/state.h"
#include "app_core/tests/temp_folder.h"
#include "base/build_paths.h"
#include "base/testing/scoped_home.h"
#include "config/preset_file.h"

namespace orvek::app {
namespace {

namespace fs = std::filesystem;
using config::Channel;
using config::ChannelKind;
using config::Direction;
using config::PresetBody;
using config::PresetError;
using config::PresetList;
using config::PresetOrigin;
using testing::put;
using testing::slurp;
using testing::TempFolder;

// Taken from the source tree, so the expected contents below are read from the file itself and
// follow it when it changes.
const fs::path kShipped = fs::path(build_paths::source_dir) / "data" / "presets" / "sample-plan.toml";

// The engine calls as the program makes them, with every preset copy the engine was handed kept for the test.
class RecordingCalls : public EngineCalls {
 public:
  // The list of copies is shared with the test rather than owned, so the test can read it while
  // the program holds this object.
  RecordingCalls(std::unique_ptr<EngineCalls> inner, std::shared_ptr<std::vector<PresetList>> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  std::expected<void, std::vector<config::ConfigError>> apply_config(engine::Engine& e, config::AppConfig c) override {
    return inner_->apply_config(e, std::move(c));
  }
  void apply_patch(engine::Engine& e, std::string_view id, const RadioPatch& p) override { inner_->apply_patch(e, id, p); }
  config::AppConfig current_config(const engine::Engine& e) const override { return inner_->current_config(e); }
  void set_presets(engine::Engine& e, std::shared_ptr<const PresetList> presets) override {
    // The copy is made before the pointer is moved on; after the move the pointer may be empty.
    // Storing the list by value also keeps each hand-over as it was at that moment.
    seen_->push_back(*presets);
    inner_->set_presets(e, std::move(presets));
  }
  std::expected<void, std::string> set_iq_recording(engine::Engine& e, std::string_view id, bool on) override {
    return inner_->set_iq_recording(e, id, on);
  }
  std::expected<void, std::string> cu8_control(engine::Engine& e, std::string_view id,
                                               const config::Cu8Command& c) override {
    return inner_->cu8_control(e, id, c);
  }

 private:
  std::unique_ptr<EngineCalls> inner_;
  std::shared_ptr<std::vector<PresetList>> seen_;
};

// A program over a temporary data folder whose built-in folder holds the shipped "sample-plan".
struct Store {
  // The order matters: the home folder is redirected and the built-in file put in place before the
  // program starts, and the optional hook runs just ahead of the start so that files it plants are
  // seen by the first load.
  explicit Store(const std::function<void(const TempFolder&)>& before = {}) {
    home.set(dir.path());
    fs::create_directories(dir / "builtin");
    fs::copy_file(kShipped, dir / "builtin" / "sample-plan.toml");
    if (before) before(dir);
    AppSeams seams;
    seams.engine_calls = [seen = engine_copies](std::shared_ptr<const PresetList> presets) {
      return std::make_unique<RecordingCalls>(standin_engine_calls(std::move(presets)), seen);
    };
    state = AppState::create(dir / "data", dir / "builtin", std::move(seams));
    // Subscribing after the start means that the counts in the tests concern later changes, not
    // the initial load.
    events = state->subscribe_events();
  }

  fs::path user() const { return dir / "data" / "presets"; }
  // Returns a copy of the slot, so a test can keep it and compare it after later operations have
  // replaced the stored one.
  PresetSlot list() { return state->with_presets([](PresetSlot& s) { return s; }); }
  // Drains the queue: other events are dropped and the next call starts again from zero. The
  // comparison yields 0 or 1, which is what gets added.
  int presets_changed() {
    int n = 0;
    for (auto e = events.try_recv(); e; e = events.try_recv()) n += **e == AppEvent::PresetsChanged;
    return n;
  }

  // Declared first and so destroyed last, after the other members that work inside this folder.
  TempFolder dir;
  orvek::testing::ScopedHome home;
  std::shared_ptr<std::vector<PresetList>> engine_copies = std::make_shared<std::vector<PresetList>>();
  std::shared_ptr<AppState> state;
  Broadcast<AppEvent>::Receiver events;
};

// The data covers the optional and the awkward parts: d1 is paired with u1 while u1 has no pair,
// and the second name holds quotation marks that the writer must escape.
PresetBody body(std::string label) {
  PresetBody b;
  b.label = std::move(label);
  b.center_hz = 335'000'000;
  b.tables = "orv-std";
  b.channels = {Channel{"d1", "下り 1", 335'012'500, Direction::Down, ChannelKind::Data, "u1", "東京"},
                Channel{"u1", "上り \"1\"", 335'512'500, Direction::Up, ChannelKind::Voice, std::nullopt, "多摩"}};
  return b;
}

std::string run_python(const std::string& cmd) {
  // The deleter closes the pipe on every way out. If the command cannot be started, the pointer is
  // null, the loop does not run and the result is an empty string, which the comparison in the
  // caller rejects.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  for (std::size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

// ---- ids ----

TEST(PresetIds, NewPresetsCountUpFromTheLabelsLetters) {
  // Letters and digits of the label are kept in lower case and the rest is dropped, so "Tokyo
  // Line-2" and "tokyo_line 2" both give tokyoline2. Repeats get -2, then -3. A label with no
  // usable character falls back to "preset" and counts up the same way.
  Store s;
  std::vector<std::string> ids;
  for (const char* label : {"Tokyo Line-2", "Tokyo Line-2", "tokyo_line 2", "東京線", "東京線"}) {
    auto saved = state::save_preset(*s.state, std::nullopt, body(label));
    ASSERT_TRUE(saved) << saved.error().front().message;
    ids.push_back(saved->id);
    EXPECT_TRUE(fs::is_regular_file(s.user() / (saved->id + ".toml")));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"user-tokyoline2", "user-tokyoline2-2", "user-tokyoline2-3",
                                           "user-preset", "user-preset-2"}));
  // One event for each of the five saves, none merged.
  EXPECT_EQ(s.presets_changed(), 5);
}

TEST(PresetIds, ASkippedFileKeepsItsIdAndIsNotOverwritten) {
  Store s([](const TempFolder& dir) {
    fs::create_directories(dir / "data" / "presets");
    put(dir / "data" / "presets" / "user-tokyoline2.toml", "format = 1\nlabel = \"壊れ");
  });
  // The unfinished string keeps the file out of the presets, but it is listed as skipped. Its name
  // still counts as taken, so the next save moves on to -2 instead of destroying what the user
  // might repair.
  ASSERT_EQ(s.list()->skipped.size(), 1u);
  auto saved = state::save_preset(*s.state, std::nullopt, body("Tokyo Line 2"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, "user-tokyoline2-2");
  EXPECT_EQ(slurp(s.user() / "user-tokyoline2.toml"), "format = 1\nlabel = \"壊れ");
}

// File names are treated differently from labels: hyphens and underscores survive, as in
// kanto_line-3, while spaces and inner dots go, so plan.v2 becomes planv2.
TEST(PresetIds, ImportedFilesAreNamedByTheirStem) {
  PresetList list;
  // One built-in and one user preset, because a clash is handled by origin: sample-plan gets the
  // "user-" prefix, whereas mine keeps its id and so points at the existing file.
  list.presets.push_back({"sample-plan", PresetOrigin::Standard, "x", 1, "orv-std", {}});
  list.presets.push_back({"mine", PresetOrigin::User, "x", 1, "orv-std", {}});
  // Both slash and backslash separate folders, and the extension is cut whatever its case. Names
  // that leave nothing, such as "..", an empty string, Japanese text or bytes that are not UTF-8,
  // all become user-preset.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\me\\Plans\\My Plan.TOML", "myplan"},
      {"/home/me/My Plan.TOML", "myplan"},
      {".toml", "toml"},
      {"東京線.toml", "user-preset"},
      {"dir/東京線", "user-preset"},
      {"", "user-preset"},
      {"a/..", "user-preset"},
      {"plan.v2.toml", "planv2"},
      {"Kanto_Line-3.toml", "kanto_line-3"},
      {"sample-plan.toml", "user-sample-plan"},  // a built-in id
      {"mine.toml", "mine"},                     // a user preset's id stays
      {"x/\xff\xfe.toml", "user-preset"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(state::import_preset_id(name, list), id) << name;
}

// ---- save ----

TEST(SavePreset, WritesTheFixedLayoutThatReadsBackAsTheBody) {
  Store s;
  PresetBody b = body("Kanto \"test\" 東京");
  auto saved = state::save_preset(*s.state, std::nullopt, b);
  ASSERT_TRUE(saved);
  // The quotation marks, spaces and Japanese characters of the label vanish from the id, though
  // the label in the file keeps them.
  ASSERT_EQ(saved->id, "user-kantotest");
  const fs::path file = s.user() / "user-kantotest.toml";
  // The layout is compared byte for byte. An absent pair leaves its line out altogether, as u1
  // shows, and quotation marks are written with a backslash.
  EXPECT_EQ(slurp(file),
            "format = 1\n"
            "label = \"Kanto \\\"test\\\" 東京\"\n"
            "center_hz = 335000000\n"
            "tables = \"orv-std\"\n"
            "\n"
            "[[channels]]\n"
            "id = \"d1\"\n"
            "name = \"下り 1\"\n"
            "freq_hz = 335012500\n"
            "direction = \"down\"\n"
            "kind = \"data\"\n"
            "group = \"東京\"\n"
            "pair = \"u1\"\n"
            "\n"
            "[[channels]]\n"
            "id = \"u1\"\n"
            "name = \"上り \\\"1\\\"\"\n"
            "freq_hz = 335512500\n"
            "direction = \"up\"\n"
            "kind = \"voice\"\n"
            "group = \"多摩\"\n");

  // Through the loader (toml++) the reloaded list holds the same body, and so does the state's list.
  auto found = std::find_if(saved->list.presets.begin(), saved->list.presets.end(),
                            [](const config::Preset& p) { return p.id == "user-kantotest"; });
  ASSERT_NE(found, saved->list.presets.end());
  EXPECT_EQ(found->origin, PresetOrigin::User);
  EXPECT_EQ(found->body(), b);
  // The list in the answer and the list held by the state must be the same after the reload, or a
  // caller would show something the program does not use.
  EXPECT_EQ(*s.list(), saved->list);

  // An independent reader: Python's tomllib.
  const std::string json = run_python(
      "/usr/bin/python3 -c 'import json,sys,tomllib; sys.stdout.write(json.dumps(tomllib.load(open(sys.argv[1], "
      "\"rb\")), ensure_ascii=False))' " + file.string());
  // Python keeps the keys in file order, so this also confirms the order, and the Japanese text
  // appears unescaped because ensure_ascii is off. A file that toml++ alone accepted would fail
  // here.
  EXPECT_EQ(json,
            R"({"format": 1, "label": "Kanto \"test\" 東京", "center_hz": 335000000, "tables": "orv-std", "channels": )"
            R"([{"id": "d1", "name": "下り 1", "freq_hz": 335012500, "direction": "down", "kind": "data", )"
            R"("group": "東京", "pair": "u1"}, {"id": "u1", "name": "上り \"1\"", "freq_hz": 335512500, )"
            R"("direction": "up", "kind": "voice", "group": "多摩"}]})");
}

TEST(SavePreset, AnIdOverwritesOnlyAUserPreset) {
  Store s;
  auto first = state::save_preset(*s.state, std::nullopt, body("Mine"));
  ASSERT_TRUE(first);
  PresetBody changed = body("Mine, renamed");
  changed.center_hz = 335'100'000;
  // Passing an id keeps it: the new label would by itself lead to user-minerenamed, but the preset
  // stays user-mine and its file is replaced.
  auto again = state::save_preset(*s.state, first->id, changed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "user-mine");
  EXPECT_EQ(*config::parse_preset_file(slurp(s.user() / "user-mine.toml")), changed);
  // This also empties the queue, which the zero expected after the refused saves relies on.
  EXPECT_EQ(s.presets_changed(), 2);

  struct Refusal {
    std::optional<std::string> id;
    PresetBody body;
    std::vector<PresetError> errors;
  };
  PresetBody empty = body("Empty");
  empty.channels.clear();
  // Three separate reasons: a built-in preset cannot be changed, an id that is not in the list
  // does not create a preset, and a body without channels fails validation.
  const std::vector<Refusal> refusals = {
      {"sample-plan", body("x"), {{std::nullopt, "標準プリセットは変更できません"}}},
      {"user-new", body("x"), {{std::nullopt, "プリセットが見つかりません: user-new"}}},
      {std::nullopt, empty, config::validate_preset(empty)},
  };
  const std::string before = slurp(s.user() / "user-mine.toml");
  for (const Refusal& r : refusals) {
    auto refused = state::save_preset(*s.state, r.id, r.body);
    ASSERT_FALSE(refused) << r.id.value_or("(new)");
    EXPECT_EQ(refused.error(), r.errors);
  }
  // The third row takes its expected errors from the validator itself, so this makes sure that
  // list really holds something.
  ASSERT_FALSE(config::validate_preset(empty).empty());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s.user())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"user-mine.toml"}) << "nothing written by a refused save";
  EXPECT_EQ(slurp(s.user() / "user-mine.toml"), before);
  EXPECT_FALSE(fs::exists(s.dir / "builtin" / "user-new.toml"));
  EXPECT_EQ(s.presets_changed(), 0);
}

TEST(SavePreset, RemakesAUserFolderRemovedByHand) {
  Store s;
  ASSERT_TRUE(state::save_preset(*s.state, std::nullopt, body("One")));
  // The program still has the preset in its loaded list at this point; the next save must remake
  // the folder rather than count on the one made earlier.
  fs::remove_all(s.user());
  auto saved = state::save_preset(*s.state, std::nullopt, body("Two"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(fs::is_regular_file(s.user() / "user-two.toml"));
  // The reload sees the folder as it is now: the removed preset is gone.
  std::vector<std::string> ids;
  for (const auto& p : saved->list.presets) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"sample-plan", "user-two"}));
}

TEST(SavePreset, AWriteFailureNamesTheFileAndAnnouncesNothing) {
  Store s;
  // A plain file where the user's folder should be.
  fs::create_directories(s.dir / "data");
  // The parent folder exists, so the failure comes from the user folder itself, whose name is now
  // taken by a file.
  put(s.user(), "x");
  auto refused = state::save_preset(*s.state, std::nullopt, body("Blocked"));
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().size(), 1u);
  // No channel is named, since the error concerns the file and not an entry in the preset.
  EXPECT_FALSE(refused.error()[0].channel);
  const std::string prefix = (s.user() / "user-blocked.toml").string() + ": ";
  EXPECT_EQ(refused.error()[0].message.substr(0, prefix.size()), prefix) << refused.error()[0].message;
  EXPECT_EQ(s.presets_changed(), 0);
}

// ---- reload ----

TEST(ReloadPresets, TheEngineFollowsEverySuccessfulReloadAndKeepsItsCopyOnAFailedOne) {
  Store s;
  // The start may already have handed over copies, so the test counts from here instead of from
  // zero.
  const std::size_t at_start = s.engine_copies->size();
  auto saved = state::save_preset(*s.state, std::nullopt, body("Good"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(s.engine_copies->size(), at_start + 1);
  EXPECT_EQ(s.engine_copies->back(), saved->list);
  EXPECT_EQ(s.presets_changed(), 1);

  // A broken built-in file fails the next load: the file of the save stays written, no event, no new engine copy.
  put(s.dir / "builtin" / "broken.toml", "format = 2\n");
  // The file is written first and the folders are reloaded afterwards. The save therefore reports
  // an error although its own file is complete and stays on disk.
  auto failed = state::save_preset(*s.state, std::nullopt, body("After"));
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().size(), 1u);
  EXPECT_NE(failed.error()[0].message.find("broken.toml"), std::string::npos) << failed.error()[0].message;
  EXPECT_TRUE(fs::is_regular_file(s.user() / "user-after.toml"));
  EXPECT_EQ(s.presets_changed(), 0);
  EXPECT_EQ(s.engine_copies->size(), at_start + 1);
  // The engine keeps working with the last good list, while the state's own slot turns into the
  // error.
  EXPECT_EQ(s.engine_copies->back(), saved->list);

  // The stored list is now the error text, and every operation answers with it.
  const PresetSlot slot = s.list();
  ASSERT_FALSE(slot);
  EXPECT_EQ(state::save_preset(*s.state, std::nullopt, body("x")).error(),
            (std::vector<PresetError>{{std::nullopt, slot.error()}}));
  EXPECT_EQ(state::delete_preset(*s.state, "user-good").error(), slot.error());
  EXPECT_EQ(state::read_preset_file(*s.state, "user-good").error(), slot.error());
  EXPECT_EQ(state::export_preset_text(*s.state, "user-good").error(), slot.error());
  // The text is valid and replacing is allowed, so the stored load error is the one reason left
  // for the refusal.
  EXPECT_EQ(state::import_preset_text(*s.state, "a.toml", slurp(kShipped), true).error(),
            ImportError{ImportError::Invalid{slot.error()}});
}

// ---- delete ----

TEST(DeletePreset, RefusedWhileSavedReceiversUseIt) {
  Store s;
  ASSERT_TRUE(state::save_preset(*s.state, std::nullopt, body("Used")));
  config::AppConfig saved;
  // r1 is shown by its label A, r2 has an empty label and is shown by its id, and r3 uses another
  // preset and must not appear. That gives "A、r2".
  for (const auto& [id, label, preset] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"r1", "A", "user-used"}, {"r3", "B", "sample-plan"}, {"r2", "", "user-used"}}) {
    config::RadioConfig r;
    r.id = id;
    r.label = label;
    r.device.kind = config::DeviceSelector::RtlSdr{""};
    r.center_hz = 335'000'000;
    r.sample_rate = 2'048'000;
    r.gain.kind = config::GainConfig::None{};
    r.preset = preset;
    saved.radios.push_back(r);
  }
  // Written straight to the file the program reads its configuration from, since deletion is
  // judged by the saved receivers.
  ASSERT_TRUE(write_config_file(s.state->config_path(), saved));
  // Called for its side effect: it discards the event of the save above so that the later counts
  // start at zero.
  s.presets_changed();

  auto refused = state::delete_preset(*s.state, "user-used");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "無線機「A、r2」が使っているので削除できません");
  EXPECT_TRUE(fs::is_regular_file(s.user() / "user-used.toml"));

  EXPECT_EQ(state::delete_preset(*s.state, "sample-plan").error(), "標準プリセットは変更できません");
  EXPECT_EQ(state::delete_preset(*s.state, "user-gone").error(), "プリセットが見つかりません: user-gone");
  EXPECT_EQ(s.presets_changed(), 0);

  // Once the saved configuration no longer names it, it goes.
  saved.radios.erase(saved.radios.begin());
  // After the first erase r3 and r2 remain; this removes r2, leaving r3, which uses sample-plan.
  saved.radios.pop_back();
  ASSERT_TRUE(write_config_file(s.state->config_path(), saved));
  auto list = state::delete_preset(*s.state, "user-used");
  ASSERT_TRUE(list) << list.error();
  EXPECT_FALSE(fs::exists(s.user() / "user-used.toml"));
  ASSERT_EQ(list->presets.size(), 1u);
  EXPECT_EQ(list->presets[0].id, "sample-plan");
  EXPECT_EQ(*s.list(), *list);
  // The engine receives the shortened list too, so a deleted preset does not live on there.
  EXPECT_EQ(s.engine_copies->back(), *list);
  EXPECT_EQ(s.presets_changed(), 1);
}

// ---- import ----

TEST(ImportPresetText, StoresTheGivenTextAndAsksBeforeReplacing) {
  Store s;
  // The first line of the shipped file is replaced by a comment and a format line with extra
  // spaces. If the import rewrote the preset instead of storing the given text, these details
  // would be lost.
  const std::string text = "# my own plan\nformat = 1   # version\n" + slurp(kShipped).substr(slurp(kShipped).find('\n') + 1);
  auto imported = state::import_preset_text(*s.state, "C:\\plans\\My Plan.TOML", text, false);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->id, "myplan");
  EXPECT_EQ(slurp(s.user() / "myplan.toml"), text);
  EXPECT_EQ(s.presets_changed(), 1);

  const std::string other = "# replaced\n" + slurp(kShipped);
  // The error carries the id derived from the name, and the stored file must stay as it was until
  // the caller repeats the request with replacing allowed.
  EXPECT_EQ(state::import_preset_text(*s.state, "myplan.toml", other, false).error(),
            ImportError{ImportError::Exists{"myplan"}});
  EXPECT_EQ(slurp(s.user() / "myplan.toml"), text);
  auto replaced = state::import_preset_text(*s.state, "myplan.toml", other, true);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(slurp(s.user() / "myplan.toml"), other);
  // One event for the replacement; the refused attempt before it added none.
  EXPECT_EQ(s.presets_changed(), 1);

  // A built-in id goes under "user-"; a skipped file at the target counts as existing.
  auto builtin = state::import_preset_text(*s.state, "sample-plan.toml", text, false);
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->id, "user-sample-plan");
  EXPECT_EQ(slurp(s.dir / "builtin" / "sample-plan.toml"), slurp(kShipped));
  // This file appears after the last reload, so the loaded list does not know it. The refusal has
  // to come from looking at the folder, which protects files the user has put there since.
  put(s.user() / "broken.toml", "not toml [");
  EXPECT_EQ(state::import_preset_text(*s.state, "broken.toml", text, false).error(),
            ImportError{ImportError::Exists{"broken"}});
}

TEST(ImportPresetText, TextThatDoesNotParseWritesNothing) {
  Store s;
  // An unaccepted format number, a missing format and an unfinished string.
  const std::vector<std::string> bad = {"format = 2\n", "label = \"x\"\n", "format = 1\nlabel = \"\n"};
  for (const std::string& text : bad) {
    // Replacing is allowed here, so the refusal can only be due to the text, and the parser's own
    // errors are passed on unchanged.
    auto refused = state::import_preset_text(*s.state, "plan.toml", text, true);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), ImportError{ImportError::Invalid{config::parse_preset_file(text).error()}});
  }
  EXPECT_FALSE(fs::exists(s.user() / "plan.toml"));
  EXPECT_EQ(s.presets_changed(), 0);
}

// ---- read and export ----

TEST(ExportPresetText, ReadsTheFolderOfThePresetsOrigin) {
  Store s;
  auto builtin = state::export_preset_text(*s.state, "sample-plan");
  ASSERT_TRUE(builtin);
  // The file name offered for the export is the id plus ".toml", and the contents are those of the
  // file, not a rewritten preset.
  EXPECT_EQ(*builtin, (ExportedPreset{"sample-plan.toml", slurp(kShipped)}));

  ASSERT_TRUE(state::save_preset(*s.state, std::nullopt, body("Mine")));
  EXPECT_EQ(*state::read_preset_file(*s.state, "user-mine"), slurp(s.user() / "user-mine.toml"));
  EXPECT_EQ(state::export_preset_text(*s.state, "nope").error(), "プリセットが見つかりません: nope");

  // Files changed behind the program's back after the load.
  put(s.user() / "user-mine.toml", "label = ab\xe3\x81");
  // The ten characters of "label = ab" take indices 0 to 9. The byte e3 opens a three-byte
  // character at 10, but the file ends after two of them, hence incomplete rather than invalid.
  EXPECT_EQ(state::export_preset_text(*s.state, "user-mine").error(),
            "user-mine.toml: incomplete utf-8 byte sequence from index 10");
  put(s.user() / "user-mine.toml", "ab\xe3\x81z");
  // The same two bytes now start at index 2 and are followed by z, which cannot continue them, so
  // the sequence is invalid with a length of 2.
  EXPECT_EQ(state::export_preset_text(*s.state, "user-mine").error(),
            "user-mine.toml: invalid utf-8 sequence of 2 bytes from index 2");
  put(s.user() / "user-mine.toml", "\xff");
  // The byte ff cannot begin any UTF-8 character, so the length is 1 and the index 0.
  EXPECT_EQ(state::export_preset_text(*s.state, "user-mine").error(),
            "user-mine.toml: invalid utf-8 sequence of 1 bytes from index 0");
  fs::remove(s.user() / "user-mine.toml");
  // The preset is still in the loaded list, so the lookup succeeds and the error comes from
  // reading the file. Here the full path is given, unlike the bare file name of the UTF-8 errors.
  EXPECT_EQ(state::read_preset_file(*s.state, "user-mine").error(),
            (s.user() / "user-mine.toml").string() + ": No such file or directory (os error 2)");
  // On Linux a folder can be opened for reading and fails only at the read, with error 21, so this
  // covers a failure later than the missing file above.
  fs::create_directory(s.user() / "user-mine.toml");
  EXPECT_EQ(state::read_preset_file(*s.state, "user-mine").error(),
            (s.user() / "user-mine.toml").string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace orvek::app
