// The command table against its outside parties: the page's transport (facade.ts, read from the source tree) and
// the vocabulary the desktop shell promises (its 53 commands with their way of running; the console's 31 methods
// are checked with its dispatcher, web/tests/rpc_methods_test.cpp). A row that the page sends to the wrong face or
// with other keys, or a name the desktop promises and the table lacks, fails here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_paths.h"
#include "commands/registry.h"

namespace orvek::commands {
namespace {

using ::testing::UnorderedElementsAreArray;

// One command as facade.ts sends it: call() from both faces, desk() from the desktop only, web() from a browser
// only, with the keys of its argument object in the order written.
struct Sent {
  std::string how;
  std::string name;
  std::vector<std::string> keys;
};

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::vector<Sent> sent_by_the_page() {
  std::ifstream in(build_paths::facade_ts);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  // call("name"), call("name", { a, b: x ?? null }), desk("name", {...}, local), web("name", {...})
  const std::regex sent(R"re(\b(call|desk|web)\(\s*"([a-z_]+)"\s*(?:,\s*\{([^{}]*)\})?)re");
  std::vector<Sent> out;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), sent); it != std::sregex_iterator(); ++it) {
    Sent s{(*it)[1], (*it)[2], {}};
    std::stringstream members((*it)[3].str());
    std::string member;
    while (std::getline(members, member, ',')) {
      member = trimmed(member.substr(0, member.find(':')));
      if (!member.empty()) s.keys.push_back(member);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> row_keys(const Command& row) {
  std::vector<std::string> keys;
  for (const Key& k : row.keys) keys.emplace_back(k.key);
  return keys;
}

TEST(CommandTable, EveryCommandThePageSendsIsARowOfTheFaceItIsSentFromWithItsKeys) {
  const std::vector<Sent> sent = sent_by_the_page();
  ASSERT_GT(sent.size(), 40u) << "facade.ts read from " << build_paths::facade_ts;
  std::set<std::string> names;
  for (const Sent& s : sent) {
    names.insert(s.name);
    const Command* row = find_command(s.name);
    ASSERT_NE(row, nullptr) << s.how << "(\"" << s.name << "\")";
    if (s.how == "call") {
      EXPECT_EQ(row->offered, Offered::both) << s.name;
    } else if (s.how == "web") {
      EXPECT_EQ(row->offered, Offered::web) << s.name;
    } else {
      EXPECT_TRUE(on_desktop(row->offered)) << s.name;
      // The console offers a desktop-only command just to refuse it (the updater's), with its own answer.
      if (on_web(row->offered)) {
        EXPECT_EQ(row->prepare, nullptr) << s.name;
      }
    }
    EXPECT_EQ(s.keys, row_keys(*row)) << s.name;
  }
  EXPECT_GT(names.size(), 40u);
}

// The desktop's commands and how each runs.
struct DesktopCommand {
  std::string_view name;
  Runs runs;
};

constexpr Runs I = Runs::inline_call;
constexpr Runs K = Runs::task;
constexpr Runs P = Runs::task_pool;

constexpr DesktopCommand kDesktopCommands[] = {
    {"list_devices", K},          {"rtl_gains", P},
    {"soapy_status", I},          {"soapy_caps", P},
    {"get_presets", I},           {"save_preset", K},
    {"delete_preset", K},         {"import_preset_text", K},
    {"load_config_cmd", I},       {"save_config_cmd", I},
    {"apply_config", P},          {"apply_patch", P},
    {"restart_radio", P},         {"stop_all", P},
    {"set_iq_recording", P},      {"cu8_control", P},
    {"watch_constellation", I},   {"states", I},
    {"get_voice_tuning", I},      {"set_voice_tuning", P},
    {"clear_channel_gains", P},   {"tuning_preview", I},
    {"app_version", I},           {"list_output_files", P},
    {"read_jsonl", P},            {"list_calls", P},
    {"update_check", K},          {"update_install", K},
    {"audio_output_select", P},   {"set_web_console", P},
    {"web_console", K},           {"diagnostic_report_copy", K},
    {"diagnostic_report_save", K}, {"export_preset", K},
    {"import_preset", K},         {"pick_cu8_file", K},
    {"pick_output_dir", K},       {"close_settings", K},
    {"open_settings", K},         {"subscribe", K},
    {"read_wav", P},              {"request_storage_access", I},
    {"audio_outputs", P},         {"audio_priority", I},
    {"audio_output_clear", I},    {"audio_output_gains", I},
    {"audio_output_push", I},     {"audio_output_clear_track", I},
    {"set_update_beta", I},       {"update_settings", I},
    {"updater_configured", I},    {"pick_preset_file", K},
    {"storage_access", I},
};

TEST(CommandTable, TheDesktopOffersExactlyItsCommandsRunningAsPromised) {
  std::vector<std::string_view> offered, promised;
  for (const Command& row : command_table())
    if (on_desktop(row.offered)) offered.push_back(row.name);
  for (const DesktopCommand& c : kDesktopCommands) {
    promised.push_back(c.name);
    const Command* row = find_command(c.name);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(to_string(row->runs), to_string(c.runs)) << c.name;
  }
  EXPECT_THAT(offered, UnorderedElementsAreArray(promised));
}

TEST(CommandTable, EveryNameIsOneRowFoundByItsExactBytesOnly) {
  std::set<std::string_view> seen;
  for (const Command& row : command_table()) {
    EXPECT_TRUE(seen.insert(row.name).second) << row.name << " twice";
    EXPECT_EQ(find_command(row.name), &row) << row.name;
    EXPECT_EQ(row_index(row), static_cast<std::size_t>(&row - command_table().data()));
  }
  const std::string embedded_nul("states\0", 7);
  for (std::string_view name : {std::string_view("Stop_all"), std::string_view(""), std::string_view("stop_all "),
                                std::string_view("STATES"), std::string_view("state"),
                                std::string_view("audio_output_clear_track_"), std::string_view(embedded_nul)})
    EXPECT_EQ(find_command(name), nullptr) << name;
}

}  // namespace
}  // namespace orvek::commands
