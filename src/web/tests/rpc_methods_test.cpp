/*
 * Checks which names the web RPC accepts and the exact text of its failure replies. One list of
 * names feeds two tests: is_rpc_method must accept those names and refuse near misses, and the
 * rows the command table offers on the web must be the same set. Adding or removing a web command
 * therefore means changing this list as well. The other tests compare task failure texts, task ids
 * and error bodies with fixed expectations.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.h"
#include "web/rpc/dispatch.h"
#include "web/rpc/endpoint.h"

namespace orvek::web {
namespace {

constexpr const char* kMethods[] = {
    "list_devices",     "rtl_gains",          "soapy_status",        "soapy_caps",        "get_presets",
    "save_preset",      "delete_preset",      "import_preset_text",  "export_preset_text", "load_config_cmd",
    "save_config_cmd",  "apply_config",       "apply_patch",         "restart_radio",     "stop_all",
    "set_iq_recording", "cu8_control",        "watch_constellation", "states",            "get_voice_tuning",
    "set_voice_tuning", "clear_channel_gains", "tuning_preview",     "app_version",       "server_info",
    "check_path",       "list_output_files",  "read_jsonl",          "list_calls",        "update_check",
    "update_install"};

TEST(RpcMethodTable, ExactlyTheThirtyOneNamesByTheirBytes) {
  for (std::string m : kMethods) {
    EXPECT_TRUE(is_rpc_method(m)) << m;
    // The bounds are tight: "states" has 6 bytes and "watch_constellation" 19, so a shorter or
    // longer new name must move them.
    EXPECT_GE(m.size(), 6u) << m;
    EXPECT_LE(m.size(), 19u) << m;
    // Nothing is trimmed, folded or decoded.
    std::string upper = m;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    // "stop_all" gives "Stop_all" and "s%top_all" among others. Dropping the last letter works
    // only while no listed name is another one cut short by a letter.
    for (const std::string& near : {upper, m + " ", " " + m, m.substr(0, m.size() - 1), m + "\n",
                                    m.substr(0, 1) + "%" + m.substr(1)})
      EXPECT_FALSE(is_rpc_method(near)) << "[" << near << "]";
  }
  // The explicit length 12 keeps the NUL after the 11 characters of "server_info"; without it this
  // would be a valid name.
  for (std::string other : {std::string(), std::string("stopall"), std::string("get_preset"),
                            std::string("watch_constellations"), std::string("update"), std::string("subscribe"),
                            std::string("save_config"), std::string("load_config"), std::string("server_info\0", 12)})
    EXPECT_FALSE(is_rpc_method(other)) << other;
}

TEST(RpcMethodTable, TheCommandTableOffersTheConsoleNoOtherRow) {
  std::vector<std::string_view> offered;
  for (const commands::Command& row : commands::command_table())
    if (commands::on_web(row.offered)) offered.push_back(row.name);
  // Order is free but the match is one to one, so a missing, extra or repeated row fails.
  EXPECT_THAT(offered, ::testing::UnorderedElementsAreArray(kMethods));
}

TEST(RpcTaskFailureText, IdAndKindAsTheLogAndTheDeviceMethodsShowThem) {
  using K = TaskFailure::Kind;
  struct Case {
    TaskFailure failure;
    const char* want;
  } cases[] = {
      {{K::Cancelled, {}}, "task 7 was cancelled"},
      {{K::Panicked, {}}, "task 7 panicked"},
      {{K::Panicked, "boom"}, R"(task 7 panicked with message "boom")"},
      {{K::Panicked, "a \"quoted\"\nline\\"}, R"(task 7 panicked with message "a \"quoted\"\nline\\")"},
      {{K::Panicked, "装置が無い"}, R"(task 7 panicked with message "装置が無い")"},
      {{K::Panicked, "\xff"}, "task 7 panicked with message \"\xEF\xBF\xBD\""},  // always valid UTF-8
  };
  // The id is passed apart from the failure. Inside the quotes a newline must come out as a
  // backslash and an n, while Japanese text stays unescaped.
  for (const auto& c : cases) EXPECT_EQ(rpc_task_failure_text(7, c.failure), c.want) << c.want;
}

TEST(RpcTaskIds, RiseWithEveryJob) {
  const auto a = next_rpc_task_id();
  const auto b = next_rpc_task_id();
  // Only the order is checked, so a gap between the two ids would pass.
  EXPECT_GT(b, a);
}

TEST(RpcErrorBody, OneMemberWrittenCompactly) {
  const Response r = rpc_error_response(RpcError{415, std::string(kWrongContentType)});
  EXPECT_EQ(r, (Response{415, {{"Content-Type", "application/json"}},
                         R"({"error":"Content-Type は application/json にしてください"})"}));
  EXPECT_EQ(rpc_error_response(RpcError{404, "知らないコマンドです: a\"b\\"}).body,
            R"({"error":"知らないコマンドです: a\"b\\"})");
}

}  // namespace
}  // namespace orvek::web
