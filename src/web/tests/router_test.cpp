/*
 * Drives the HTTP router without a socket, from its small parts up to whole requests. The first
 * tests cover path matching, percent decoding, host entries and the stop flag; RouterTest then
 * sets up a folder with recordings and an application state, and its send() passes one exchange
 * through handle() on a task runtime. What send() records, such as body reads and a takeover of
 * the connection, together with the counted password checks, shows how far a request got and not
 * just its status. The later tests also hold answer_at_once() to the same answers as handle().
 */
#include "web/http/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/state.h"
#include "base/log.h"
#include "base/task.h"
#include "web/files/download.h"
#include "web/http/stop_flag.h"

namespace orvek::web {
namespace {

namespace fs = std::filesystem;

// ---- routing by the raw path ----

TEST(MatchRoute, RawPathsPickTheirRoute) {
  using R = RouteMatch::Route;
  // The name in a match is the rest of the path as received. An RPC name must be non-empty and
  // free of slashes, or the path goes to the fallback. A file name may contain slashes, because
  // recordings can lie under replay/, and refusing dot segments is left to the download itself.
  struct Case {
    const char* path;
    RouteMatch want;
  } cases[] = {
      {"/api/rpc/get_presets", {R::Rpc, "get_presets"}},
      {"/api/rpc/%2Fx", {R::Rpc, "%2Fx"}},  // decoded only after routing
      {"/api/rpc/", {R::Fallback, {}}},
      {"/api/rpc/a/b", {R::Fallback, {}}},
      {"/api/rpc", {R::Fallback, {}}},
      {"/api/events", {R::Events, {}}},
      {"/api/events/", {R::Fallback, {}}},
      {"/api/eventsx", {R::Fallback, {}}},
      {"/api/files/2026-01-01_A_voice_000000.wav", {R::Files, "2026-01-01_A_voice_000000.wav"}},
      {"/api/files/replay/x.wav", {R::Files, "replay/x.wav"}},
      {"/api/files/../etc/passwd", {R::Files, "../etc/passwd"}},  // no dot segments resolved
      {"/api/files/", {R::Fallback, {}}},
      {"/api/x/../events", {R::Fallback, {}}},
      {"/API/events", {R::Fallback, {}}},
      {"/", {R::Fallback, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(match_route(c.path), c.want) << c.path;
}

TEST(PercentDecode, DecodesSequencesAndRefusesWhatIsNotUtf8) {
  // Decoding happens once, and the result as a whole must be UTF-8: %E9%9F%B3 gives the three
  // bytes of one character, while %C3 alone starts a sequence that does not end. The %00 case
  // needs a string built with its length, as a plain literal would stop at the zero byte.
  struct Case {
    const char* raw;
    std::optional<std::string> want;
  } cases[] = {
      {"plain.wav", "plain.wav"},
      {"%2e%2e%2f", "../"},
      {"%2Fetc%2Fpasswd", "/etc/passwd"},
      {"a%5Cb", "a\\b"},
      {"a%00b", std::string("a\0b", 3)},
      {"%E9%9F%B3.wav", "音.wav"},
      {"100%", "100%"},  // a '%' without two hex digits stays
      {"%G1", "%G1"},
      {"%4", "%4"},
      {"%FF", std::nullopt},
      {"%C3", std::nullopt},        // a cut sequence
      {"%ED%A0%80", std::nullopt},  // a surrogate
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_utf8(c.raw), c.want) << c.raw;
}

TEST(HostEntries, NormalisedOneByOneAndKeptInOrder) {
  // One trailing dot is dropped, not all: "Box.." becomes "box." and "." becomes empty.
  // Lower-casing touches ASCII letters only, so the capital umlaut stays. Trimming covers the
  // ideographic space U+3000 as well as the tab, and empty or repeated entries are kept, so
  // positions match the given list.
  const std::vector<std::string> given = {" LocalHost. ", ".", "..", "Box..", "ÄRGER.Example", "\u3000Tab\t", "",
                                          "LocalHost."};
  const std::vector<std::string> want = {"localhost", "", ".", "box.", "Ärger.example", "tab", "", "localhost"};
  EXPECT_EQ(AllowedHosts::from_list(given)->entries, want);
}

// ---- the stop flag ----

class Runtime : public ::testing::Test {
 protected:
  // Starts a small runtime of its own for each test. Derived fixtures that override this must call
  // it first, since they need rt.
  void SetUp() override {
    TaskRuntime::Config cfg;
    cfg.worker_threads = 2;
    cfg.max_blocking_threads = 4;
    rt = std::move(*TaskRuntime::start(cfg));
  }
  // Owned by the fixture, so it outlives the local variables of a test body, including the handles
  // of tasks spawned there.
  std::unique_ptr<TaskRuntime> rt;
};

using StopFlag = Runtime;

// The value changes after subscribing but before anything waits. The wait must therefore look at
// the current value first; one that reacted only to later changes would block this test forever.
TEST_F(StopFlag, AStopBeforeTheFirstLookIsNotLost) {
  StopSender stop;
  StopReceiver rx = stop.subscribe();
  stop.send(true);
  EXPECT_TRUE(block_on(*rt, shutdown_signal(std::move(rx))).has_value());
}

TEST_F(StopFlag, WaitersWakeOnTheChangeAndOnlyOnTrue) {
  StopSender stop;
  // A one-shot channel: the task sends on it once its wait is over, so the test can ask from
  // outside whether it has woken.
  auto [woke_tx, woke_rx] = make_reply<bool>();
  // The lambda is mutable because its body moves the receiver out of the capture.
  auto waiting = spawn(*rt, [rx = stop.subscribe(), tx = std::move(woke_tx)]() mutable -> Task<void> {
    Task<void> signal = shutdown_signal(std::move(rx));
    co_await std::move(signal);
    tx.send(true);
  });
  stop.send(false);  // a change, but no stop
  EXPECT_FALSE(woke_rx.try_take().has_value());
  stop.send(true);
  // Blocks until the task has reported, so no sleep is needed for the wake-up.
  EXPECT_EQ(woke_rx.blocking_wait(), std::optional<bool>(true));
  EXPECT_TRUE(waiting.blocking_join().has_value());
}

TEST_F(StopFlag, AGoneSenderEndsTheWait) {
  // Held by pointer so that the sender can be destroyed at a chosen moment, while the task may
  // already be waiting. The wait has to end normally then, or shutdown would hang on a sender that
  // no longer exists.
  auto stop = std::make_unique<StopSender>();
  StopReceiver rx = stop->subscribe();
  auto waiting = spawn(*rt, shutdown_signal(std::move(rx)));
  stop.reset();
  EXPECT_TRUE(waiting.blocking_join().has_value());
}

// ---- the router's layers and routes ----

constexpr const char* kWav = "2026-12-15_CH1_voice_120000.wav";

class RouterTest : public Runtime {
 protected:
  void SetUp() override {
    Runtime::SetUp();
    // The process id and the test name keep runs side by side from sharing a folder.
    folder = fs::temp_directory_path() / ("orvek-router-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(folder);
    fs::create_directories(folder / "out");
    std::ofstream(folder / "out" / kWav, std::ios::binary) << wav;
    // A file the program does write, but of a kind that is not offered for download; it must be
    // refused although it exists.
    std::ofstream(folder / "out" / "2026-12-15_CH1.frames.jsonl") << "{}\n";
    config::AppConfig config;
    // The output folder lies one level below config.json, so a path that climbs out of it would
    // reach a real file.
    config.output.dir = folder / "out";
    ASSERT_TRUE(app::write_config_file(folder / "config.json", config));
    // Trusted at once, as a configuration is once it has settled: downloads may be answered from the caches.
    app::AppSeams seams;
    seams.config_settle = std::chrono::nanoseconds(0);
    app = std::make_shared<app::AppState>(app::AppStateParts{folder / "config.json", {}, {},
                                                             app::PresetSlot(config::PresetList{}), nullptr,
                                                             std::move(seams)});
  }
  void TearDown() override { fs::remove_all(folder); }

  // The password "right" passes for "user"; checks are counted.
  std::shared_ptr<Credentials> credentials() {
    // The lambda decides alone and ignores the hash it is given, so no costly hashing runs. It
    // captures this fixture, so the credentials must not be used after the test ends.
    return *new_credentials("user", "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g",
                            [this](std::string_view password, const PhcString&) {
                              ++password_checks;
                              return password == "right";
                            });
  }

  // limit_seen stays 0 when the body was not asked for, so it means something only together with
  // body_reads.
  struct Outcome {
    Response response;
    int body_reads = 0;
    std::size_t limit_seen = 0;
    bool taken_over = false;
    bool streamed = false;  // the body came as an open file, read here as the server would send it
  };

  // One request through the router; the body reader stands in for the connection's.
  Outcome send(const BuiltRouter& built, std::string method, std::string target, std::vector<HeaderField> headers,
               std::size_t body_size = 0) {
    Outcome out;
    Exchange ex;
    ex.request = RequestView{std::move(method), std::move(target), std::move(headers)};
    // Without a body size no reader is installed at all, as for a request that has no body.
    if (body_size > 0) {
      // Captures out by reference, which holds because block_on() below finishes the request
      // before send() returns.
      ex.read_body = [&out, body_size](std::size_t limit) -> Task<std::expected<std::string, BodyError>> {
        ++out.body_reads;
        out.limit_seen = limit;
        // A body of exactly the limit passes; one byte more is refused.
        if (body_size > limit) co_return std::unexpected(BodyError::TooLarge);
        co_return std::string(body_size, 'b');
      };
    }
    auto r = block_on(*rt, [&]() -> Task<Response> {
      Task<Response> t = built.router->handle(ex);
      co_return co_await std::move(t);
    });
    EXPECT_TRUE(r.has_value());
    out.response = r.value_or(Response{});
    // Only notes that the router left a takeover behind; it is not run here, so no WebSocket
    // session starts.
    out.taken_over = static_cast<bool>(ex.takeover);
    // Moves the open file out of the response and puts its bytes into the body instead. Tests can
    // then compare a whole Response without caring which way the content was delivered.
    if (auto file = std::exchange(out.response.file_body, nullptr)) {
      out.streamed = true;
      out.response.body.resize(file->size);
      EXPECT_EQ(::pread(file->fd, out.response.body.data(), file->size, 0), static_cast<ssize_t>(file->size));
    }
    return out;
  }

  // Passing null for the credentials builds a router that asks for no login.
  BuiltRouter build(std::shared_ptr<Credentials> creds) {
    return build_router(app, {"127.0.0.1", "localhost"}, nullptr, std::move(creds), 0, rt->blocking());
  }

  // Gives the first match, ignoring case, and an empty string when the header is absent. Tests use
  // that to assert that a header was not sent.
  static std::string header(const Response& r, std::string_view name) {
    for (const auto& h : r.headers)
      if (iequals_ascii(h.name, name)) return h.value;
    return {};
  }

  fs::path folder;
  // The length 12 is given explicitly because the header contains zero bytes, at which a plain
  // literal would be cut. With the filler the file has 312 bytes.
  std::string wav = std::string("RIFF\0\0\0\0WAVE", 12) + std::string(300, '\x7f');
  std::shared_ptr<app::AppState> app;
  int password_checks = 0;
};

// The port is not part of the allowed entries, yet this value is accepted: only the host part has
// to match.
const HeaderField kHost{"Host", "127.0.0.1:8080"};
const HeaderField kRight{"Authorization", "Basic dXNlcjpyaWdodA=="};  // user:right
const HeaderField kWrong{"Authorization", "Basic dXNlcjp3cm9uZw=="};  // user:wrong

TEST_F(RouterTest, LayersRefuseFromTheOutsideIn) {
  // Each case breaks one layer and is right for those outside it. A refused host or origin costs
  // no password check even with valid credentials, a missing header costs none either, and a wrong
  // password costs one but leaves the body unread. Only an admitted request reads its body, which
  // gives 413 one byte over the limit. At the limit it gets as far as the missing content type,
  // 415.
  struct Case {
    const char* what;
    std::vector<HeaderField> headers;
    const char* method;
    const char* target;
    std::size_t body;
    int status;
    int checks;      // password checks run
    int body_reads;  // body reads started
  } cases[] = {
      {"refused host with valid credentials", {{"Host", "evil.example"}, kRight}, "POST", "/api/rpc/x", 2'000'000, 403, 0, 0},
      {"foreign origin with valid credentials", {kHost, {"Origin", "http://evil.example"}, kRight}, "POST",
       "/api/rpc/x", 10, 403, 0, 0},
      {"no credentials, body too large", {kHost}, "POST", "/api/rpc/x", 2'000'000, 401, 0, 0},
      {"wrong password, body too large", {kHost, kWrong}, "POST", "/api/rpc/x", 2'000'000, 401, 1, 0},
      {"valid, one byte over the limit", {kHost, kRight}, "POST", "/api/rpc/x", kBodyLimit + 1, 413, 1, 1},
      {"valid, exactly the limit", {kHost, kRight}, "POST", "/api/rpc/x", kBodyLimit, 415, 1, 1},  // read, then typed
  };
  BuiltRouter built;
  for (const auto& c : cases) {
    password_checks = 0;
    // A new credential set each time, so that the accepted value is not cached from the case before.
    built = build(credentials());
    auto out = send(built, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(out.response.status, c.status) << c.what;
    EXPECT_EQ(out.body_reads, c.body_reads) << c.what;
    // Compared with the number itself and not kBodyLimit, so a change of the constant is noticed
    // here.
    if (c.body_reads) {
      EXPECT_EQ(out.limit_seen, 1'048'576u) << c.what;
    }
    EXPECT_EQ(password_checks, c.checks) << c.what;
  }
}

// Includes unknown paths, wrong methods and OPTIONS, which would give 404 or 405 once admitted.
// All of them answer 401 first, so a caller without credentials cannot find out which paths exist.
TEST_F(RouterTest, EveryPathAndMethodIsChallengedWithoutCredentials) {
  auto built = build(credentials());
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/"},           {"OPTIONS", "/"},          {"GET", "/index.html"},
      {"GET", "/no/such"},    {"GET", "/api/rpc/x"},     {"POST", "/api/events"},
      {"DELETE", "/api/files/x.wav"}, {"GET", std::string("/api/files/") + kWav}};
  for (const auto& [method, target] : requests) {
    auto out = send(built, method, target, {kHost});
    EXPECT_EQ(out.response.status, 401) << method << " " << target;
    EXPECT_EQ(header(out.response, "WWW-Authenticate"), "Basic realm=\"Orvek Receiver\"") << target;
  }
}

TEST_F(RouterTest, MethodsAndFallbackBehindTheLayers) {
  // A known route with a wrong method gives 405 and names the right ones in Allow. Paths under
  // /api that match no route give 404 even for GET, whereas other paths serve the page, with or
  // without a query.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  } cases[] = {
      {"GET", "/api/rpc/anything", 405, "POST"},
      {"HEAD", "/api/rpc/anything", 405, "POST"},
      {"POST", "/api/events", 405, "GET, HEAD"},
      {"PUT", "/api/files/x.wav", 405, "GET, HEAD"},
      {"GET", "/api/events/", 404, ""},
      {"GET", "/api/files/", 404, ""},
      {"POST", "/api/rpc/", 404, ""},
      {"GET", "/api", 404, ""},
      {"GET", "/", 200, ""},
      {"GET", "/some/page?x=1", 200, ""},
      {"POST", "/", 405, "GET, HEAD"},
      {"GET", "/api/rpc/%FF", 405, "POST"},  // the method is refused before the name is read
      {"POST", "/api/rpc/%FF", 400, ""},
  };
  // The table runs once on a router without login and once with an accepted one; the login layer
  // must not alter any of these answers.
  for (bool with_credentials : {false, true}) {
    auto built = build(with_credentials ? credentials() : nullptr);
    for (const auto& c : cases) {
      std::vector<HeaderField> headers{kHost};
      if (with_credentials) headers.push_back(kRight);
      auto out = send(built, c.method, c.target, headers);
      EXPECT_EQ(out.response.status, c.status) << c.method << " " << c.target;
      EXPECT_EQ(header(out.response, "Allow"), c.allow) << c.method << " " << c.target;
      EXPECT_EQ(header(out.response, "WWW-Authenticate"), "") << "no challenge once admitted";
    }
  }
}

TEST_F(RouterTest, DownloadsAListedRecordingAndRefusesEverythingElse) {
  auto built = build(nullptr);
  const std::string refused = R"({"error":"このファイルは読めません"})";
  // At this level HEAD yields the same Response as GET, body included.
  for (const char* method : {"GET", "HEAD"}) {
    auto ok = send(built, method, std::string("/api/files/") + kWav, {kHost});
    EXPECT_EQ(ok.response, (Response{200, {{"Content-Type", "audio/wav"}}, wav})) << method;
    EXPECT_FALSE(ok.streamed) << "a short recording is read in the opening job";
  }
  // The targets are a kind that is not served, an encoded slash, raw dot segments, the
  // configuration file above the folder, and a replay recording that does not exist. They share
  // one status and text, so the answer does not reveal which reason applied.
  for (std::string target : {std::string("/api/files/2026-12-15_CH1.frames.jsonl"), std::string("/api/files/..%2F") + kWav,
                             std::string("/api/files/../out/") + kWav, std::string("/api/files/%2E%2E%2Fconfig.json"),
                             std::string("/api/files/replay/") + kWav}) {
    auto out = send(built, "GET", target, {kHost});
    EXPECT_EQ(out.response, (Response{404, {{"Content-Type", "application/json"}}, refused})) << target;
  }
  // A longer one is sent from the open file, never read whole here.
  const std::string big_name = "2026-12-15_CH2_voice_120000.wav";
  // One byte above the limit is the smallest size that must take the streaming path.
  std::string big(kWholeDownloadLimit + 1, '\0');
  // The bytes vary (0, 1, 2, 4, 5, 7 and so on), so a shifted or missing piece would show, which
  // it would not in a uniform file.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 / 5);
  std::ofstream(folder / "out" / big_name, std::ios::binary) << big;
  auto streamed = send(built, "GET", "/api/files/" + big_name, {kHost});
  EXPECT_TRUE(streamed.streamed);
  EXPECT_EQ(streamed.response, (Response{200, {{"Content-Type", "audio/wav"}}, big}));
  // A name that does not decode is a malformed request, 400 with plain text, and not the JSON 404
  // of a file that is refused.
  auto bad = send(built, "GET", "/api/files/%FF.wav", {kHost});
  EXPECT_EQ(bad.response.status, 400);
  EXPECT_EQ(header(bad.response, "Content-Type"), "text/plain; charset=utf-8");
}

// Asked at once, the router answers a download exactly as handle() would, or leaves it to handle() untouched:
// no password check, no throttle turn, no admission taken where it gives nothing.
TEST_F(RouterTest, ADownloadAnsweredAtOnceIsHandlesAnswerAndAnythingElseIsLeftAlone) {
  const std::string target = std::string("/api/files/") + kWav;
  constexpr const char* kNotUtf8 = "2026-12-15_CH\xff_voice_120000.wav";
  std::string escaped = target;
  // Replaces both underscores by escapes, one in upper-case and one in lower-case hex. The name
  // decodes to the same recording, so this form has to be answered at once as well.
  escaped.replace(escaped.find("_voice_"), 7, "%5Fvoice%5f");
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    std::vector<HeaderField> headers;
    // Whether answer_at_once() is expected to give a response; false means the request is left to
    // handle().
    bool at_once;
  };
  const std::vector<Case> cases = {
      {"GET, the accepted header", "GET", target, {kHost, kRight}, true},
      {"HEAD, the accepted header", "HEAD", target, {kHost, kRight}, true},
      {"the replay folder's", "GET", std::string("/api/files/replay/") + kWav, {kHost, kRight}, false},  // none there
      {"no header", "GET", target, {kHost}, false},
      {"another password", "GET", target, {kHost, kWrong}, false},
      {"a foreign host", "GET", target, {{"Host", "evil.example"}, kRight}, false},
      {"a foreign origin", "GET", target, {kHost, kRight, {"Origin", "http://evil.example"}}, false},
      {"another method", "POST", target, {kHost, kRight}, false},
      {"another route", "GET", "/", {kHost, kRight}, false},
      {"a name that is not UTF-8", "GET", "/api/files/%FF.wav", {kHost, kRight}, false},
      {"a name with escapes", "GET", escaped, {kHost, kRight}, true},
      {"raw bytes that are not UTF-8", "GET", std::string("/api/files/") + kNotUtf8, {kHost, kRight}, false},
      {"a kind that is not served", "GET", "/api/files/2026-12-15_CH1.frames.jsonl", {kHost, kRight}, false},
      {"a recording not there", "GET", "/api/files/2026-12-15_CH9_voice_120000.wav", {kHost, kRight}, false},
  };
  // There, so that only the name's check refuses it.
  std::ofstream(folder / "out" / kNotUtf8, std::ios::binary) << wav;
  auto built = build(credentials());
  // The header accepted and the configuration read by a first download, as a browser's first one has them.
  (void)send(built, "GET", target, {kHost, kRight});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange ex;
    ex.request = RequestView{c.method, c.target, c.headers};
    ex.peer = "192.0.2.1";
    password_checks = 0;
    // Called directly and not through the runtime: it returns its answer, or nothing, without a
    // task to wait for.
    auto at_once = built.router->answer_at_once(ex);
    EXPECT_EQ(at_once.has_value(), c.at_once);
    // Holds for the wrong password too: a header that has not been accepted before is passed on,
    // not checked here.
    EXPECT_EQ(password_checks, 0);
    EXPECT_EQ(ex.admitted, c.at_once) << "admitted only with an answer";
    // The same request through handle(), on the same router, supplies the response to compare
    // with.
    const auto handled = send(built, c.method, c.target, c.headers);
    if (at_once) {
      // A file the page cache holds is left for the server to send from it: the same bytes.
      if (auto file = std::exchange(at_once->file_body, nullptr)) {
        EXPECT_TRUE(file->cached);
        at_once->body.resize(file->size);
        EXPECT_EQ(::pread(file->fd, at_once->body.data(), file->size, 0), static_cast<ssize_t>(file->size));
      }
      EXPECT_EQ(*at_once, handled.response);
      // Admission also sets the body limit, so the quick way must leave the exchange as the layers
      // would have.
      EXPECT_EQ(ex.body_limit, kBodyLimit);
    }
  }
  // With an address's failures on record the throttle decides, in handle().
  auto guessed = build(credentials());
  (void)send(guessed, "GET", target, {kHost, kRight});
  // The failure belongs to another address than the peer used below, and the quick answer is
  // withheld all the same: one record is enough to send requests through the throttle.
  guessed.state->credentials->guesses.failed("198.51.100.7");
  Exchange ex;
  ex.request = RequestView{"GET", target, {kHost, kRight}};
  ex.peer = "192.0.2.1";
  EXPECT_FALSE(guessed.router->answer_at_once(ex));
  ex.peer.clear();  // unknown: never throttled, as in handle()
  // The exchange is the one just refused, so this also shows that the refusal left it fit for use.
  EXPECT_TRUE(guessed.router->answer_at_once(ex));
}

TEST_F(RouterTest, AReadThatBreaksOffIs500WithOneLogLine) {
  auto built = build(nullptr);
  // Created before the call so that the log line of the failed read is there to be examined.
  log::RingSink sink;
  // Calls the download function directly with an opener that throws, in place of a disk error that
  // would be hard to provoke.
  auto r = block_on(*rt, get_file(built.state, kWav, rt->blocking(), [](app::AppState&, std::string_view) ->
                                  std::expected<app::files::OpenedFile, std::string> { throw std::runtime_error("disk gone"); }));
  ASSERT_TRUE(r);
  // The client gets a general message; the cause, "disk gone", goes to the log only.
  EXPECT_EQ(*r, (Response{500, {{"Content-Type", "application/json"}}, R"({"error":"処理が中断しました"})"}));
  const auto lines = sink.texts("orvek_web::files");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ファイルの読み出しが中断した: ")) << lines[0];
  EXPECT_NE(lines[0].find("disk gone"), std::string::npos) << lines[0];
}

TEST_F(RouterTest, OnlyAnAdmittedWebSocketUpgradeTakesTheConnectionOver) {
  // Connection is a list here, "keep-alive, Upgrade", as browsers may send it, so the token has to
  // be found within the value and not by comparing the whole.
  const std::vector<HeaderField> upgrade{{"Upgrade", "websocket"}, {"Connection", "keep-alive, Upgrade"},
                                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                         {"Sec-WebSocket-Version", "13"}};
  auto built = build(credentials());
  auto with = [&](std::vector<HeaderField> extra) {
    std::vector<HeaderField> h = upgrade;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  EXPECT_TRUE(send(built, "GET", "/api/events", with({kHost, kRight})).taken_over);
  EXPECT_FALSE(send(built, "GET", "/api/events", with({kHost})).taken_over) << "no credentials";
  // The credentials are right and the upgrade is complete, so the cross-site mark alone causes the
  // 403. Browsers attach stored credentials to such requests by themselves.
  auto cross = send(built, "GET", "/api/events", with({kHost, kRight, {"Sec-Fetch-Site", "cross-site"}}));
  EXPECT_EQ(cross.response.status, 403);
  EXPECT_FALSE(cross.taken_over);
  // Without the upgrade headers the route is reached but there is nothing to take over, hence 400
  // and not 403 or 405.
  auto plain = send(built, "GET", "/api/events", {kHost, kRight});
  EXPECT_EQ(plain.response.status, 400);
  EXPECT_FALSE(plain.taken_over);
}

}  // namespace
}  // namespace orvek::web
