// The shell with real windows and WebKit pages under Xvfb: the page bridge, channels, events, the opener,
// dialogs, window sizes, the clipboard, the screen, restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/build_paths.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "harness.h"

namespace orvek::desktop::shell::testing {
namespace {

using json::Array;
using json::Object;
using json::Value;

std::string text(const std::optional<Value>& v) { return v ? json::write_compact(*v) : "(no report)"; }

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { open_fixture("main", "Orvek bridge fixture"); }
  void TearDown() override { close_and_wait("main"); }
};

TEST_F(Bridge, EchoRoundTripKeepsEveryJsonKind) {
  run_case("echo");
  EXPECT_EQ(text(wait_report("main", "echo")),
            R"({"list":[1,-2,2.5,"日本語",true,null],"nested":{"k":"v"}})");
}

TEST_F(Bridge, RejectionsCarryAnyJsonAndUnknownNamesAreRefused) {
  run_case("reject");
  EXPECT_EQ(text(wait_report("main", "reject")),
            R"({"rejected":[{"code":"unknown_preset","message":"プリセットがない"},{"channel":3,"code":"x"}]})");
  run_case("unknown");
  EXPECT_EQ(text(wait_report("main", "unknown")), R"({"rejected":"Command no_such_command not found"})");
}

TEST_F(Bridge, ClipboardAndFileSystemAreClosedToThePage) {
  run_case("forbidden");
  EXPECT_EQ(text(wait_report("main", "forbidden")),
            R"({"clipboard":{"rejected":"Command plugin:clipboard|write_text not found"},)"
            R"("fs":{"rejected":"Command plugin:fs|read_file not found"}})");
}

TEST_F(Bridge, FilesCarryTheTypeAndHeadersTheConsoleGivesThem) {
  run_case("headers", Object{{"paths", Array{Value("/fixture.html"), Value("/assets/app-1a2b.js")}}});
  EXPECT_EQ(text(wait_report("main", "headers")),
            R"({"/assets/app-1a2b.js":["text/javascript","public, max-age=31536000, immutable","DENY",)"
            R"("frame-ancestors 'none'"],"/fixture.html":["text/html","no-cache","DENY","frame-ancestors 'none'"]})");
}

TEST_F(Bridge, BinaryReplyArrivesAsArrayBuffer) {
  run_case("binary");
  EXPECT_EQ(text(wait_report("main", "binary")), R"({"bytes":[0,1,2,127,128,254,255,82,73,70,70],"isArrayBuffer":true})");
}

TEST_F(Bridge, ThousandChannelMessagesArriveInOrder) {
  run_case("ordered", Object{{"count", 1000}});
  auto got = wait_report("main", "ordered");
  ASSERT_TRUE(got && got->is_array()) << text(got);
  ASSERT_EQ(got->as_array().size(), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(got->as_array()[i], Value(i)) << "at " << i;
}

// Non-ASCII text travels escaped; the page gets the same strings.
TEST_F(Bridge, ChannelMessagesKeepTheirText) {
  run_case("channel_texts");
  EXPECT_EQ(text(wait_report("main", "channel_texts")), R"(["列車無線","éé 🚃 \"end\"","plain"])");
}

TEST_F(Bridge, ChannelMessagesSentBeforeTheReplyArriveBeforeIt) {
  run_case("channel_then_reply");
  EXPECT_EQ(text(wait_report("main", "channel_then_reply")), R"(["message 1","message 2","reply"])");
}

// The page's "keep_channel" command: the channel it hands over goes to `kept`.
void keep_channel_in(std::shared_ptr<Channel>& kept) {
  harness().commands["keep_channel"] = [&kept](Invocation& inv) {
    if (auto ch = inv.channel("onEvent")) kept = *ch;
    inv.resolve(nullptr);
    return true;
  };
}

TEST_F(Bridge, ReloadedPageOrClosedWindowFailsDelivery) {
  auto& h = harness();
  std::shared_ptr<Channel> kept;
  keep_channel_in(kept);
  run_case("hand_channel");
  auto first = wait_report("main", "hand_channel");
  ASSERT_TRUE(first && kept);
  EXPECT_TRUE(kept->send(R"({"n":1})"));
  EXPECT_EQ(text(wait_report("main", "kept_message")), R"({"n":1})");

  run_case("reload");
  ASSERT_TRUE(wait_report("main", "ready"));
  EXPECT_FALSE(kept->alive());
  EXPECT_FALSE(kept->send(R"({"n":2})"));

  run_case("hand_channel");
  ASSERT_TRUE(wait_report("main", "hand_channel"));
  ASSERT_TRUE(kept->alive());
  close_and_wait("main");
  EXPECT_FALSE(kept->send(R"({"n":3})"));
  h.commands.erase("keep_channel");
}

long resident_bytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Every call into the page (channel batches, events) used to leave its argument's copy behind, about its own size.
TEST_F(Bridge, CallsIntoThePageLeaveNoMemoryBehind) {
  auto& h = harness();
  std::shared_ptr<Channel> kept;
  keep_channel_in(kept);
  constexpr int kEvery = 20;  // arrivals per acknowledgement: half channel messages, half events
  run_case("absorb", Object{{"every", kEvery}});
  ASSERT_TRUE(wait_report("main", "absorb"));
  ASSERT_TRUE(kept);
  const std::string big = R"({"pad":")" + std::string(25000, 'x') + R"("})";
  const auto rounds = [&](int count) {
    for (int i = 0; i < count; ++i) {
      for (int k = 0; k < kEvery / 2; ++k) {
        // One batch per message, as a line's events come spread out in time.
        ASSERT_TRUE(kept->send(big));
        pump_until([] { return false; }, 0.001);
        h.shell->emit("bulk", big);
      }
      ASSERT_TRUE(wait_report("main", "absorbed")) << "round " << i;
    }
  };
  rounds(20);  // warm-up: caches, the page's own heap
  const long before = resident_bytes();
  rounds(100);  // 2,000 calls of 25 kB each
  const long grown = resident_bytes() - before;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in its quarantine, so resident memory says nothing here: the calls still
  // run under it, and the normal build checks the memory.
  (void)grown;
#else
  EXPECT_LT(grown, 16L << 20) << "resident memory grew by " << (grown >> 20) << " MiB over 2,000 calls of 25 kB";
#endif
  h.commands.erase("keep_channel");
}

// The settings that keep the window's web process from growing on a busy line (its JavaScript engine's and its
// allocator's) reach it through the environment it inherits: the process must have been started after they
// were set.
TEST_F(Bridge, TheWindowsWebProcessRunsWithItsMemorySettings) {
  std::vector<std::vector<std::string>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = entry.path().string();
    std::ifstream stat(dir + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream after(line.substr(line.rfind(')') + 2));
    std::string state;
    long parent = 0;
    after >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream environ(dir + "/environ");
    std::vector<std::string>& vars = found.emplace_back();
    for (std::string var; std::getline(environ, var, '\0');) vars.push_back(var);
  }
  ASSERT_FALSE(found.empty()) << "no web process of this program";
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  ASSERT_NE(tunables, nullptr);
  for (const auto& vars : found) {
    EXPECT_THAT(vars, ::testing::Contains("JSC_useGenerationalGC=false"));
    EXPECT_THAT(vars, ::testing::Contains(std::string("GLIBC_TUNABLES=") + tunables));
  }
}

// WebKit keeps each call the page has not run yet in the page's own process, without bound: a stream faster than
// the page reads it has to be held back by its sender. The channel has no room while much is unread, and room
// again, told to its listener, once the page has read everything, which arrives whole.
TEST_F(Bridge, AChannelHasNoRoomWhileThePageHasMuchUnreadAndRoomOnceItIsRead) {
  auto& h = harness();
  std::shared_ptr<Channel> kept;
  keep_channel_in(kept);
  constexpr int kMessages = 120;  // of 25 kB: 3 MB, more than a channel lets stay unread
  run_case("absorb", Object{{"every", kMessages}});
  ASSERT_TRUE(wait_report("main", "absorb"));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_room());
  std::atomic<int> told{0};
  kept->on_room([&told] { ++told; });
  const std::string big = R"({"pad":")" + std::string(25000, 'x') + R"("})";
  // Nothing reaches the page before the main loop runs again, so all of it is unread here.
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(kept->send(big));
  EXPECT_FALSE(kept->has_room());
  EXPECT_EQ(told.load(), 0);
  auto read = wait_report("main", "absorbed");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, Value(kMessages));
  EXPECT_TRUE(pump_until([&] { return kept->has_room(); }));
  EXPECT_EQ(told.load(), 1);
  kept->on_room({});
  h.commands.erase("keep_channel");
}

TEST_F(Bridge, OpenerTakesOnlyHttpAndHttps) {
  auto& h = harness();
  {
    std::lock_guard lock(h.launched_mutex);
    h.launched.clear();
  }
  const Array urls{"https://example.org/a?b=c", "HTTP://Example.org/", "file:///etc/passwd",
                   "javascript:alert(1)", "ftp://example.org/", "https://example.org/x y", "mailto:a@example.org",
                   "https:///nohost"};
  run_case("open_url", Object{{"urls", urls}});
  auto got = wait_report("main", "open_url");
  ASSERT_TRUE(got && got->is_array()) << text(got);
  const Array& r = got->as_array();
  ASSERT_EQ(r.size(), urls.size());
  EXPECT_TRUE(r[0].find("resolved")) << text(r[0]);
  EXPECT_TRUE(r[1].find("resolved")) << text(r[1]);
  for (std::size_t i = 2; i < r.size(); ++i) EXPECT_TRUE(r[i].find("rejected")) << urls[i].as_string();
  std::lock_guard lock(h.launched_mutex);
  EXPECT_THAT(h.launched, ::testing::ElementsAre("https://example.org/a?b=c", "HTTP://Example.org/"));
}

TEST_F(Bridge, YesNoQuestionGoesThroughTheDialogs) {
  auto& h = harness();
  h.dialogs->push_choice(true);
  h.dialogs->push_choice(false);
  run_case("ask");
  EXPECT_EQ(text(wait_report("main", "ask")), "[true,false]");
  auto asked = h.dialogs->asked();
  ASSERT_GE(asked.size(), 2u);
  const auto& q = std::get<MessageOptions>(asked[asked.size() - 2].request);
  EXPECT_EQ(q.title, "確認");
  EXPECT_EQ(q.message, "続けますか");
  EXPECT_EQ(q.kind, MessageKind::warning);
}

TEST_F(Bridge, NavigationAwayIsRefused) {
  run_case("navigate");
  ASSERT_TRUE(wait_report("main", "navigate"));
  // Still our page: it answers the next case.
  run_case("echo");
  EXPECT_TRUE(wait_report("main", "echo"));
}

TEST(Events, EmittedEventReachesEveryWindowAndNativeListeners) {
  auto& h = harness();
  open_fixture("main", "Orvek events main");
  open_fixture("settings", "Orvek events settings");
  std::vector<std::string> native;
  const auto id = h.shell->listen("ping", [&](std::string_view payload) { native.emplace_back(payload); });
  run_case("emit", Object{{"only", "settings"}, {"payload", Object{{"from", "settings"}, {"n", 7}}}});
  EXPECT_EQ(text(wait_report("main", "ping")), R"({"from":"settings","n":7})");
  EXPECT_EQ(text(wait_report("settings", "ping")), R"({"from":"settings","n":7})");
  ASSERT_TRUE(pump_until([&] { return !native.empty(); }));
  EXPECT_EQ(native[0], R"({"from":"settings","n":7})");
  h.shell->unlisten(id);
  close_and_wait("settings");
  close_and_wait("main");
}

TEST(Windows, EventsEndWithDestroyedAndLabelsAreUnique) {
  auto& h = harness();
  h.window_events.clear();
  open_fixture("settings", "Orvek window events");
  EXPECT_FALSE(h.shell->create_window({.label = "settings", .title = "again"}));
  EXPECT_FALSE(h.shell->create_window({.label = "", .title = "no label"}));
  EXPECT_FALSE(h.shell->close_window("nowhere"));
  close_and_wait("settings");
  std::vector<WindowEventKind> kinds;
  for (auto& [label, e] : h.window_events)
    if (label == "settings") kinds.push_back(e.kind);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[kinds.size() - 2], WindowEventKind::close_requested);
  EXPECT_EQ(kinds.back(), WindowEventKind::destroyed);
}

// The X window id of the window with exactly this title.
TEST(Windows, MinimumSizeIsInTheHintsAndHolds) {
  auto& h = harness();
  const std::string title = "Orvek size fixture";
  open_fixture("main", title, 1400, 900);
  const std::string id = window_id(title);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(window_size(id), std::make_pair(1400, 900));
  auto hints = run_pumping("xprop -id " + id + " WM_NORMAL_HINTS");
  ASSERT_TRUE(hints);
  EXPECT_THAT(*hints, ::testing::HasSubstr("program specified minimum size: 720 by 480"));

  h.window_events.clear();
  ASSERT_TRUE(h.shell->resize_window("main", 300, 200));
  ASSERT_TRUE(pump_until([&] {
    for (auto& [label, e] : h.window_events)
      if (label == "main" && e.kind == WindowEventKind::resized) return true;
    return false;
  }));
  EXPECT_EQ(window_size(id), std::make_pair(720, 480));
  close_and_wait("main");
}

// The program's main window on screens of other sizes, each a display of its own: it asks for 1400 × 900, takes
// no more than the work area, and keeps its minimum size of 720 × 480 even where the screen is smaller.
struct ScreenCase {
  int screen_width, screen_height, width, height;
};

class MainWindowOnScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(MainWindowOnScreen, TakesAtMostTheWorkAreaAndAtLeastItsMinimum) {
  const ScreenCase c = GetParam();
  const std::string screen = std::to_string(c.screen_width) + "x" + std::to_string(c.screen_height) + "x24";
  // xdotool and xwininfo give up on a window that goes while they read it, as the toolkit's short-lived windows
  // do at start: both are tried again, for 90 s at most, until the probe's window is read whole.
  const std::string cmd =
      "xvfb-run -a -s '-screen 0 " + screen + " -nolisten tcp' sh -c '" + build_paths::window_probe +
      " >/dev/null 2>&1 & p=$!; end=$(($(date +%s) + 90)); "
      "while kill -0 $p 2>/dev/null && [ $(date +%s) -lt $end ]; do "
      "id=$(timeout 5 xdotool search --sync --onlyvisible --pid $p 2>/dev/null | head -n 1); "
      "if [ -n \"$id\" ] && info=$(xwininfo -id $id 2>/dev/null); then echo \"$info\"; break; fi; sleep 0.2; done; "
      "kill $p; wait $p; true' 2>/dev/null";
  auto info = run_pumping(cmd, 150);
  ASSERT_TRUE(info);
  const int x = info_field(*info, "Absolute upper-left X"), y = info_field(*info, "Absolute upper-left Y");
  const int width = info_field(*info, "Width"), height = info_field(*info, "Height");
  EXPECT_EQ(std::make_pair(width, height), std::make_pair(c.width, c.height)) << *info;
  if (c.screen_width >= 720 && c.screen_height >= 480) {
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_LE(x + width, c.screen_width);
    EXPECT_LE(y + height, c.screen_height);
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, MainWindowOnScreen,
                         ::testing::Values(ScreenCase{1280, 1024, 1280, 900}, ScreenCase{1920, 1080, 1400, 900},
                                           ScreenCase{640, 400, 720, 480}));

TEST(Windows, FittedSizeKeepsTheAskedSizeTheWorkAreaAndTheMinimum) {
  const WindowConfig c{.label = "main", .title = "t"};
  const std::pair<int, int> cases[][2] = {
      {{1920, 1080}, {1400, 900}}, {{1280, 1024}, {1280, 900}}, {{1366, 728}, {1366, 728}},
      {{640, 400}, {720, 480}},    {{0, 0}, {1400, 900}},
  };
  for (const auto& [area, want] : cases)
    EXPECT_EQ(fitted_window_size(c, area.first, area.second), want) << area.first << "x" << area.second;
}

TEST(Clipboard, CopiedTextIsReadByAnotherProgram) {
  auto& h = harness();
  open_fixture("main", "Orvek clipboard fixture");
  const std::string copied = "診断レポート 1.1.0\nline two";
  // The copy goes through the main thread's FIFO; an event posted after it says it has happened.
  bool copied_already = false;
  const auto id = h.shell->listen("copied", [&](std::string_view) { copied_already = true; });
  h.shell->copy_text(copied);
  h.shell->emit("copied", "null");
  ASSERT_TRUE(pump_until([&] { return copied_already; }));
  h.shell->unlisten(id);
  auto out = run_pumping("xclip -o -selection clipboard -t UTF8_STRING");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, copied);
  close_and_wait("main");
}

TEST(Screen, ScreenshotShowsThePage) {
  const std::string title = "Orvek screen fixture";
  open_fixture("main", title, 800, 600);
  // The page is green (#12ab34) from edge to edge; look at the middle of the window once it is drawn.
  const std::string id = window_id(title);
  ASSERT_FALSE(id.empty());
  auto geometry = run_pumping("xwininfo -id " + id);
  ASSERT_TRUE(geometry);
  const int left = info_field(*geometry, "Absolute upper-left X");
  const int top = info_field(*geometry, "Absolute upper-left Y");
  ASSERT_GE(left, 0);
  ASSERT_GE(top, 0);
  const int x = left + 400, y = top + 300;
  std::string pixel;
  const std::string cmd = "import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) + " txt:-";
  pump_until([&] {
    auto out = run_pumping(cmd);
    pixel = out ? *out : "";
    return pixel.find("srgb(18,171,52)") != std::string::npos;
  });
  EXPECT_THAT(pixel, ::testing::HasSubstr("srgb(18,171,52)"));
  close_and_wait("main");
}

// The program's own page from the shell's scheme, no server anywhere, paints; its own timing tells when.
TEST(Screen, TheProgramsOwnPageFromTheSchemePaintsAndTellsWhen) {
  auto& h = harness();
  ASSERT_TRUE(h.shell->create_window({.label = "main", .title = "Orvek timed page", .page = "timed.html"}));
  auto timing = wait_report("main", "timing");
  close_and_wait("main");
  ASSERT_TRUE(timing) << "the page never painted";
  const Value* paint = timing->find("paint");
  ASSERT_TRUE(paint && paint->is_number()) << text(timing);
  // A figure to read, not a bound: times depend on the machine's load.
  std::printf("first paint of the page (ms from the navigation's start): %s\n", text(timing).c_str());
}

TEST(Process, ExitRunsTheCleanupAndEndsTheLoopWithItsCode) {
  auto& h = harness();
  h.cleanups.clear();
  auto code = h.shell->run([&]() -> std::expected<void, std::string> {
    if (auto ok = h.shell->create_window({.label = "main", .title = "Orvek exit fixture", .page = "fixture.html"}); !ok)
      return ok;
    h.shell->exit(3);
    return {};
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(h.cleanups.size(), 1u);
  EXPECT_FALSE(h.shell->has_window("main"));
}

TEST(Process, FailingSetupEndsTheLoopAndLeavesNoWindow) {
  auto& h = harness();
  auto code = h.shell->run([&]() -> std::expected<void, std::string> {
    (void)h.shell->create_window({.label = "main", .title = "Orvek setup fixture", .page = "fixture.html"});
    return std::unexpected(std::string("アプリのデータフォルダを決められない"));
  });
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "アプリのデータフォルダを決められない");
  EXPECT_FALSE(h.shell->has_window("main"));
}

TEST(Process, LastWindowClosedEndsTheLoop) {
  auto& h = harness();
  h.commands["report"] = [&](Invocation& inv) {
    inv.resolve(nullptr);
    (void)h.shell->close_window(inv.window());
    return true;
  };
  auto code = h.shell->run([&] {
    return h.shell->create_window({.label = "main", .title = "Orvek last window", .page = "fixture.html"});
  });
  h.commands.erase("report");
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(h.shell->has_window("main"));
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Process, RestartExecutesTheProgramAgainWithItsArguments) {
  for (const std::string mode : {"plain", "page"}) {
    // One file per test process: two test runs at once must not write each other's probe output.
    const auto out = std::filesystem::temp_directory_path() /
                     ("orvek-restart-" + mode + "-" + std::to_string(::getpid()) + ".txt");
    std::filesystem::remove(out);
    const std::string cmd = std::string(build_paths::restart_probe) + " " + mode + " " + out.string();
    ASSERT_TRUE(run_pumping(cmd, 60)) << mode;
    const std::string got = read_all(out);
    const std::string expect_cleanup = mode == "page" ? "cleanup\n" : "";
    EXPECT_THAT(got, ::testing::MatchesRegex("first\n" + expect_cleanup + "second fd-closed .*restart_probe " + mode +
                                             " " + out.string() + " --second [0-9]+\n"))
        << got;
    std::filesystem::remove(out);
  }
}

}  // namespace
}  // namespace orvek::desktop::shell::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  (void)orvek::desktop::shell::testing::harness();
  return RUN_ALL_TESTS();
}
