/*
 * Checks reading and writing the beta choice on real files in a fresh folder, and the rule for
 * when updates count as configured. Reading has one answer for all trouble, false, while writing
 * reports the reason. The write tests read the file back both as raw text and through the loader,
 * so the two halves are held to the same format.
 */
#include "desktop/update/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/json/parse.h"
#include "desktop/update/tests/test_kit.h"

namespace orvek::desktop::update {
namespace {

namespace fs = std::filesystem;

using testing::put;
using testing::slurp;

// The whole file must be valid before its flag counts: a repeated key, text after the object or a
// byte that is not UTF-8 in another key gives false even where beta is true.
TEST(UpdateSettingsRead, ContentsGiveTheBetaFlag) {
  testing::TempDir dir;
  const struct {
    std::string_view text;
    bool beta;
  } cases[] = {
      {R"({"beta":true})", true},
      {"{\"beta\":true}\n  \t", true},
      {R"({"beta":true,"channel":"x"})", true},
      {R"({"other":1,"beta":true})", true},
      {R"({})", false},
      {R"({"beta":false})", false},
      {R"({"beta":true,"beta":true})", false},
      {R"({"beta":"true"})", false},
      {R"({"beta":1})", false},
      {"", false},
      {R"({"beta":true} x)", false},
      {R"([true])", false},
      {"{\"beta\":true,\"n\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.path() / "update.json";
    // Opening the file for writing truncates it, so nothing of the previous case remains.
    put(p, c.text);
    EXPECT_EQ(load_update_settings(p), c.beta) << c.text;
  }
  EXPECT_FALSE(load_update_settings(dir.path() / "missing.json"));
  EXPECT_FALSE(load_update_settings(dir.path()));  // a folder where the file should be
}

TEST(UpdateSettingsWrite, CreatesTheFolderAndWritesCompactly) {
  testing::TempDir dir;
  // Two levels are missing, so the save has to create both.
  const fs::path folder = dir.path() / "a" / "b";
  const fs::path p = folder / "update.json";
  ASSERT_TRUE(save_update_settings(p, true));
  EXPECT_EQ(slurp(p), R"({"beta":true})");
  EXPECT_TRUE(load_update_settings(p));
  ASSERT_TRUE(save_update_settings(p, false));
  EXPECT_EQ(slurp(p), R"({"beta":false})");
  EXPECT_FALSE(load_update_settings(p));
  std::vector<fs::path> left;
  // Lists the folder to show that the temporary file used for writing is gone after both saves.
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"update.json"});
}

TEST(UpdateSettingsWrite, FailuresAreTheFileSystemsText) {
  testing::TempDir dir;
  // A file where the folder should be: the folder cannot be made.
  put(dir.path() / "data", "x");
  // Fails while creating the folder, before anything is written.
  auto r = save_update_settings(dir.path() / "data" / "update.json", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  // A folder where the file should be: the rename fails and the folder stays.
  fs::create_directories(dir.path() / "update.json" / "inner");
  // Here the parent exists, so the save gets as far as replacing the target; the inner folder
  // keeps the target from being empty. Only the presence of an error text is checked, not its
  // wording.
  r = save_update_settings(dir.path() / "update.json", true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(fs::is_directory(dir.path() / "update.json"));
  EXPECT_EQ(save_failed_text("boom"), "更新の設定を保存できません: boom");
}

TEST(UpdaterConfigured, OnlyANonEmptyEndpointListCounts) {
  const struct {
    std::string_view section;
    bool configured;
  } cases[] = {
      {R"({"endpoints":["https://x/latest.json"],"pubkey":"k"})", true},
      {R"({"endpoints":[1]})", true},  // the entries are not examined here
      {R"({"endpoints":[]})", false},
      {R"({"endpoints":"https://x/latest.json"})", false},
      {R"({"pubkey":"k"})", false},
      {R"(null)", false},
      {R"([["https://x"]])", false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.section);
    // The section must parse first, so that a false answer comes from its shape and not from
    // broken JSON.
    ASSERT_TRUE(v) << c.section;
    EXPECT_EQ(updater_config(*v), c.configured) << c.section;
  }
}

}  // namespace
}  // namespace orvek::desktop::update
