// Loading the two preset folders, on real temporary folders.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/build_paths.h"
#include "base/json/write.h"
#include "config/preset_file.h"
#include "config/preset_library.h"

namespace {

using namespace orvek;
using namespace orvek::config;
namespace fs = std::filesystem;

// The text comes from the real writer, so these files follow the format the loader reads. The
// result is dereferenced unchecked, so a label passed here has to be one the writer accepts.
std::string preset_text(std::string_view label) {
  PresetBody b{std::string(label), 335'000'000, "orv-std",
               {{"d1", "下り", 335'100'000, Direction::Down, ChannelKind::Data, std::nullopt, "g"}}};
  return *render_preset_file(b);
}

class PresetLibrary : public testing::Test {
 protected:
  // The folder name joins the process id and the test name, so tests running at the same time in
  // separate processes don't share files. Removing the root first clears what an aborted run with
  // the same name may have left, since a stray preset would change the expected lists.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("orvek-presets-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    standard_ = root_ / "standard";
    user_ = root_ / "user";
    fs::remove_all(root_);
    fs::create_directories(standard_);
    fs::create_directories(user_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a following load() reads it. Binary mode keeps the bytes exactly as given.
  static void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  std::expected<PresetList, std::string> load() const { return load_presets(standard_, user_); }

  // Flattens each preset to "id:origin:label", so one comparison covers the order, which folder
  // won and whose contents were kept.
  static std::vector<std::string> ids(const PresetList& l) {
    std::vector<std::string> out;
    for (const Preset& p : l.presets) out.push_back(p.id + ":" + std::string(to_string(p.origin)) + ":" + p.label);
    return out;
  }

  fs::path root_;
  fs::path standard_;
  fs::path user_;
};

// Origin outranks id: "a" from the user folder comes after "b" from the standard one. The user's
// "x" removes the standard "x" and is listed among the user presets, so the id appears once.
TEST_F(PresetLibrary, OrdersByOriginThenIdAndUserReplacesStandard) {
  put(standard_ / "b.toml", preset_text("B"));
  put(standard_ / "a2.toml", preset_text("A2"));
  put(standard_ / "x.toml", preset_text("X std"));
  put(user_ / "a.toml", preset_text("A"));
  put(user_ / "x.toml", preset_text("X user"));
  auto l = load();
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(ids(*l), (std::vector<std::string>{"a2:standard:A2", "b:standard:B", "a:user:A", "x:user:X user"}));
  EXPECT_TRUE(l->skipped.empty());
}

// The records are expected in byte order of the file names: '.' (0x2E), 'A' (0x41), then 'a',
// where "a-1" precedes "a_1" because '-' is 0x2D and '_' is 0x5F.
TEST_F(PresetLibrary, UserFilesThatCannotBeUsedAreSkippedInNameOrder) {
  put(standard_ / "x.toml", preset_text("X std"));
  put(user_ / "x.toml", "format = 1\nlabel = \n");           // broken: the standard one stays
  put(user_ / "a_1.toml", "format = 3\n");                    // newer
  put(user_ / "a-1.toml", "label = \"\xFF\"\n");              // not UTF-8
  put(user_ / "Abc.toml", preset_text("upper"));
  // std::filesystem sees a leading dot as part of the stem and gives this name an empty
  // extension(), yet the file must still be recorded as having a bad id.
  put(user_ / ".toml", preset_text("empty id"));
  // Ignored without a record.
  put(user_ / "y.TOML", preset_text("Y"));
  put(user_ / "y.toml.bak", preset_text("Y"));
  put(user_ / "notes.txt", "hello");
  put(user_ / "bad\xFFname.toml", preset_text("not Unicode"));
  // A folder and a link without a target both carry the right suffix, but neither is a regular
  // file, so they leave no record.
  fs::create_directories(user_ / "z.toml");
  fs::create_symlink(root_ / "nowhere", user_ / "dangling.toml");

  auto l = load();
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(ids(*l), (std::vector<std::string>{"x:standard:X std"}));
  // This has to be an ASSERT: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(l->skipped.size(), 5u);
  EXPECT_EQ(l->skipped[0], (SkippedPreset{".toml", std::string(kBadPresetId)}));
  EXPECT_EQ(l->skipped[1], (SkippedPreset{"Abc.toml", std::string(kBadPresetId)}));
  EXPECT_EQ(l->skipped[2], (SkippedPreset{"a-1.toml", "UTF-8 のテキストではありません"}));
  EXPECT_EQ(l->skipped[3], (SkippedPreset{"a_1.toml", "このファイルは新しい版のアプリが必要です（format = 3）"}));
  EXPECT_EQ(l->skipped[4].file, "x.toml");
  EXPECT_TRUE(l->skipped[4].reason.starts_with("TOML: ")) << l->skipped[4].reason;
}

TEST_F(PresetLibrary, AFileThatFailsToReadIsSkippedWithTheSystemReason) {
  // Reading /proc/self/mem from its start fails even for root, unlike a file without read permission.
  if (!fs::exists("/proc/self/mem")) GTEST_SKIP();
  put(standard_ / "x.toml", preset_text("X"));
  // The link gives the unreadable file a preset name inside the user folder. TearDown removes the
  // link itself, not its target.
  fs::create_symlink("/proc/self/mem", user_ / "mem.toml");
  auto l = load();
  ASSERT_TRUE(l) << l.error();
  ASSERT_EQ(l->skipped.size(), 1u);
  EXPECT_EQ(l->skipped[0].file, "mem.toml");
  EXPECT_TRUE(l->skipped[0].reason.starts_with("読み込めません: ")) << l->skipped[0].reason;
}

// The standard folder is held to a stricter rule than the user's: being empty, or holding one bad
// file, fails the whole load. SetUp leaves it empty, which is the first case.
TEST_F(PresetLibrary, StandardFolderProblemsFailTheLoad) {
  auto l = load();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), standard_.string() + ": プリセットがありません");

  put(standard_ / "a.toml", preset_text("A"));
  // Both b.toml and c.toml are bad, and the expected error names b.toml, the first by name. The
  // valid a.toml doesn't rescue the load.
  put(standard_ / "b.toml", "format = 1\n");
  put(standard_ / "c.toml", "broken");
  l = load();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().starts_with((standard_ / "b.toml").string() + ": TOML: missing field `label`")) << l.error();

  fs::remove(standard_ / "b.toml");
  fs::remove(standard_ / "c.toml");
  // The same bad id in the user folder is only skipped; here it is an error.
  put(standard_ / "Abc.toml", preset_text("upper"));
  l = load();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), (standard_ / "Abc.toml").string() + ": " + std::string(kBadPresetId));
}

TEST_F(PresetLibrary, MissingFoldersAndFilesWhereFoldersShouldBe) {
  fs::remove_all(standard_);
  auto l = load();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().starts_with(standard_.string() + ": ")) << l.error();

  // The path is free after remove_all, so put() creates a regular file where the folder was.
  put(standard_, "a file");
  l = load();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().starts_with(standard_.string() + ": ")) << l.error();

  fs::remove(standard_);
  fs::create_directories(standard_);
  put(standard_ / "a.toml", preset_text("A"));
  fs::remove_all(user_);  // no user folder: no user presets, nothing skipped
  l = load();
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->presets.size(), 1u);
  EXPECT_TRUE(l->skipped.empty());

  put(user_, "a file");  // a file where the user's folder should be: the same
  l = load();
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->presets.size(), 1u);
  EXPECT_TRUE(l->skipped.empty());

  fs::remove(user_);
  fs::create_directories(user_);  // an empty user folder
  l = load();
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->presets.size(), 1u);
  EXPECT_TRUE(l->skipped.empty());
}

TEST_F(PresetLibrary, JsonFormOfTheList) {
  // The list is built by hand, so only the writer is under test. The unset pair must still appear,
  // as null.
  PresetList l{{{"a", PresetOrigin::User, "A", 1, "t",
                 {{"c", "C", 2, Direction::Up, ChannelKind::Common, std::nullopt, "g"}}}},
               {{"b.toml", "why"}}};
  std::string out;
  json::Writer w(out);
  write_json(w, l);
  EXPECT_EQ(out, R"({"presets":[{"id":"a","origin":"user","label":"A","center_hz":1,"tables":"t","channels":[)"
                 R"({"id":"c","name":"C","freq_hz":2,"direction":"up","kind":"common","pair":null,"group":"g"}]}],)"
                 R"("skipped":[{"file":"b.toml","reason":"why"}]})");
}

// The missing user folder counts as empty, so only the shipped presets are loaded. As one bad
// standard file fails the load, success speaks for the folder as a whole.
TEST(ShippedPresets, LoadWithoutProblems) {
  auto l = load_presets(fs::path(build_paths::source_dir) / "data" / "presets", "/nonexistent-user-folder");
  ASSERT_TRUE(l) << l.error();
  EXPECT_FALSE(l->presets.empty());
}

}  // namespace
