/*
 * Checks how console settings travel between memory and the JSON file, and how they are turned
 * into what a client sees. Settings built in a test are saved, then read back as values or as raw
 * bytes; broken files go through the same reader and must yield defaults plus a reason. Further
 * tests cover the parsing of a login change, the status reply, the browser URL, and the merge of
 * stored settings with a running console. Tests that touch files each make their own folder, so
 * none depends on another's leftovers.
 */
#include "web/console/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/json/parse.h"
#include "base/testing/temp_folder.h"
#include "web/console/console.h"

namespace orvek::web {
namespace {

namespace fs = std::filesystem;

class TempDir : public orvek::testing::TempFolder {
 public:
  TempDir() : orvek::testing::TempFolder("web-settings") {}
};

// Binary mode keeps bytes such as "\r\n" and a byte-order mark as given. The stream is a
// temporary, so the file is flushed and closed before the next statement reads it. The parent
// folder must already exist, since a stream creates none.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
// Takes the bytes unformatted, white space included, so comparisons are exact. A file that cannot
// be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Without `auth` the settings carry no login, which is not the same as a login with empty texts.
WebSettings with(bool enabled, std::uint16_t port, std::vector<std::string> hosts,
                 std::optional<WebAuth> auth = std::nullopt) {
  return WebSettings{enabled, port, std::move(hosts), std::move(auth)};
}
// Spelled out here instead of being taken from WebSettings{}, so a changed default shows up as a
// failing test.
const std::vector<std::string> kDefaultHosts{"127.0.0.1", "localhost"};

// `set_aside` is needed beside `expected` because a rejected file also yields the defaults:
// {"auth":null} and {"port":null} both give WebSettings{}, but only the second reports a problem.
struct ReadCase {
  const char* what;
  std::string text;
  WebSettings expected;
  bool set_aside;  // the file exists but was not usable
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase; a failing case is then shown by its description.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class WebJsonReader : public ::testing::TestWithParam<ReadCase> {};

// Both entry points read the same file and must agree on the settings; only read_web_settings_file
// is also asked for the reason.
TEST_P(WebJsonReader, ReadsOrFallsBackToTheDefaults) {
  const auto& c = GetParam();
  TempDir dir;
  write_file(dir.path() / "web.json", c.text);
  auto loaded = read_web_settings_file(dir.path() / "web.json");
  EXPECT_EQ(loaded.settings, c.expected);
  EXPECT_EQ(loaded.problem.has_value(), c.set_aside) << loaded.problem.value_or("");
  EXPECT_EQ(load_web_settings(dir.path() / "web.json"), c.expected);
}

// Rejection covers the whole file: {"port":8080,"auth":{"user":"u"}} gives the default port 35262,
// not 8080. A key left out keeps its default, whereas an empty host list stays empty. Null is
// accepted for "auth" alone, and 8e3 is refused although it equals 8000. Unknown keys are skipped,
// inside "auth" too, but a repeated key is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebJsonReader,
    ::testing::Values(
        ReadCase{"port alone", R"({"port":8080})", with(false, 8080, kDefaultHosts), false},
        ReadCase{"enabled with no hosts", R"({"enabled":true,"hosts":[]})", with(true, 35262, {}), false},
        ReadCase{"a low port is kept", R"({"port":80})", with(false, 80, kDefaultHosts), false},
        ReadCase{"auth null", R"({"auth":null})", WebSettings{}, false},
        ReadCase{"full", R"({"enabled":true,"port":40000,"hosts":["0.0.0.0"],"auth":{"user":"u","password_hash":"h","x":1}})",
                 with(true, 40000, {"0.0.0.0"}, WebAuth{"u", "h"}), false},
        ReadCase{"unknown key skipped", R"({"enabled":true,"theme":"dark"})", with(true, 35262, kDefaultHosts), false},
        ReadCase{"white space around", " \n{\"port\":2000}\r\n ", with(false, 2000, kDefaultHosts), false},
        ReadCase{"auth without hash", R"({"port":8080,"auth":{"user":"u"}})", WebSettings{}, true},
        ReadCase{"port too large", R"({"port":70000})", WebSettings{}, true},
        ReadCase{"port negative", R"({"port":-1})", WebSettings{}, true},
        ReadCase{"port with a fraction", R"({"port":8080.5})", WebSettings{}, true},
        ReadCase{"port with an exponent", R"({"port":8e3})", WebSettings{}, true},
        ReadCase{"port null", R"({"port":null})", WebSettings{}, true},
        ReadCase{"enabled null", R"({"enabled":null})", WebSettings{}, true},
        ReadCase{"hosts null", R"({"hosts":null})", WebSettings{}, true},
        ReadCase{"a host not a text", R"({"hosts":["a",1]})", WebSettings{}, true},
        ReadCase{"a repeated key", R"({"port":1,"port":2})", WebSettings{}, true},
        ReadCase{"a repeated key inside auth", R"({"auth":{"user":"a","user":"b","password_hash":"h"}})",
                 WebSettings{}, true},
        ReadCase{"empty file", "", WebSettings{}, true},
        ReadCase{"the text null", "null", WebSettings{}, true},
        ReadCase{"text after the object", R"({"port":8080} x)", WebSettings{}, true},
        ReadCase{"byte-order mark", "\xEF\xBB\xBF{\"port\":8080}", WebSettings{}, true}));

// Absence is a normal state, unlike an empty file, which counts as a problem in the cases above.
TEST(WebJsonFile, MissingFileOrFolderGivesTheDefaultsWithoutComplaint) {
  TempDir dir;
  for (const auto& p : {dir.path() / "web.json", dir.path() / "no" / "such" / "web.json"}) {
    auto loaded = read_web_settings_file(p);
    EXPECT_EQ(loaded.settings, with(false, 35262, kDefaultHosts));
    EXPECT_FALSE(loaded.problem);
  }
}

// Pins the key order, the lack of spaces and of a final newline, and that "auth" is left out
// entirely when there is no login.
TEST(WebJsonFile, DefaultsAreWrittenByteForByte) {
  TempDir dir;
  ASSERT_TRUE(save_web_settings(dir.path() / "web.json", WebSettings{}));
  EXPECT_EQ(read_file(dir.path() / "web.json"), R"({"enabled":false,"port":35262,"hosts":["127.0.0.1","localhost"]})");
}

TEST(WebJsonFile, SavedSettingsReadBackEqual) {
  TempDir dir;
  const WebSettings cases[] = {
      WebSettings{},
      with(true, 65535, {}),
      with(true, 1024, {"::", "0.0.0.0", "コンソール.example"}, WebAuth{"ユーザー \"q\"\\", "$argon2id$v=19$m=19456,t=2,p=1$x$y"}),
  };
  // Each round saves to the same path, so later ones also replace an existing file. The byte
  // comparison after the loop sees the last case, so that one must stay last.
  for (const auto& s : cases) {
    ASSERT_TRUE(save_web_settings(dir.path() / "web.json", s));
    auto loaded = read_web_settings_file(dir.path() / "web.json");
    EXPECT_EQ(loaded.settings, s);
    EXPECT_FALSE(loaded.problem);
  }
  // Non-ASCII stays UTF-8, escapes only where JSON needs them; "auth" comes last.
  EXPECT_EQ(read_file(dir.path() / "web.json"),
            "{\"enabled\":true,\"port\":1024,\"hosts\":[\"::\",\"0.0.0.0\",\"コンソール.example\"],"
            "\"auth\":{\"user\":\"ユーザー \\\"q\\\"\\\\\",\"password_hash\":\"$argon2id$v=19$m=19456,t=2,p=1$x$y\"}}");
}

TEST(WebJsonFile, SaveCreatesTheFolderOwnerOnlyAndSurvivesALeftoverTemporaryFile) {
  TempDir dir;
  const fs::path p = dir.path() / "a" / "b" / "web.json";
  ASSERT_TRUE(fs::create_directories(p.parent_path()));
  // A leftover under the name the save uses for its temporary file must neither block it nor
  // remain afterwards.
  write_file(dir.path() / "a" / "b" / "web.json.tmp", "half a file");
  const WebSettings s = with(true, 4000, {"127.0.0.1"}, WebAuth{"u", "hash"});
  ASSERT_TRUE(save_web_settings(p, s));
  EXPECT_EQ(load_web_settings(p), s);
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "web.json.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file-type bits that stat also puts in st_mode; 0600 is read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the password hash";

  // Neither "new" nor "deeper" exists yet, so the save has to create both levels.
  const fs::path fresh = dir.path() / "new" / "deeper" / "web.json";
  ASSERT_TRUE(save_web_settings(fresh, s));
  EXPECT_EQ(load_web_settings(fresh), s);
}

TEST(WebJsonFile, AFailedSaveLeavesTheOldFileAndSaysWhy) {
  TempDir dir;
  const fs::path p = dir.path() / "web.json";
  ASSERT_TRUE(save_web_settings(p, with(true, 5000, {"127.0.0.1"})));
  // A folder where the temporary file goes cannot be removed as a file (works as root too).
  fs::create_directories(dir.path() / "web.json.tmp" / "inside");
  // The "inside" folder keeps the obstacle non-empty, so removing it as an empty folder fails as
  // well. The new values differ from the stored ones, so finding port 5000 afterwards shows the
  // old file was not touched.
  auto saved = save_web_settings(p, with(false, 6000, {"127.0.0.1"}));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("web console の設定を保存できません: ")) << saved.error();
  EXPECT_NE(saved.error().find("(os error"), std::string::npos) << saved.error();
  EXPECT_EQ(load_web_settings(p), with(true, 5000, {"127.0.0.1"}));

  // A file where the folder should be.
  write_file(dir.path() / "plain", "x");
  // The parent path is a plain file, so no folder can be made there and no file opened below it.
  auto blocked = save_web_settings(dir.path() / "plain" / "web.json", WebSettings{});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("web console の設定を保存できません: ")) << blocked.error();
}

struct AuthCase {
  const char* json;
  std::optional<AuthChange> expected;  // none: unreadable
};

// Tags are case-sensitive and extra members are ignored. Empty texts pass at this stage, while a
// missing or non-text member, or a value that is not an object, is refused.
TEST(AuthChangeArgument, ReadsTheTwoTagsExactly) {
  const AuthCase cases[] = {
      {R"({"type":"clear","user":"x"})", AuthChange{AuthClear{}}},
      {R"({"type":"set","user":"u","password":"p","extra":1})", AuthChange{AuthSet{"u", "p"}}},
      {R"({"type":"set","user":"","password":""})", AuthChange{AuthSet{"", ""}}},
      {R"({"type":"set","user":"u"})", std::nullopt},
      {R"({"type":"set","password":"p"})", std::nullopt},
      {R"({"type":"set","user":1,"password":"p"})", std::nullopt},
      {R"({"type":"reset"})", std::nullopt},
      {R"({"type":"Set","user":"u","password":"p"})", std::nullopt},
      {R"({"user":"u","password":"p"})", std::nullopt},
      {R"("clear")", std::nullopt},
  };
  for (const auto& c : cases) {
    // The refused inputs are valid JSON too, so the refusal must come from read_auth_change, not
    // from the parser.
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto r = read_auth_change(*v);
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.json;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
      continue;
    }
    // Must come before the std::get calls below, which would throw if the expected value held the
    // other alternative.
    ASSERT_EQ(r->index(), c.expected->index()) << c.json;
    if (auto* s = std::get_if<AuthSet>(&*r)) {
      EXPECT_EQ(s->user, std::get<AuthSet>(*c.expected).user);
      EXPECT_EQ(s->password, std::get<AuthSet>(*c.expected).password);
    }
  }
  EXPECT_EQ(read_auth_change(*json::parse(R"({"type":"reset"})")).error(),
            "unknown variant `reset`, expected `set` or `clear`");
  EXPECT_EQ(read_auth_change(*json::parse(R"({"type":"set","user":"u"})")).error(), "missing field `password`");
}

// Missing values are written as null with their keys kept, unlike the settings file, which drops
// an absent "auth".
TEST(ConsoleStatusReply, KeysInOrderAndMissingTextsAsNull) {
  EXPECT_EQ(encode_web_console_status({false, 35262, {"127.0.0.1"}, std::nullopt, std::nullopt, std::nullopt}),
            R"({"enabled":false,"port":35262,"hosts":["127.0.0.1"],"url":null,"error":null,"auth_user":null})");
  EXPECT_EQ(encode_web_console_status({true, 40000, {}, "http://127.0.0.1:40000", std::nullopt, "管理者"}),
            R"({"enabled":true,"port":40000,"hosts":[],"url":"http://127.0.0.1:40000","error":null,"auth_user":"管理者"})");
}

// Only the first host counts. A wildcard cannot be browsed to, so it becomes the loopback address
// of its own family, also when spelled differently: "0:0::0" is treated like "::". IPv6 addresses
// are shortened and bracketed, and names pass unchanged.
TEST(ConsoleUrls, TheFirstEntryAsABrowserOpensIt) {
  struct Case {
    std::vector<std::string> hosts;
    std::string url;
  };
  const Case cases[] = {
      {{}, "http://127.0.0.1:40000"},
      {{"0.0.0.0", "192.168.1.20"}, "http://127.0.0.1:40000"},
      {{"::"}, "http://[::1]:40000"},
      {{"0:0::0"}, "http://[::1]:40000"},
      {{"2001:db8::1"}, "http://[2001:db8::1]:40000"},
      {{"2001:0db8:0:0:0:0:0:1"}, "http://[2001:db8::1]:40000"},
      {{"192.168.1.20"}, "http://192.168.1.20:40000"},
      {{"localhost", "127.0.0.1"}, "http://localhost:40000"},
      {{"console.example"}, "http://console.example:40000"},
  };
  for (const auto& c : cases) EXPECT_EQ(web_console_urls(c.hosts, 40000), c.url) << c.hosts.size();
}

// The file says disabled on 35262 while the running console listens on 40000, so each expected
// value reveals its source. While it runs, the address wins and the error is dropped; the user
// name comes from the file either way.
TEST(ConsoleStatus, RunningConsoleOverridesTheStoredStateAndTheLastErrorShowsOnlyWhenStopped) {
  TempDir dir;
  const fs::path p = dir.path() / "web.json";
  ASSERT_TRUE(save_web_settings(p, with(false, 35262, {"127.0.0.1"}, WebAuth{"admin", "h"})));
  RunningConsole running;
  running.addresses.push_back(*SocketAddress::from_ip("127.0.0.1", 40000));
  const std::optional<std::string> error = "ポート 35262 は、ほかのプログラムが使っています。別の番号にしてください";
  EXPECT_EQ(web_console_status(p, &running, error),
            (WebConsoleStatus{true, 40000, {"127.0.0.1"}, "http://127.0.0.1:40000", std::nullopt, "admin"}));
  EXPECT_EQ(web_console_status(p, nullptr, error),
            (WebConsoleStatus{false, 35262, {"127.0.0.1"}, std::nullopt, error, "admin"}));
}

}  // namespace
}  // namespace orvek::web
