// The shell's rules that need no window: what the opener takes, which file a path serves, the reply envelopes,
// channel arguments and the scripted dialogs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/parse.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/dialogs.h"
#include "desktop/shell/invocation.h"
#include "desktop/shell/opener.h"

namespace orvek::desktop::shell {
namespace {

// One row of the table: the text given to check_open_url and whether it must come back as a value
// or as an error.
struct UrlCase {
  const char* url;
  bool opens;
};

class OpenerRule : public ::testing::TestWithParam<UrlCase> {};

// Runs once per row, so a refused or wrongly accepted URL does not hide the rows after it. The
// failure message prints the returned URL or the error text, whichever the result holds.
TEST_P(OpenerRule, OnlyWellFormedHttpAndHttpsWithAHost) {
  const auto r = check_open_url(GetParam().url);
  EXPECT_EQ(r.has_value(), GetParam().opens) << GetParam().url << ": " << (r ? *r : r.error());
  if (r) {
    EXPECT_EQ(*r, GetParam().url);  // handed on unchanged
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, OpenerRule,
    ::testing::Values(UrlCase{"https://example.org/", true}, UrlCase{"http://127.0.0.1:8080/a?b=c#d", true},
                      UrlCase{"HTTPS://EXAMPLE.ORG/", true}, UrlCase{"https://[::1]/", true},
                      UrlCase{"file:///etc/passwd", false}, UrlCase{"FILE:///etc/passwd", false},
                      UrlCase{"javascript:alert(1)", false}, UrlCase{"data:text/html,<b>x</b>", false},
                      UrlCase{"ftp://example.org/", false}, UrlCase{"smb://host/share", false},
                      UrlCase{"orvek://app/index.html", false}, UrlCase{"https:///path", false},
                      UrlCase{"https://", false}, UrlCase{"example.org", false}, UrlCase{"", false},
                      UrlCase{"https://example.org/a b", false}, UrlCase{"https://example.org/\n", false},
                      UrlCase{"https://example.org/;rm%20-rf%20~;$(id)", true},  // one argument, never a shell
                      UrlCase{"-https://example.org/", false}));

TEST(AssetRule, PathsResolveAsTheConsoleServesThem) {
  // Knows two files, keyed without a leading slash, so resolve_asset has to strip the slashes
  // before it asks.
  const AssetLookup lookup = [](std::string_view p) -> std::optional<Asset> {
    if (p == "index.html") return Asset{"INDEX", "text/html"};
    if (p == "assets/app-1a2b.js") return Asset{"JS", "text/javascript"};
    return std::nullopt;
  };
  struct Case {
    const char* path;
    const char* body;  // nullptr: nothing served
  };
  // An unknown page path such as /settings falls back to the index, but anything under assets must
  // exist: /assets/missing.js gives nothing instead of HTML. Paths with "..", a percent escape or
  // a backslash get neither the file nor the index; /%61ssets/app-1a2b.js is not decoded to the
  // script's name.
  for (const Case& c : {Case{"/", "INDEX"}, Case{"", "INDEX"}, Case{"/index.html", "INDEX"},
                        Case{"/assets/app-1a2b.js", "JS"}, Case{"//assets/app-1a2b.js", "JS"},
                        Case{"/assets/missing.js", nullptr}, Case{"/assets", nullptr}, Case{"/settings", "INDEX"},
                        Case{"/deep/page", "INDEX"}, Case{"/assets/../index.html", nullptr},
                        Case{"/%61ssets/app-1a2b.js", nullptr}, Case{"/assets\\app-1a2b.js", nullptr}}) {
    const auto a = resolve_asset(lookup, c.path);
    if (!c.body) {
      EXPECT_FALSE(a) << c.path;
    } else {
      // Stops the whole test on a miss, because the next line dereferences the result.
      ASSERT_TRUE(a) << c.path;
      EXPECT_EQ(a->bytes, c.body) << c.path;
    }
  }
}

TEST(AssetRule, WithoutALookupNothingIsServed) {
  // With an empty lookup even the paths that normally fall back to the index yield nothing.
  for (const char* path : {"/", "", "/index.html", "/settings", "/assets/app-1a2b.js"})
    EXPECT_FALSE(resolve_asset({}, path)) << path;
  EXPECT_TRUE(asset_headers({}, "/index.html").empty());
}

TEST(Envelope, KeepsTheAnswerTextWhole) {
  // The second member is already JSON text and is pasted in as it stands: "null" becomes a JSON
  // null, not a quoted string.
  EXPECT_EQ(envelope_text({true, "null"}), R"({"ok":true,"value":null})");
  EXPECT_EQ(envelope_text({false, R"([{"code":"x"}])"}), R"({"ok":false,"error":[{"code":"x"}]})");
  EXPECT_EQ(bytes_envelope_text("AAEC"), R"({"ok":true,"bytes":"AAEC"})");
  // These are fixed texts, not results of envelope_text; only their parsing is checked, with a
  // negative zero and non-ASCII text.
  for (const char* t : {R"({"ok":true,"value":-0.0})", R"({"ok":false,"error":"理由"})"})
    EXPECT_TRUE(json::parse(t)) << t;
}

TEST(InvocationAnswers, ExactlyOnceWhicheverWay) {
  std::vector<Answer> got;
  // The callback writes to got by reference, so got is declared first and outlives the invocation.
  Invocation inv("cmd", json::Value(nullptr), "main", [&](Answer a) { got.push_back(std::move(a)); });
  EXPECT_TRUE(inv.args().is_object());  // a missing object reads as {}
  // The first answer wins and returns true. The two later ones return false and must not reach the
  // callback, which is why got holds a single entry.
  EXPECT_TRUE(inv.reject(json::Array{1, "a"}));
  EXPECT_FALSE(inv.resolve(nullptr));
  EXPECT_FALSE(inv.resolve_bytes({1, 2}));
  ASSERT_EQ(got.size(), 1u);
  // std::get throws if the rejection arrived as another kind of answer, so this also checks the
  // alternative.
  const auto& j = std::get<JsonAnswer>(got[0]);
  EXPECT_FALSE(j.ok);
  EXPECT_EQ(j.json, R"([1,"a"])");
}

TEST(InvocationChannels, ReadFromTheArgumentObject) {
  struct Fake : Channel {
    bool send(std::string) override { return true; }
    bool alive() const override { return true; }
  };
  std::vector<std::uint64_t> asked;
  auto args = json::parse(R"({"onEvent":{"__orvek_channel":7},"bad":{"__orvek_channel":-1},"text":"x"})");
  ASSERT_TRUE(args);
  // The last argument turns a channel id into a channel; recording each id shows which arguments
  // got that far.
  Invocation inv("subscribe", *args, "main", [](Answer) {}, [&](std::uint64_t id) {
    asked.push_back(id);
    return std::make_shared<Fake>();
  });
  EXPECT_TRUE(inv.channel("onEvent"));
  // Each failure has its own wording: an absent key is named, a string is quoted, and an object
  // with an unusable id such as -1 is reported as a map.
  EXPECT_EQ(inv.channel("missing").error().message, "missing field `missing`");
  EXPECT_EQ(inv.channel("text").error().message, R"(invalid type: string "x", expected a channel)");
  EXPECT_EQ(inv.channel("bad").error().message, "invalid type: map, expected a channel");
  // Only id 7 was looked up; the other three arguments failed before that step.
  EXPECT_THAT(asked, ::testing::ElementsAre(7u));
}

TEST(ScriptedDialogsTest, AnswerInTurnAndKeepWhatWasAsked) {
  ScriptedDialogs d;
  d.push_path("/tmp/a.cu8");
  d.push_path(std::nullopt);
  d.push_choice(true);
  using Path = std::optional<std::optional<std::string>>;  // answered, and the path if one was chosen
  EXPECT_EQ(d.open_file({"開く", {{"IQ", {"*.cu8"}}}}).blocking_wait(), Path(std::string("/tmp/a.cu8")));
  // std::in_place builds an outer optional that holds an empty path, meaning answered but
  // cancelled. Path(std::nullopt) would be an empty outer optional, meaning no answer at all.
  EXPECT_EQ(d.save_file({"保存", "orvek-report-1.txt", {}}).blocking_wait(), Path(std::in_place, std::nullopt));
  EXPECT_EQ(d.pick_folder({"出力先"}).blocking_wait(), Path(std::in_place, std::nullopt));  // nothing left: cancelled
  // The scripted choice is still here although pick_folder found no path left, so paths and
  // choices do not use each other up.
  EXPECT_EQ(d.ask({"確認", "消しますか", MessageKind::warning}).blocking_wait(), std::optional<bool>(true));
  // With no choice left the answer is false, not a missing one.
  EXPECT_EQ(d.ask({"確認", "もう一度", MessageKind::warning}).blocking_wait(), std::optional<bool>(false));
  const auto asked = d.asked();
  // Requests that found the script empty are recorded too: three for paths and two questions make
  // five.
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0].kind, ScriptedDialogs::Kind::open_file);
  EXPECT_EQ(std::get<SaveFileOptions>(asked[1].request).file_name, "orvek-report-1.txt");
  EXPECT_EQ(asked[2].kind, ScriptedDialogs::Kind::pick_folder);
  EXPECT_EQ(std::get<MessageOptions>(asked[3].request).message, "消しますか");
}

}  // namespace
}  // namespace orvek::desktop::shell
