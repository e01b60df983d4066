/*
 * Checks the guard that decides, before a handler runs, whether a request may go on. admit_request
 * judges the host, from the Host header and the authority in the target, and the origin for the
 * requests that need it; a refusal sets a once-only warning flag in AllowedHosts. guard_request
 * wraps this around a next handler and answers 403 itself. The log level is shared by the whole
 * process, so the tests that change it set it back to Info.
 */
#include "web/guard/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "base/task.h"
#include "web/guard/hosts.h"

namespace orvek::web {
namespace {

RequestView req(std::string method, std::string target, std::vector<HeaderField> headers) {
  return RequestView{std::move(method), std::move(target), std::move(headers)};
}
// GET of / gets no origin check, so with this request the host rules alone decide.
RequestView get_host(std::string host) { return req("GET", "/", {{"Host", std::move(host)}}); }

// hosts holds raw entries for from_list; an empty list still admits IP addresses, localhost and
// names under .ts.net.
struct GuardCase {
  const char* what;
  std::vector<std::string> hosts;
  RequestView request;
  bool admitted;
};

// GoogleTest finds this by argument-dependent lookup and names the parameter with it; otherwise it
// would dump the object's raw bytes.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.what; }

class Guard : public ::testing::TestWithParam<GuardCase> {
 protected:
  // Each case builds its own AllowedHosts, so without this each refusal would log its warning.
  void SetUp() override { log::set_level(log::Level::Off); }
  void TearDown() override { log::set_level(log::Level::Info); }
};

TEST_P(Guard, AdmitsOrRefuses) {
  const auto& c = GetParam();
  auto allowed = AllowedHosts::from_list(c.hosts);
  EXPECT_EQ(admit_request(*allowed, c.request), c.admitted) << c.what;
}

// The first entry matches as receiver.example, after trimming, lower-casing and dropping the final
// dot. The second matches a Host whose whole text is box:80a, because a port that is not all
// digits is not split off.
const std::vector<std::string> kListed = {" Receiver.Example. ", "box:80a"};

// A host is reduced before the lookup: RECEIVER.EXAMPLE.:8080 loses the numeric port, its capitals
// and the final dot and becomes receiver.example. Brackets must hold an IPv6 address, followed by
// nothing or by a colon and digits. A Host header must be single and made of visible ASCII. The
// authority of an absolute target stands in for a missing Host header, but not for an empty one;
// when both are there, both must be allowed, so a good Host cannot cover for a foreign target or
// the reverse.
INSTANTIATE_TEST_SUITE_P(
    HostHeader, Guard,
    ::testing::Values(
        GuardCase{"IPv4 with port", {}, get_host("127.0.0.1:35262"), true},
        GuardCase{"IPv4 with a trailing dot", {}, get_host("10.0.0.1."), true},
        GuardCase{"bracketed IPv6 with port", {}, get_host("[::1]:35262"), true},
        GuardCase{"bracketed IPv6 without port", {}, get_host("[fe80::1]"), true},
        GuardCase{"bracketed IPv6 then a bare colon", {}, get_host("[::1]:"), false},
        GuardCase{"bracketed IPv6 then a letter", {}, get_host("[::1]x"), false},
        GuardCase{"bracketed IPv6 with a lettered port", {}, get_host("[::1]:8a"), false},
        GuardCase{"IPv4 in brackets", {}, get_host("[1.2.3.4]"), false},
        GuardCase{"unclosed bracket", {}, get_host("[::1"), false},
        GuardCase{"localhost", {}, get_host("localhost"), true},
        GuardCase{"LOCALHOST with a trailing dot", {}, get_host("LOCALHOST."), true},
        GuardCase{"a dot alone", {}, get_host("."), false},
        GuardCase{"a port alone", {}, get_host(":8080"), false},
        GuardCase{"IPv4 with a leading zero is no address", {}, get_host("01.2.3.4"), false},
        GuardCase{"unlisted name", {}, get_host("receiver.example"), false},
        GuardCase{"listed name with port", kListed, get_host("receiver.example:8080"), true},
        GuardCase{"listed name in capitals, trailing dot and port", kListed, get_host("RECEIVER.EXAMPLE.:8080"), true},
        GuardCase{"lettered port makes the whole text the name", kListed, get_host("receiver.example:80a"), false},
        GuardCase{"the whole text listed", kListed, get_host("box:80a"), true},
        GuardCase{"mesh name", {}, get_host("box-1.ts.net"), true},
        GuardCase{"mesh name in capitals with port", {}, get_host("Box-1.TS.NET:443"), true},
        GuardCase{"mesh name with two labels", {}, get_host("a.b.ts.net"), true},
        GuardCase{"the mesh suffix alone", {}, get_host(".ts.net"), false},
        GuardCase{"mesh name holding '_'", {}, get_host("a_b.ts.net"), false},
        GuardCase{"two Host headers", {}, req("GET", "/", {{"Host", "localhost"}, {"host", "localhost"}}), false},
        GuardCase{"a space inside", {}, get_host("local host"), false},
        GuardCase{"a tab at the end", {}, get_host("localhost\t"), false},
        GuardCase{"a byte above 126", {}, get_host("localhost\x7f"), false},
        GuardCase{"a UTF-8 byte", {}, get_host("l\xC3\xA9"), false},
        GuardCase{"an empty Host", {}, get_host(""), false},
        GuardCase{"no Host, authority in the target", {}, req("GET", "http://localhost:8080/x", {}), true},
        GuardCase{"no Host, unknown authority", {}, req("GET", "http://evil.example/x", {}), false},
        GuardCase{"no Host and no authority", {}, req("GET", "/", {}), false},
        GuardCase{"an empty Host is not replaced by the authority", {},
                  req("GET", "http://localhost/x", {{"Host", ""}}), false},
        GuardCase{"header name in any case", {}, req("GET", "/", {{"hOsT", "localhost"}}), true},
        GuardCase{"an allowed Host beside a target naming another host", {},
                  req("GET", "http://evil.example/api/files/a.wav", {{"Host", "127.0.0.1:8080"}}), false},
        GuardCase{"an allowed Host beside a target naming an allowed host", kListed,
                  req("GET", "http://RECEIVER.example.:8080/x", {{"Host", "127.0.0.1:8080"}}), true},
        GuardCase{"a target naming an allowed host beside a foreign Host", {},
                  req("GET", "http://127.0.0.1/x", {{"Host", "evil.example"}}), false},
        GuardCase{"a target whose authority holds user information", {},
                  req("GET", "http://127.0.0.1@evil.example/x", {{"Host", "127.0.0.1"}}), false}));

RequestView with_origin(std::string method, std::string target, std::vector<HeaderField> extra) {
  // localhost is admitted without being listed, so a refusal of a request built here comes from
  // the origin rules.
  std::vector<HeaderField> h = {{"Host", "localhost:8080"}};
  for (auto& e : extra) h.push_back(std::move(e));
  return req(std::move(method), std::move(target), std::move(h));
}

INSTANTIATE_TEST_SUITE_P(
    SameOrigin, Guard,
    ::testing::Values(
        GuardCase{"GET / from a foreign page without Origin", {}, with_origin("GET", "/", {}), true},
        GuardCase{"GET / needs no origin check", {}, with_origin("GET", "/", {{"Origin", "http://evil.example"}}), true},
        GuardCase{"download whose Origin names another host", {},
                  with_origin("GET", "/api/files/a.wav", {{"Origin", "http://other:8080"}}), false},
        GuardCase{"remote call from the same origin in other letter case", {},
                  with_origin("POST", "/api/rpc/states", {{"Origin", "http://LOCALHOST:8080"}}), true},
        GuardCase{"scheme letters in any case", {},
                  with_origin("POST", "/api/rpc/states", {{"Origin", "HTTPS://localhost:8080"}}), true},
        GuardCase{"Sec-Fetch-Site cross-site", {},
                  with_origin("POST", "/api/rpc/x", {{"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}}),
                  false},
        GuardCase{"Sec-Fetch-Site same-site", {},
                  with_origin("POST", "/api/rpc/x", {{"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "same-site"}}),
                  false},
        GuardCase{"Sec-Fetch-Site Same-Origin in capitals", {},
                  with_origin("POST", "/api/rpc/x",
                              {{"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "Same-Origin"}}),
                  false},
        GuardCase{"Sec-Fetch-Site same-origin", {},
                  with_origin("POST", "/api/rpc/x",
                              {{"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "same-origin"}}),
                  true},
        GuardCase{"Sec-Fetch-Site none without Origin", {}, with_origin("POST", "/x", {{"Sec-Fetch-Site", "none"}}), true},
        GuardCase{"Sec-Fetch-Site twice", {},
                  with_origin("POST", "/x", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "none"}}), false},
        GuardCase{"X-Forwarded-Proto https against an http origin", {},
                  with_origin("POST", "/api/rpc/x", {{"Origin", "http://localhost:8080"}, {"X-Forwarded-Proto", "https"}}),
                  false},
        GuardCase{"X-Forwarded-Proto https with an https origin", {},
                  with_origin("POST", "/api/rpc/x",
                              {{"Origin", "https://localhost:8080"}, {"X-Forwarded-Proto", " HTTPS\t"}}),
                  true},
        GuardCase{"X-Forwarded-Proto twice", {},
                  with_origin("POST", "/api/rpc/x",
                              {{"Origin", "https://localhost:8080"}, {"X-Forwarded-Proto", "https"},
                               {"X-Forwarded-Proto", "https"}}),
                  false},
        GuardCase{"X-Forwarded-Proto without Origin is not looked at", {},
                  with_origin("POST", "/api/rpc/x", {{"X-Forwarded-Proto", "gopher"}}), true},
        GuardCase{"Upgrade WebSocket from another origin", {},
                  with_origin("GET", "/events", {{"Upgrade", "WebSocket"}, {"Origin", "http://evil.example"}}), false},
        GuardCase{"websocket in a later Upgrade token", {},
                  with_origin("GET", "/events",
                              {{"Upgrade", "h2c"}, {"Upgrade", "foo,  websocket "}, {"Origin", "http://evil.example"}}),
                  false},
        GuardCase{"an Upgrade that is no WebSocket", {},
                  with_origin("GET", "/events", {{"Upgrade", "h2c"}, {"Origin", "http://evil.example"}}), true},
        GuardCase{"POST without Origin or Sec-Fetch-Site", {}, with_origin("POST", "/api/rpc/x", {}), true},
        GuardCase{"Origin null", {}, with_origin("POST", "/api/rpc/x", {{"Origin", "null"}}), false},
        GuardCase{"Origin http:// alone", {}, with_origin("POST", "/api/rpc/x", {{"Origin", "http://"}}), false},
        GuardCase{"Origin of another scheme", {}, with_origin("POST", "/api/rpc/x", {{"Origin", "ftp://localhost:8080"}}),
                  false},
        GuardCase{"two Origin headers", {},
                  with_origin("POST", "/api/rpc/x",
                              {{"Origin", "http://localhost:8080"}, {"Origin", "http://localhost:8080"}}),
                  false},
        GuardCase{"Origin without the port of the Host", {},
                  with_origin("POST", "/api/rpc/x", {{"Origin", "http://localhost"}}), false},
        GuardCase{"DELETE of / from another origin", {},
                  with_origin("DELETE", "/", {{"Origin", "http://evil.example"}}), false},
        GuardCase{"OPTIONS below /api/ is checked", {},
                  with_origin("OPTIONS", "/api/rpc/x", {{"Origin", "http://evil.example"}}), false},
        GuardCase{"HEAD of a page is not", {}, with_origin("HEAD", "/index.html", {{"Origin", "http://evil.example"}}),
                  true},
        GuardCase{"the path of an absolute-form target", {},
                  req("GET", "http://localhost:8080/api/files/a.wav", {{"Origin", "http://evil.example"}}), false},
        GuardCase{"/api without a slash is a page", {}, with_origin("GET", "/api?x=1", {{"Origin", "http://evil"}}),
                  true}));

TEST(GuardHelpers, SingleHeaderAndSplitOrigin) {
  // B and b are one name to the lookup, so that header counts as repeated. A control byte such as
  // 0x01 spoils a value, while a tab does not.
  const std::vector<HeaderField> h = {{"A", "one"}, {"B", "x"}, {"b", "y"}, {"C", "bad\x01"}, {"D", "tab\tok"}};
  EXPECT_EQ(single_header(h, "a"), (SingleHeader{SingleHeader::Kind::One, "one"}));
  EXPECT_EQ(single_header(h, "B").kind, SingleHeader::Kind::Invalid);
  EXPECT_EQ(single_header(h, "C").kind, SingleHeader::Kind::Invalid);
  EXPECT_EQ(single_header(h, "D"), (SingleHeader{SingleHeader::Kind::One, "tab\tok"}));
  // Absent is kept apart from Invalid because the guard lets a missing Sec-Fetch-Site or Origin
  // pass but refuses a repeated one.
  EXPECT_EQ(single_header(h, "E").kind, SingleHeader::Kind::Absent);

  using P = std::pair<std::string, std::string>;
  // The scheme is lower-cased and the rest is kept as it came, so a later comparison with the Host
  // has to ignore case. An empty rest still splits, though the guard refuses such an origin.
  EXPECT_EQ(split_origin("HtTp://Host:1"), (P{"http", "Host:1"}));
  EXPECT_EQ(split_origin("https://"), (P{"https", ""}));
  EXPECT_EQ(split_origin("http:/x"), std::nullopt);
  EXPECT_EQ(split_origin("httpx://a"), std::nullopt);
  EXPECT_EQ(split_origin("null"), std::nullopt);
}

struct EntryCase {
  const char* in;
  const char* out;  // nullptr: refused
};

TEST(ValidateHostEntry, NormalisesOrRefuses) {
  const std::string long_label(64, 'a');
  const std::string label63(63, 'a');
  // 253 characters: three labels of 63 and one of 61, joined by dots; one more letter makes 254.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string name254 = name253 + "b";
  ASSERT_EQ(name253.size(), 253u);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" 192.168.0.10 ", "192.168.0.10"},
      {"::0001", "::1"},
      {"Receiver.Example.", "receiver.example"},
      {"\xE3\x80\x80host\xC2\xA0", "host"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1.2.3.4", "1.2.3.4"},
      {label63 + ".example", label63 + ".example"},
      {name253 + ".", name253},
      {"a-b.c1", "a-b.c1"},
      {"192.168.0.256", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"::01.2.3.4", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"a..b", std::nullopt},
      {"-a.example", std::nullopt},
      {"a-.example", std::nullopt},
      {"a_b", std::nullopt},
      {long_label + ".example", std::nullopt},
      {name254 + ".", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {".", std::nullopt},
      {"h\xC3\xA9", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    const auto got = validate_host_entry(in);
    if (out) {
      EXPECT_EQ(got, *out) << in;
    } else {
      // ASSERT leaves the test when an entry is wrongly accepted, since there would be no error to
      // read on the next line. The *got in the message is evaluated only on that failure.
      ASSERT_FALSE(got) << in << " gave " << *got;
      // The text asks for an IP address or host name and repeats the input after trimming, so a
      // blank entry leaves nothing after the colon.
      EXPECT_EQ(got.error(), "IP アドレスかホスト名を指定してください: " + std::string(trim_white_space(in)));
    }
  }
}

class GuardLog : public ::testing::Test {
 protected:
  // Warn lets the guard's warnings reach the sink, and lines() picks out the entries of the
  // guard's own log target.
  void SetUp() override { log::set_level(log::Level::Warn); }
  void TearDown() override { log::set_level(log::Level::Info); }
  std::vector<std::string> lines() { return sink.texts("orvek_web::guard"); }
  log::RingSink sink;
};

TEST_F(GuardLog, EachRefusalKindIsLoggedOncePerAllowedHosts) {
  auto allowed = AllowedHosts::from_list({});
  EXPECT_FALSE(admit_request(*allowed, get_host("evil.example")));
  EXPECT_FALSE(admit_request(*allowed, get_host("other.example")));
  const auto cross = with_origin("POST", "/api/rpc/x", {{"Origin", "http://evil.example"}});
  EXPECT_FALSE(admit_request(*allowed, cross));
  EXPECT_FALSE(admit_request(*allowed, cross));
  // Four refusals give two lines, one for the host rule and one for the origin rule. The host line
  // names evil.example, the first one refused; other.example left no trace.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Host が \"evil.example\" の要求を拒否した。この名前で開くなら --allow-host に足す",
                         "Origin が Some(\"http://evil.example\")、Sec-Fetch-Site が None、X-Forwarded-Proto が None、"
                         "Host が localhost:8080 の要求を拒否した。別のページからの要求か、中継が Host を書き換えている"}));

  auto restarted = AllowedHosts::from_list({});
  EXPECT_FALSE(admit_request(*restarted, get_host("third.example")));
  // The sink was not cleared: two earlier lines plus one, because the new AllowedHosts starts with
  // its own unset flags.
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(GuardLog, HostWarningShowsWhatTheRequestCarried) {
  struct Case {
    RequestView r;
    const char* shown;
  };
  // A received Host is shown in quotes, with quotes and backslashes escaped and bytes outside
  // visible ASCII in hex, so é becomes \xc3\xa9. Of two Host headers the first is shown. With no
  // Host the target's authority stands without quotes, and with neither the text says "none" in
  // Japanese.
  const std::vector<Case> cases = {
      {req("GET", "/", {{"Host", "a\"b\\c\x7f\xC3\xA9"}, {"Host", "x"}}), "\"a\\\"b\\\\c\\x7f\\xc3\\xa9\""},
      {req("GET", "http://evil.example:81/", {}), "evil.example:81"},
      {req("GET", "/", {}), "（なし）"},
  };
  for (const auto& c : cases) {
    // The once-only flag lives in this object, so sharing one across cases would leave just the
    // first case a line to compare.
    auto allowed = AllowedHosts::from_list({});
    sink.clear();
    EXPECT_FALSE(admit_request(*allowed, c.r));
    EXPECT_EQ(lines(), (std::vector<std::string>{fmt::format(
                           "Host が {} の要求を拒否した。この名前で開くなら --allow-host に足す", c.shown)}));
  }
}

TEST_F(GuardLog, OriginWarningShowsTheFirstValuesAndTheHostAsReceived) {
  auto allowed = AllowedHosts::from_list({});
  // LocalHost.:8080 reduces to localhost and passes the host rule, so it is the origin rule that
  // refuses, if only for the repeated Sec-Fetch-Site. The warning shows that header's first value
  // and prints the Host with its capitals and dot.
  const auto r = req("POST", "/api/rpc/x",
                     {{"Host", "LocalHost.:8080"},
                      {"Origin", "http://localhost:8080"},
                      {"Sec-Fetch-Site", "cross-site"},
                      {"Sec-Fetch-Site", "none"},
                      {"X-Forwarded-Proto", "http"}});
  EXPECT_FALSE(admit_request(*allowed, r));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Origin が Some(\"http://localhost:8080\")、Sec-Fetch-Site が Some(\"cross-site\")、"
                         "X-Forwarded-Proto が Some(\"http\")、Host が LocalHost.:8080 の要求を拒否した。"
                         "別のページからの要求か、中継が Host を書き換えている"}));
}

TEST_F(GuardLog, SuppressedWarningStillUsesUpTheOnce) {
  auto allowed = AllowedHosts::from_list({});
  // At Error the warning is dropped, but host_warned is set all the same, so the second refusal
  // stays silent even though Warn is back.
  log::set_level(log::Level::Error);
  EXPECT_FALSE(admit_request(*allowed, get_host("evil.example")));
  log::set_level(log::Level::Warn);
  EXPECT_FALSE(admit_request(*allowed, get_host("evil.example")));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(allowed->host_warned.load());
  EXPECT_FALSE(allowed->origin_warned.load());
}

TEST(GuardLayer, AnswersForbiddenOrHandsTheRequestOnUnchanged) {
  log::set_level(log::Level::Off);
  TaskRuntime::Config cfg;
  cfg.worker_threads = 1;
  auto rt = TaskRuntime::start(cfg);
  ASSERT_TRUE(rt);
  auto allowed = AllowedHosts::from_list({});
  std::vector<RequestView> seen;
  // A coroutine lambda keeps its captures in the closure and not in the coroutine frame, so next
  // has to outlive the task; block_on finishes each task while next is still in scope.
  auto next = [&seen](RequestView r) -> Task<Response> {
    seen.push_back(std::move(r));
    co_return Response{204, {}, "next"};
  };
  const auto good = with_origin("POST", "/api/rpc/x", {{"Origin", "http://localhost:8080"}});
  auto passed = block_on(**rt, guard_request(allowed, good, next));
  auto refused = block_on(**rt, guard_request(allowed, get_host("evil.example"), next));
  // Put back before the assertions below, since a failing ASSERT returns from the test.
  log::set_level(log::Level::Info);
  ASSERT_TRUE(passed && refused);
  EXPECT_EQ(*passed, (Response{204, {}, "next"}));
  EXPECT_EQ(*refused, (Response{403, {{"Content-Type", "text/plain; charset=utf-8"}}, "forbidden"}));
  // One entry for two requests: the refused one never reached next. The comparisons after this
  // show that the admitted one arrived with target and headers intact.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers, good.headers);
  EXPECT_EQ(seen[0].target, good.target);
}

}  // namespace
}  // namespace orvek::web
