/*
 * Runs the settings command of the web console against a real file and real loopback ports. A test
 * passes JSON argument text through the fixture's set(), then compares the reply or rejection with
 * the expected text, and looks at web.json in a scratch directory and at what the port answers.
 * The fixture holds one console and the task runtime it was built with, and block_on runs each
 * coroutine to its end from the test's own thread. Later calls in a test build on the file and the
 * running console that earlier calls left, so their order matters.
 */
#include "web/console/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "base/log.h"
#include "web/tests/console_test_kit.h"
#include "web/tests/run_program.h"

namespace orvek::web {
namespace {

namespace fs = std::filesystem;
using web::testing::accepts;
using web::testing::Client;
using web::testing::free_port;
using web::testing::PortHolder;
using web::testing::ScratchDir;

// Gives the raw bytes, so a comparison also notices a change in spacing or key order. A file that
// cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The HTTP status curl gets for GET / on the port, with the credential when one is given.
std::string curl_status(std::uint16_t port, const std::string& credential = {}) {
  // The body goes to /dev/null, which leaves the status code as the sole output. curl prints 000
  // when it gets no HTTP answer, and --max-time stops a silent server from hanging the test.
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"};
  // curl takes the credential as user:password and sends it as Basic authentication; without -u
  // the request carries none.
  if (!credential.empty()) argv.insert(argv.end(), {"-u", credential});
  argv.push_back(fmt::format("http://127.0.0.1:{}/", port));
  return web::testing::run_program(argv, "").out;
}

class WebConsoleCommands : public ::testing::Test {
 protected:
  // A fresh runtime and console for each test, with no web.json in the directory until a test or
  // the command writes one.
  void SetUp() override {
    rt = std::move(*TaskRuntime::start({.name = "cmd-test", .worker_threads = 2, .max_blocking_threads = 8}));
    console = std::make_unique<web::WebConsole>(web_json(), nullptr, *rt);
  }
  void TearDown() override {
    // Off again, so that no server task outlives the test.
    if (auto locked = block_on(*rt, console->lock()); locked && locked->running_console()) {
      ASSERT_TRUE(block_on(*rt, web::stop_web_console(std::move(*locked->running_console()), *rt)));
      // Moving out of the optional leaves it engaged with a moved-from value; the reset makes it
      // say that nothing runs.
      locked->running_console().reset();
    }
    // The console was given a reference to the runtime, so it goes first, while the runtime is
    // still alive.
    console.reset();
    rt->shutdown();
  }
  fs::path web_json() const { return dir.path() / "web.json"; }

  // The command as the page calls it: the reply's JSON text, or the rejection's message.
  std::expected<std::string, std::string> set(std::string_view args) {
    auto v = json::parse(args);
    EXPECT_TRUE(v) << args;
    // Two results are nested here: the outer one tells whether the task ran to its end, the inner
    // one is the command's own answer. The check looks at the outer one alone, so a rejection
    // passes through to the caller as an ordinary value.
    auto r = block_on(*rt, set_web_console_command(*console, std::move(*v)));
    EXPECT_TRUE(r) << "the command broke off";
    return std::move(*r);
  }
  web::WebConsoleStatus status() { return *block_on(*rt, web_console(*console)); }
  // The running console's shared state, to tell one console from the next.
  std::shared_ptr<web::ConsoleState> running_state() {
    auto locked = *block_on(*rt, console->lock());
    // Handing out shared ownership makes the pointer comparison reliable: while a test holds the
    // old state, its address cannot be reused for the state of a new console.
    return locked.running_console() ? locked.running_console()->console_state : nullptr;
  }
  // Saves through the same function as the product code, so the file a test starts from is in the
  // product's own format.
  void store(const web::WebSettings& s) { ASSERT_TRUE(web::save_web_settings(web_json(), s)); }

  // Declared first and therefore destroyed last, so the directory is still there while the console
  // and the runtime go away.
  ScratchDir dir;
  std::unique_ptr<TaskRuntime> rt;
  std::unique_ptr<web::WebConsole> console;
};

TEST_F(WebConsoleCommands, UnreadableArgumentsAreRejectedBeforeAnythingHappens) {
  struct Case {
    const char* args;
    const char* message;
  };
  // The expected text shows the order of decoding: `enabled` is read before `port`, so an empty
  // array, which has neither, is reported for `enabled`. A null is a wrong type for `enabled`, not
  // a missing key, and 70000 is over the u16 limit of 65535.
  const Case cases[] = {
      {R"({"port":4000})",
       "invalid args `enabled` for command `set_web_console`: command set_web_console missing required key enabled"},
      {R"([])",
       "invalid args `enabled` for command `set_web_console`: command set_web_console missing required key enabled"},
      {R"({"enabled":null,"port":4000})",
       "invalid args `enabled` for command `set_web_console`: invalid type: unit value, expected a boolean"},
      {R"({"enabled":true})",
       "invalid args `port` for command `set_web_console`: command set_web_console missing required key port"},
      {R"({"enabled":true,"port":70000})",
       "invalid args `port` for command `set_web_console`: invalid value: integer `70000`, expected u16"},
      {R"({"enabled":true,"port":4000,"hosts":"127.0.0.1"})",
       "invalid args `hosts` for command `set_web_console`: invalid type: string \"127.0.0.1\", expected a sequence"},
      {R"({"enabled":true,"port":4000,"auth":{"type":"reset"}})",
       "invalid args `auth` for command `set_web_console`: unknown variant `reset`, expected `set` or `clear`"},
      {R"({"enabled":true,"port":4000,"auth":{"type":"set","user":"u"}})",
       "invalid args `auth` for command `set_web_console`: missing field `password`"},
  };
  for (const auto& c : cases) {
    auto r = set(c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.message);
  }
  // One check after the loop covers all cases: there was no file at the start, so a save in any of
  // them would show here.
  EXPECT_FALSE(fs::exists(web_json()));
}

TEST_F(WebConsoleCommands, PortAndHostChecksComeFirstAndLeaveTheFileAsItWas) {
  // The stored port is 5000 while the cases ask for 4000 or 1023, so a save would change the bytes
  // compared below.
  store({false, 5000, {"127.0.0.1"}, std::nullopt});
  const std::string before = read_file(web_json());
  struct Case {
    const char* args;
    const char* message;
  };
  // All cases have enabled false, so the checks apply even when no console is to start. 1023 is
  // one below the lowest port allowed. Spaces, the ideographic space U+3000 and an empty string
  // all trim to nothing, so that list counts as empty. With two bad hosts the first one is named.
  const Case cases[] = {
      {R"({"enabled":false,"port":1023})", "ポートは 1024〜65535 の範囲で指定してください"},
      {R"({"enabled":false,"port":4000,"hosts":[]})", "待ち受けるホストを 1 つ以上指定してください"},
      {R"({"enabled":false,"port":4000,"hosts":["  ","\u3000",""]})", "待ち受けるホストを 1 つ以上指定してください"},
      {R"({"enabled":false,"port":4000,"hosts":["127.0.0.1","bad host!","worse host?"]})",
       "IP アドレスかホスト名を指定してください: bad host!"},
  };
  for (const auto& c : cases) {
    auto r = set(c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(read_file(web_json()), before) << c.args;
  }
}

TEST_F(WebConsoleCommands, AcceptedHostsAreTrimmedNormalisedAndKeptOnce) {
  struct Case {
    const char* hosts;  // JSON
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {R"([" localhost ","localhost"])", {"localhost"}},
      {R"(["LocalHost.","\u3000127.0.0.1\t","localhost"])", {"localhost", "127.0.0.1"}},
      {R"(["0:0::0","::"])", {"::"}},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal braces to fmt; the lone pair takes the hosts. Port 1024 is the
    // lowest one accepted.
    auto r = set(fmt::format(R"({{"enabled":false,"port":1024,"hosts":{}}})", c.hosts));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(web::load_web_settings(web_json()).hosts, c.stored) << c.hosts;
  }
  // null keeps what is stored, even an empty list; 65535 is the top of the range.
  store({false, 5000, {}, std::nullopt});
  ASSERT_TRUE(set(R"({"enabled":false,"port":65535,"hosts":null})"));
  // An empty list written as [] is rejected, as the test above shows, but one already in the file
  // survives a null. Comparing the whole settings also shows that the port did move from 5000 to
  // 65535.
  EXPECT_EQ(web::load_web_settings(web_json()), (web::WebSettings{false, 65535, {}, std::nullopt}));
}

TEST_F(WebConsoleCommands, CredentialChecksNameTheUserBeforeThePassword) {
  struct Case {
    const char* auth;
    const char* message;
  };
  // The first case has both fields empty, and the user's message wins. A colon cannot be part of
  // the user name because Basic authentication splits user and password at the first one.
  const Case cases[] = {
      {R"({"type":"set","user":"","password":""})", "ユーザー名が空です"},
      {R"({"type":"set","user":"a:b","password":"pw"})", "ユーザー名に「:」は使えません"},
      {R"({"type":"set","user":"admin","password":""})", "パスワードが空です"},
  };
  for (const auto& c : cases) {
    auto r = set(fmt::format(R"({{"enabled":false,"port":4000,"auth":{}}})", c.auth));
    ASSERT_FALSE(r) << c.auth;
    EXPECT_EQ(r.error(), c.message);
    EXPECT_FALSE(fs::exists(web_json())) << c.auth;
  }
  // The same password twice: two salts, two hashes; the stored one verifies and the reply names the user.
  ASSERT_TRUE(set(R"({"enabled":false,"port":4000,"auth":{"type":"set","user":"admin","password":"pw"}})"));
  // Read before the second call, which overwrites the stored hash.
  const auto first = web::load_web_settings(web_json()).auth;
  auto second_reply = set(R"({"enabled":false,"port":4000,"auth":{"type":"set","user":"admin","password":"pw"}})");
  ASSERT_TRUE(second_reply);
  const auto second = web::load_web_settings(web_json()).auth;
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->password_hash, second->password_hash);
  // The prefix of the hash string pins the algorithm and its cost: Argon2id with 19456 KiB of
  // memory, two passes and one lane.
  EXPECT_TRUE(first->password_hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << first->password_hash;
  // The calls gave no hosts and there was no file at first, so the default pair appears. The reply
  // carries the user's name but neither the password nor its hash.
  EXPECT_EQ(*second_reply,
            R"({"enabled":false,"port":4000,"hosts":["127.0.0.1","localhost"],"url":null,"error":null,"auth_user":"admin"})");
  // "clear" removes it from the file altogether.
  ASSERT_TRUE(set(R"({"enabled":false,"port":4000,"auth":{"type":"clear"}})"));
  // The exact text shows that the auth key is left out, not written as null.
  EXPECT_EQ(read_file(web_json()), R"({"enabled":false,"port":4000,"hosts":["127.0.0.1","localhost"]})");
}

TEST_F(WebConsoleCommands, AUserOnLoopbackSignsInWithCurlAndNobodyElseGetsIn) {
  const std::uint16_t port = free_port();
  auto r = set(fmt::format(
      R"({{"enabled":true,"port":{},"hosts":["127.0.0.1"],"auth":{{"type":"set","user":"admin","password":"s3cret"}}}})",
      port));
  ASSERT_TRUE(r) << r.error();
  // The port occurs twice in the reply, hence the numbered {0}.
  EXPECT_EQ(*r, fmt::format(R"({{"enabled":true,"port":{0},"hosts":["127.0.0.1"],"url":"http://127.0.0.1:{0}",)"
                            R"("error":null,"auth_user":"admin"}})",
                            port));
  EXPECT_EQ(curl_status(port, "admin:s3cret"), "200");
  // A missing credential and a wrong password get the same status.
  EXPECT_EQ(curl_status(port), "401");
  EXPECT_EQ(curl_status(port, "admin:wrong"), "401");
  EXPECT_TRUE(web::load_web_settings(web_json()).enabled);
}

TEST_F(WebConsoleCommands, NoConsoleOffLoopbackWithoutACredential) {
  const std::uint16_t port = free_port();
  // All three refusals below give this text, which names the listening address at fault and not
  // the setting that was changed.
  const std::string refused =
      fmt::format("ループバック以外（0.0.0.0:{}）で待ち受けるには、ユーザーとパスワードを設定してください", port);
  // Nothing runs: the start refuses before it binds.
  auto r = set(fmt::format(R"({{"enabled":true,"port":{},"hosts":["0.0.0.0"]}})", port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refused);
  EXPECT_FALSE(fs::exists(web_json()));
  EXPECT_FALSE(accepts("127.0.0.1", port));

  // A console runs on that port: the change would restart it, and is refused before the file is saved.
  ASSERT_TRUE(set(fmt::format(R"({{"enabled":true,"port":{},"hosts":["127.0.0.1"]}})", port)));
  const std::string before = read_file(web_json());
  // Kept for comparison, since a restart to the same settings would leave the port answering just
  // as before.
  const auto state = running_state();
  r = set(fmt::format(R"({{"enabled":true,"port":{},"hosts":["0.0.0.0"]}})", port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refused);
  EXPECT_EQ(read_file(web_json()), before);
  EXPECT_EQ(running_state(), state) << "the running console was touched";
  EXPECT_EQ(curl_status(port), "200");

  // Clearing the credential of a console off loopback is refused the same way.
  ASSERT_TRUE(set(fmt::format(
      R"({{"enabled":true,"port":{},"hosts":["0.0.0.0"],"auth":{{"type":"set","user":"admin","password":"pw"}}}})", port)));
  EXPECT_EQ(curl_status(port), "401");
  r = set(fmt::format(R"({{"enabled":true,"port":{},"auth":{{"type":"clear"}}}})", port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refused);
  EXPECT_TRUE(web::load_web_settings(web_json()).auth);
  EXPECT_EQ(curl_status(port), "401");
}

TEST_F(WebConsoleCommands, ChangesStartRestartMoveAndStopTheConsole) {
  // Installed before the first change, so that it collects the messages of the whole sequence
  // checked at the end.
  log::RingSink sink;
  const std::uint16_t port = free_port();
  const std::string enable = fmt::format(R"({{"enabled":true,"port":{},"hosts":["127.0.0.1"]}})", port);

  // Start path.
  ASSERT_TRUE(set(enable));
  const auto first = running_state();
  ASSERT_TRUE(first);
  EXPECT_EQ(curl_status(port), "200");

  // The same settings again: saved again, neither stopped nor restarted.
  const std::string saved = read_file(web_json());
  // Same settings in different spacing: if the bytes match `saved` again afterwards, the command
  // has really rewritten the file.
  web::testing::write_text(web_json(), fmt::format("{{ \"enabled\": true, \"port\": {}, \"hosts\": [\"127.0.0.1\"] }}\n", port));
  ASSERT_TRUE(set(enable));
  EXPECT_EQ(read_file(web_json()), saved);
  EXPECT_EQ(running_state(), first);

  // A new credential while a browser holds a keep-alive connection: a restart on the same port.
  {
    Client browser(port);
    browser.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Reads the page to its end, so the connection is idle when the restart comes.
    ASSERT_TRUE(browser.read("</html>"));
    ASSERT_TRUE(set(fmt::format(R"({{"enabled":true,"port":{},"auth":{{"type":"set","user":"u","password":"p"}}}})", port)));
    EXPECT_TRUE(browser.read().has_value()) << "the old connection stayed open";
  }
  const auto second = running_state();
  EXPECT_NE(second, first);
  EXPECT_EQ(curl_status(port), "401");
  EXPECT_EQ(curl_status(port, "u:p"), "200");

  // "clear" while it runs with a credential: a restart without authentication; "clear" again only saves.
  ASSERT_TRUE(set(fmt::format(R"({{"enabled":true,"port":{},"auth":{{"type":"clear"}}}})", port)));
  const auto third = running_state();
  EXPECT_NE(third, second);
  EXPECT_EQ(curl_status(port), "200");
  // Nothing is left to clear, so the effective settings equal the running ones and the console
  // stays.
  ASSERT_TRUE(set(fmt::format(R"({{"enabled":true,"port":{},"auth":{{"type":"clear"}}}})", port)));
  EXPECT_EQ(running_state(), third);

  // A move to a port another program holds: the old console keeps running and the file keeps the old port.
  PortHolder other("127.0.0.1");
  ASSERT_NE(other.port(), 0);
  auto moved = set(fmt::format(R"({{"enabled":true,"port":{},"hosts":["127.0.0.1"]}})", other.port()));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), fmt::format("ポート {} は、ほかのプログラムが使っています。別の番号にしてください", other.port()));
  // A new port can be tried while the old console still listens, so a failure costs nothing; a
  // restart on the same port has no such way back, as the next test shows.
  EXPECT_EQ(running_state(), third);
  EXPECT_EQ(web::load_web_settings(web_json()).port, port);
  EXPECT_EQ(curl_status(port), "200");

  // A move to a free port: the new one listens, the old one is closed.
  const std::uint16_t next = free_port();
  auto reply = set(fmt::format(R"({{"enabled":true,"port":{},"hosts":["127.0.0.1"]}})", next));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(curl_status(next), "200");
  EXPECT_FALSE(accepts("127.0.0.1", port));
  EXPECT_EQ(status().port, next);

  // Disabling saves, then stops; disabling again only saves.
  reply = set(fmt::format(R"({{"enabled":false,"port":{}}})", next));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, fmt::format(R"({{"enabled":false,"port":{},"hosts":["127.0.0.1"],"url":null,"error":null,)"
                                R"("auth_user":null}})",
                                next));
  EXPECT_FALSE(accepts("127.0.0.1", next));
  EXPECT_FALSE(web::load_web_settings(web_json()).enabled);
  ASSERT_TRUE(set(fmt::format(R"({{"enabled":false,"port":{}}})", next)));

  const auto texts = sink.texts("orvek_app::web");
  const std::vector<std::string> expected_in_order{
      fmt::format("web console を http://127.0.0.1:{} で待ち受けている（127.0.0.1）", port),
      fmt::format("web console を、設定を変えて [127.0.0.1:{}] で待ち受け直した", port),
      fmt::format("web console を http://127.0.0.1:{} で待ち受けている（127.0.0.1）", next),
      "web console を止めた",
  };
  // Each search begins at the last match, so the messages must come in this order, with others
  // allowed between them. The four texts differ, so one entry cannot match twice.
  auto at = texts.begin();
  for (const auto& e : expected_in_order) {
    at = std::find(at, texts.end(), e);
    ASSERT_NE(at, texts.end()) << "missing or out of order: " << e;
  }
  // Neither the restarts, the move nor the second disable may report a stop.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "web console を止めた"), 1);
}

TEST_F(WebConsoleCommands, ARestartThatCannotBindGivesUpAfterItsRetriesAndReportsTheError) {
  const std::uint16_t port = free_port();
  ASSERT_TRUE(set(fmt::format(R"({{"enabled":true,"port":{},"hosts":["127.0.0.1"]}})", port)));
  // Another program holds the port on 127.0.0.2, which the changed host list adds.
  PortHolder other("127.0.0.2", port);
  ASSERT_EQ(other.port(), port);
  const std::string busy = fmt::format("ポート {} は、ほかのプログラムが使っています。別の番号にしてください", port);
  auto r = set(fmt::format(R"({{"enabled":true,"port":{},"hosts":["127.0.0.1","127.0.0.2"]}})", port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), busy);
  // The settings stay saved, nothing runs, and the status shows the error until the next good change.
  EXPECT_EQ(web::load_web_settings(web_json()).hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_FALSE(accepts("127.0.0.1", port));
  EXPECT_EQ(status(), (web::WebConsoleStatus{true, port, {"127.0.0.1", "127.0.0.2"}, std::nullopt, busy, std::nullopt}));
  EXPECT_EQ(status().error, busy) << "reading the status cleared the error";
  ASSERT_TRUE(set(fmt::format(R"({{"enabled":true,"port":{},"hosts":["127.0.0.1"]}})", port)));
  EXPECT_EQ(status().error, std::nullopt);
  EXPECT_TRUE(status().url);
}

TEST_F(WebConsoleCommands, ADamagedFileIsNamedInAWarningAndItsCredentialIsGone) {
  log::RingSink sink;
  // The hash is a number where a string belongs. The command below does not mention auth, so from
  // a readable file the user would have been kept.
  web::testing::write_text(web_json(), R"({"enabled":false,"port":4000,"auth":{"user":"admin","password_hash":1}})");
  auto r = set(R"({"enabled":false,"port":4000})");
  ASSERT_TRUE(r);
  const auto texts = sink.texts("orvek_app::web");
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts[0].starts_with(web_json().string() + " を読めないので")) << texts[0];
  EXPECT_EQ(web::load_web_settings(web_json()).auth, std::nullopt);
}

}  // namespace
}  // namespace orvek::web
