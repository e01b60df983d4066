// The diagnostic report: a byte-exact report over a fixture folder (two log files, a configuration with hosts,
// UUIDs and the profile folder), the cleaning rules one by one, and the copy and save commands through the
// command handler with the shell's fake clipboard and scripted dialogs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_core/tests/app_fixture.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/diagnostics/report.h"
#include "desktop/diagnostics/report_commands.h"
#include "desktop/shell/clipboard.h"
#include "desktop/shell/dialogs.h"
#include "desktop/tests/command_harness.h"

namespace orvek::desktop::diagnostics {
namespace {

namespace fs = std::filesystem;
using app::testing::put;
using app::testing::slurp;
using testing::call_task;
using testing::rejected_text;
using testing::resolved;

// Checks the diagnostic report from the outside in. ReportDesk sets up an AppFixture with a fixed
// clock, a scripted device listing and fake shell services; its build() runs the report builder
// directly, while handler() reaches the same sources through the command dispatcher. The golden
// test covers the sections and cleaning rules together, and the later tests call the text
// functions one at a time with small tables. Expected texts use kMask wherever a host from the
// configuration has to disappear.
constexpr std::string_view kMask = "（接続先のホスト）";

// The offset is in seconds east of UTC, so 9 * 3600 is +09:00. A time that cannot be formed
// throws, which fails the test instead of reading an empty result.
ZonedTime local_time(std::int64_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h, std::uint32_t mi,
                     std::uint32_t s, std::int32_t offset) {
  auto t = ZonedTime::from_local({y, mo, d, h, mi, s, 0}, TimeZone::fixed(offset));
  if (!t) throw std::runtime_error("bad test time");
  return *t;
}

// Log files are joined by modification time, so tests set it explicitly; files written moments
// apart could otherwise carry times too close to order. A larger number means an older file.
void set_age(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// ---- the whole report ----

constexpr std::string_view kConfig = R"({
  "radios": [
    { "id": "r1", "device": { "kind": "rtl_tcp", "host": "10.0.0.5", "port": 1234 } },
    { "id": "r2", "device": { "kind": "spyserver", "host" : "10.0.0.50" } },
    { "id": "r3", "device": { "host": "a\"b" } },
    { "id": "r4", "device": { "host": "x" } },
    { "id": "r5", "device": { "host": "" } }
  ],
  "output_dir": "/home/al/recordings",
  "session": "12345678-9abc-DEF0-1234-56789abcdef0"
}
)";

// The older log file ends without a line feed and holds a byte that is no UTF-8.
constexpr std::string_view kOlderLog = "older first\nsaved to /home/al/captures/a.cu8\nbad byte \xff end";
constexpr std::string_view kNewerLog =
    "connect 10.0.0.50 ok\n"
    "connect 10.0.0.5 ok\n"
    "quote a\"b and a\\\"b\n"
    "session 12345678-9abc-DEF0-1234-56789abcdef0\n"
    "bad 12345678-9abc-DEF0-1234-56789abcdefg\n"
    "x marks\n"
    "user /home/alice/notes and /home/al: and /home/al\n";

// Host x is masked inside the settings but stays in the log line "x marks", because one character
// is too short to replace across the report. Two empty lines follow the settings since the
// configuration ends with its own line feed, while a text without one is followed by a single
// empty line. The invalid byte \xff comes out as EF BF BD, the UTF-8 form of U+FFFD.
constexpr std::string_view kGolden =
    "Orvek Receiver 診断レポート\n"
    "作成: 2026-12-16 09:30:15 +09:00\n"
    "アプリ: 1.1.0（ベータを受け取る: はい）\n"
    "OS: Debian GNU/Linux 12 (bookworm) [64-bit] x86_64\n"
    "\n"
    "== デバイス ==\n"
    "デバイス: Generic RTL2832U (SN 00000001), rtl_tcp at （接続先のホスト） / 列挙の失敗: HackRF: busy\n"
    "\n"
    "== 受信機 ==\n"
    "（なし）\n"
    "== 設定 ==\n"
    "{\n"
    "  \"radios\": [\n"
    "    { \"id\": \"r1\", \"device\": { \"kind\": \"rtl_tcp\", \"host\": \"（接続先のホスト）\", \"port\": 1234 } },\n"
    "    { \"id\": \"r2\", \"device\": { \"kind\": \"spyserver\", \"host\" : \"（接続先のホスト）\" } },\n"
    "    { \"id\": \"r3\", \"device\": { \"host\": \"（接続先のホスト）\" } },\n"
    "    { \"id\": \"r4\", \"device\": { \"host\": \"（接続先のホスト）\" } },\n"
    "    { \"id\": \"r5\", \"device\": { \"host\": \"（接続先のホスト）\" } }\n"
    "  ],\n"
    "  \"output_dir\": \"~/recordings\",\n"
    "  \"session\": \"12345678-…\"\n"
    "}\n"
    "\n"
    "\n"
    "== ログ ==\n"
    "older first\n"
    "saved to ~/captures/a.cu8\n"
    "bad byte \xEF\xBF\xBD end\n"
    "connect （接続先のホスト） ok\n"
    "connect （接続先のホスト） ok\n"
    "quote （接続先のホスト） and （接続先のホスト）\n"
    "session 12345678-…\n"
    "bad 12345678-9abc-DEF0-1234-56789abcdefg\n"
    "x marks\n"
    "user /home/alice/notes and ~: and ~\n";

// Replaces the device enumeration, so the report lists what the test supplies and not what is
// plugged into the machine.
app::AppSeams listing_seams(std::function<sdr::DeviceListing()> listing) {
  app::AppSeams seams;
  seams.devices.enumerate_devices = std::move(listing);
  return seams;
}

// The second label holds a host that the fixture configuration also names. Its masking in the
// device section shows that hosts found in the settings are cleaned from other sections too. The
// error entry shows that a partial listing keeps both its devices and its failures.
sdr::DeviceListing two_devices() {
  sdr::DeviceListing l;
  for (const char* label : {"Generic RTL2832U (SN 00000001)", "rtl_tcp at 10.0.0.5"}) {
    sdr::ListedDevice d;
    d.label = label;
    l.devices.push_back(std::move(d));
  }
  l.errors.push_back("HackRF: busy");
  return l;
}

// An application state over the fixture's data folder, the report's sources, and the two shell services.
struct ReportDesk {
  // The sources are filled through a non-const pointer and then kept as pointer to const, so
  // nothing changes them after construction. The profile folder is a fixed text and need not
  // exist, which keeps the expected output independent of the user who runs the tests.
  explicit ReportDesk(std::function<sdr::DeviceListing()> listing = two_devices) : app(listing_seams(listing)) {
    fs::create_directories(logs());
    auto s = std::make_shared<ReportSources>();
    s->version = "1.1.0";
    s->os = "Debian GNU/Linux 12 (bookworm) [64-bit] x86_64";
    s->log_folder = logs();
    s->profile_folder = "/home/al";
    s->clock = clock;
    sources = s;
  }

  fs::path logs() const { return app.dir / "logs"; }
  fs::path update_json() const { return app.dir / "data" / "update.json"; }

  // Not called by the constructor, so a test without this call starts with none of these files. Of
  // the four files in the log folder, other.log has the wrong prefix and orvek-receiver.txt the
  // wrong extension; neither text may show up in the report.
  void write_fixture() {
    fs::create_directories(app.state->config_path().parent_path());
    put(app.state->config_path(), std::string(kConfig));
    put(update_json(), R"({"beta":true})");
    put(logs() / "orvek-receiver_2026-12-15_09-00-00.log", std::string(kOlderLog));
    put(logs() / "orvek-receiver.log", std::string(kNewerLog));
    put(logs() / "other.log", "not ours\n");
    put(logs() / "orvek-receiver.txt", "not a log\n");
    // 100 seconds against 10 puts the dated file first in the joined log.
    set_age(logs() / "orvek-receiver_2026-12-15_09-00-00.log", 100);
    set_age(logs() / "orvek-receiver.log", 10);
  }

  // Without a tail the whole log is kept, as in the saved report; with one, the log is cut to that
  // many last lines, as in the copied report. A build error is thrown so that a test cannot go on
  // with an empty string.
  std::string build(std::optional<std::size_t> tail = std::nullopt) {
    auto built = app.run(diagnostic_report_build(tail, sources, app.state, update_json(), app.pool()));
    if (!built) throw std::runtime_error(built.error().description());
    return *built;
  }

  // The report shell keeps plain pointers to the desk's clipboard and dialogs, so the desk must
  // outlive the returned handler. The tests declare the desk first for that reason.
  shell::InvokeHandler handler() {
    commands::CommandContext ctx;
    ctx.state = app.state;
    ctx.runtime = app.runtime.get();
    auto report = std::make_shared<ReportShell>();
    report->sources = sources;
    report->clipboard = &clipboard;
    report->dialogs = &dialogs;
    report->update_settings = update_json();
    ctx.diagnostics = report;
    return commands::make_invoke_handler(std::move(ctx));
  }

  // Stands at 2026-12-16 09:30:15 +09:00. The creation line of the report and the file name
  // offered by the save dialog both come from this value.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_time(2026, 12, 16, 9, 30, 15, 9 * 3600));
  app::testing::AppFixture app;
  std::shared_ptr<const ReportSources> sources;
  shell::FakeClipboard clipboard;
  shell::ScriptedDialogs dialogs;
};

TEST(DiagnosticReport, FixtureGivesTheGoldenReport) {
  ReportDesk desk;
  desk.write_fixture();
  EXPECT_EQ(desk.build(), kGolden);
  // The fixture's log is far shorter than the copy's limit: the copied report is the same.
  EXPECT_EQ(desk.build(report_log_tail_lines), kGolden);
}

// Each missing source turns into a fixed text and the build still succeeds. The exception from the
// listing becomes "なし" in the device line without its message, and an absent update.json reads as
// beta "いいえ".
TEST(DiagnosticReport, EmptySourcesShowTheirFixedTexts) {
  // No log folder, no config.json, no update.json, a device listing that breaks off, no session.
  ReportDesk desk([]() -> sdr::DeviceListing { throw std::runtime_error("usb gone"); });
  const std::string report = desk.build();
  EXPECT_EQ(report,
            "Orvek Receiver 診断レポート\n"
            "作成: 2026-12-16 09:30:15 +09:00\n"
            "アプリ: 1.1.0（ベータを受け取る: いいえ）\n"
            "OS: Debian GNU/Linux 12 (bookworm) [64-bit] x86_64\n"
            "\n"
            "== デバイス ==\n"
            "デバイス: なし\n"
            "\n"
            "== 受信機 ==\n"
            "（なし）\n"
            "== 設定 ==\n"
            "（読めない: No such file or directory (os error 2)）\n"
            "\n"
            "== ログ ==\n"
            "（なし）\n");
}

TEST(DiagnosticReport, RunningSessionsAreListedInIdOrder) {
  ReportDesk desk;
  const fs::path rec = app::testing::write_cu8(desk.app.dir / "a.cu8", 4096);
  config::AppConfig cfg;
  // Given in reverse, so that alpha coming first below can't be just the order of the
  // configuration.
  cfg.radios = {app::testing::cu8_radio("zeta", rec), app::testing::cu8_radio("alpha", rec)};
  auto applied = desk.app.run(app::ops::apply_config(desk.app.state, desk.app.pool(), cfg));
  ASSERT_TRUE(applied && *applied);
  const std::string report = desk.build();
  const auto from = report.find("== 受信機 ==\n");
  const auto to = report.find("== 設定 ==\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string block = report.substr(from, to - from);
  EXPECT_THAT(block, ::testing::StartsWith("== 受信機 ==\nalpha: "));
  EXPECT_NE(block.find("\nzeta: "), std::string::npos) << block;
  // The three line feeds are the heading, alpha and zeta. The block is cut right before the
  // settings heading, so an empty line or an extra session would raise the count.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 3) << block;
}

// ---- the parts ----

TEST(DiagnosticReport, ReceiverLinesNameEachState) {
  using S = engine::RadioState;
  // Reconnecting and Error carry a text, which follows the state name after a colon; the other
  // three print the name alone.
  const std::vector<engine::RadioStateEntry> sessions = {
      {"a", S{S::Idle{}}},
      {"b", S{S::Opening{}}},
      {"c", S{S::Running{}}},
      {"d", S{S::Reconnecting{"接続が切れた"}}},
      {"e", S{S::Error{"開けない"}}},
  };
  EXPECT_EQ(receivers_text(sessions), "a: idle\nb: opening\nc: running\nd: reconnecting: 接続が切れた\ne: error: 開けない\n");
  EXPECT_EQ(receivers_text({}), "（なし）\n");
}

TEST(DiagnosticReport, CreatedTimeCarriesItsOffset) {
  EXPECT_EQ(created_text(local_time(2026, 1, 2, 3, 4, 5, 9 * 3600)), "2026-01-02 03:04:05 +09:00");
  // The offset is -12600 seconds. The sign belongs to hours and minutes together, so the result is
  // -03:30; rounding the hours down to -4 would give a wrong text.
  EXPECT_EQ(created_text(local_time(2026, 7, 1, 23, 59, 59, -(3 * 3600 + 1800))), "2026-07-01 23:59:59 -03:30");
  // A zero offset is written as +00:00, not as Z.
  EXPECT_EQ(created_text(local_time(2026, 7, 1, 0, 0, 0, 0)), "2026-07-01 00:00:00 +00:00");
}

TEST(DiagnosticReport, LogSectionDropsOnlyTrailingLineFeeds) {
  ReportParts p;
  // The trailing line feeds are removed and one is put back, so three become one.
  p.log = "a\n\n\n";
  EXPECT_THAT(format_report(p), ::testing::EndsWith("== ログ ==\na\n"));
  p.log = "\n\n";  // not empty, so no "（なし）": an empty line
  EXPECT_THAT(format_report(p), ::testing::EndsWith("== ログ ==\n\n"));
  p.log = "";
  EXPECT_THAT(format_report(p), ::testing::EndsWith("== ログ ==\n（なし）\n"));
}

TEST(LogTail, KeepsTheLastLines) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  // One line fewer than the 300 used below, so the text must come back whole.
  std::string lines299;
  for (int i = 0; i < 299; ++i) lines299 += "line " + std::to_string(i) + "\n";
  // A line feed ends a line and does not open a new one: the last line of "a\n\n\n" is the empty
  // one, giving "\n". An unterminated rest counts as a line, so one line of "a\nb" is "b". A limit
  // of zero gives an empty text.
  const std::vector<Case> cases = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb", 1, "b"},
      {"a\nb\nc\n", 0, ""},
      {"a\nb\nc\n", 3, "a\nb\nc\n"},
      {"a\nb\nc\n", 4, "a\nb\nc\n"},
      {"a\n\n\n", 1, "\n"},
      {"", 5, ""},
      {"\n", 1, "\n"},
      {lines299, 300, lines299},
  };
  for (const Case& c : cases) EXPECT_EQ(tail_lines(c.text, c.n), c.want) << c.text.substr(0, 20) << " n=" << c.n;
}

// The two files hold 200 + 150 = 350 lines, so a limit of 300 drops the 50 oldest, old 0 to old
// 49. This shows that the limit applies to the joined text and not to each file.
TEST(LogTail, TheCopyKeepsThreeHundredLinesAcrossTheFileBoundary) {
  ReportDesk desk;
  std::string older, newer;
  for (int i = 0; i < 200; ++i) older += "old " + std::to_string(i) + "\n";
  older.pop_back();  // no final line feed: the join adds one
  for (int i = 0; i < 150; ++i) newer += "new " + std::to_string(i) + "\n";
  put(desk.logs() / "orvek-receiver_2026-12-15_09-00-00.log", older);
  put(desk.logs() / "orvek-receiver.log", newer);
  set_age(desk.logs() / "orvek-receiver_2026-12-15_09-00-00.log", 100);
  set_age(desk.logs() / "orvek-receiver.log", 10);
  const std::string copied = desk.build(report_log_tail_lines);
  // The log is the last section, so everything after its heading belongs to it.
  const std::string log = copied.substr(copied.find("== ログ ==\n") + std::string("== ログ ==\n").size());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 300);
  EXPECT_THAT(log, ::testing::StartsWith("old 50\nold 51\n"));
  EXPECT_THAT(log, ::testing::EndsWith("new 149\n"));
  // Without the line feed added between the files, this would read "old 199new 0" and the line
  // count would be one short.
  EXPECT_NE(log.find("old 199\nnew 0\n"), std::string::npos);
  // The saved report keeps it all.
  const std::string saved = desk.build();
  EXPECT_NE(saved.find("== ログ ==\nold 0\n"), std::string::npos);
}

TEST(LogFiles, OldestFirstOnlyOurNames) {
  app::testing::TempFolder dir;
  put(dir / "orvek-receiver.log", "current\n");
  put(dir / "orvek-receiver_2026-12-01_00-00-00.log", "first\n");
  put(dir / "orvek-receiver_2026-12-02_00-00-00.log", "second");
  put(dir / "orvek-receiver-b.log", "same time b\n");
  put(dir / "orvek-receiver-a.log", "same time a\n");
  // This name lacks the "orvek-receiver" prefix, and the next one does not end in ".log".
  put(dir / "orvek.log", "not ours\n");
  put(dir / "orvek-receiver.log.1", "not ours\n");
  fs::create_directories(dir / "orvek-receiver-dir.log");  // a folder of that name cannot be read: left out
  // Taken once, so that files a and b get exactly the same time and their names have to decide the
  // order.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "orvek-receiver_2026-12-01_00-00-00.log", now - std::chrono::hours(3));
  fs::last_write_time(dir / "orvek-receiver_2026-12-02_00-00-00.log", now - std::chrono::hours(2));
  fs::last_write_time(dir / "orvek-receiver-b.log", now - std::chrono::hours(1));
  fs::last_write_time(dir / "orvek-receiver-a.log", now - std::chrono::hours(1));
  fs::last_write_time(dir / "orvek-receiver-dir.log", now - std::chrono::hours(1));
  fs::last_write_time(dir / "orvek-receiver.log", now);
  EXPECT_EQ(collect_log_text(dir.path()), "first\nsecond\nsame time a\nsame time b\ncurrent\n");
  // A missing folder, like no folder at all, gives an empty text and not an error, which the
  // report then shows as "（なし）".
  EXPECT_EQ(collect_log_text(dir / "missing"), "");
  EXPECT_EQ(collect_log_text(std::nullopt), "");
}

// Everything outside the masked values must stay byte for byte, including spaces around the colon.
// The host list is what the redaction later searches for in the rest of the report, so an escaped
// host is listed in both its raw and decoded forms, while an empty value is masked but not listed.
TEST(ConfigHosts, MasksEveryHostValue) {
  struct Case {
    std::string text;
    std::string masked;
    std::vector<std::string> hosts;
  };
  const std::string m(kMask);
  const std::vector<Case> cases = {
      {R"({"host": "192.0.2.7"})", R"({"host": ")" + m + R"("})", {"192.0.2.7"}},
      // Raw text with the backslash, then the decoded one.
      {R"({"host":"a\"b"})", R"({"host":")" + m + R"("})", {R"(a\"b)", R"(a"b)"}},
      {"{\"host\"\u3000:\t \"h1\"}", "{\"host\"\u3000:\t \"" + m + "\"}", {"h1"}},
      {R"({"host": ""})", R"({"host": ")" + m + R"("})", {}},
      // Not a key with a text value: left as it stands.
      {R"({"host" "x", "host": 5, "hosts": "y"})", R"({"host" "x", "host": 5, "hosts": "y"})", {}},
      // A value that runs to a line end, or to the end of the text.
      {"\"host\": \"abc\n\"x\"", "\"host\": \"" + m + "\n\"x\"", {"abc"}},
      {"\"host\": \"abc", "\"host\": \"" + m, {"abc"}},
      {"\"host\": \"ab\\", "\"host\": \"" + m, {"ab\\"}},
      // A value that does not decode keeps its raw form; a repeated host is listed once.
      {R"(["host": "a\qb", "host": "a\qb"])", R"(["host": ")" + m + R"(", "host": ")" + m + R"("])", {R"(a\qb)"}},
  };
  for (const Case& c : cases) {
    MaskedSettings got = mask_config_hosts(c.text);
    EXPECT_EQ(got.text, c.masked) << c.text;
    EXPECT_EQ(got.hosts, c.hosts) << c.text;
  }
}

TEST(ConfigHosts, UnreadableConfigurationShowsWhy) {
  app::testing::TempFolder dir;
  EXPECT_EQ(settings_text(dir / "config.json").text, "（読めない: No such file or directory (os error 2)）");
  // The byte \xff cannot occur in UTF-8. The reason then replaces the whole content, so no hosts
  // are collected from it.
  put(dir / "bad.json", "{\"host\": \"\xff\"}");
  MaskedSettings bad = settings_text(dir / "bad.json");
  EXPECT_EQ(bad.text, "（読めない: UTF-8 のテキストではありません）");
  EXPECT_TRUE(bad.hosts.empty());
}

TEST(Redaction, ProfileFolderOnlyWhereItEnds) {
  struct Case {
    std::string profile;
    std::string text;
    std::string want;
  };
  // A slash, space, colon, quote, full-width bracket or the end of the text closes the folder
  // name. A letter, digit, dot, hyphen or underscore continues it, so /home/al9 and /home/al.bak
  // are other folders and stay.
  const std::vector<Case> cases = {
      {"/home/al", "/home/al/x /home/alice/y /home/al: /home/al", "~/x /home/alice/y ~: ~"},
      {"/home/al", "/home/al.bak /home/al-2 /home/al_x /home/al9", "/home/al.bak /home/al-2 /home/al_x /home/al9"},
      {"/home/al", "\"/home/al\" （/home/al）", "\"~\" （~）"},
      // A profile holding backslashes: the JSON-escaped form first, then the plain one.
      {R"(C:\Users\someone)", R"(log C:\Users\someone\orvek-captures json "C:\\Users\\someone\\orvek-captures")",
       R"(log ~\orvek-captures json "~\\orvek-captures")"},
      // Too short to mask.
      {"/", "/home/al", "/home/al"},
      {"", "/home/al", "/home/al"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_report(c.text, c.profile, {}), c.want) << c.profile << " " << c.text;
  EXPECT_EQ(redact_report("/home/al/x", std::nullopt, {}), "/home/al/x");
}

TEST(Redaction, HostsLongestFirstAndNotOneCharacter) {
  const std::string m(kMask);
  EXPECT_EQ(redact_report("10.0.0.50 10.0.0.5 x", std::nullopt, {"10.0.0.5", "10.0.0.50", "x"}), m + " " + m + " x");
  // Two characters count, however many bytes they take.
  EXPECT_EQ(redact_report("局a and b", std::nullopt, {"局a", "é"}), m + " and b");
}

TEST(Redaction, UuidsKeepTheirFirstEightDigits) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The shape is groups of 8, 4, 4, 4 and 12 hex digits in either letter case. In the fourth case
  // the search goes on right behind the first match, so two joined identifiers are each shortened.
  // The later rows miss the shape by a g, a misplaced hyphen, one digit too few, or by having no
  // digits.
  const std::vector<Case> cases = {
      {"12345678-9abc-DEF0-1234-56789abcdef0", "12345678-…"},
      {"id=ABCDEF01-9abc-def0-1234-56789abcdef0!", "id=ABCDEF01-…!"},
      // No word boundary: a longer run is shortened where the shape starts.
      {"x12345678-9abc-DEF0-1234-56789abcdef0ff", "x12345678-…ff"},
      {"12345678-9abc-DEF0-1234-56789abcdef012345678-9abc-DEF0-1234-56789abcdef0", "12345678-…12345678-…"},
      {"12345678-9abc-DEF0-1234-56789abcdefg", "12345678-9abc-DEF0-1234-56789abcdefg"},
      {"12345678-9abcD-EF0-1234-56789abcdef0", "12345678-9abcD-EF0-1234-56789abcdef0"},
      {"12345678-9abc-DEF0-1234-56789abcdef", "12345678-9abc-DEF0-1234-56789abcdef"},
      {"--------", "--------"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_report(c.text, std::nullopt, {}), c.want) << c.text;
}

// ---- the two commands ----

TEST(ReportCommands, CopyPutsTheCleanedReportOnTheClipboard) {
  ReportDesk desk;
  desk.write_fixture();
  const shell::InvokeHandler h = desk.handler();
  EXPECT_EQ(call_task(h, "diagnostic_report_copy"), resolved("null"));
  // The comparison covers the whole list, so a second write to the clipboard would fail too.
  EXPECT_EQ(desk.clipboard.texts(), std::vector<std::string>{std::string(kGolden)});
}

TEST(ReportCommands, CopyFailuresNameTheClipboardsReason) {
  struct Case {
    shell::ClipboardError error;
    std::string text;
  };
  // The description matters for the unknown kind, whose message ends with it; the other kinds have
  // fixed texts.
  auto failure = [](shell::ClipboardErrorKind kind, std::string description = "") {
    shell::ClipboardError e;
    e.kind = kind;
    e.description = std::move(description);
    return e;
  };
  const std::vector<Case> cases = {
      {failure(shell::ClipboardErrorKind::occupied),
       "クリップボードへ書き込めません: The native clipboard is not accessible due to being held by another party."},
      {failure(shell::ClipboardErrorKind::content_not_available),
       "クリップボードへ書き込めません: The clipboard contents were not available in the requested format or the "
       "clipboard is empty."},
      {failure(shell::ClipboardErrorKind::not_supported),
       "クリップボードへ書き込めません: The selected clipboard is not supported with the current system configuration."},
      {failure(shell::ClipboardErrorKind::conversion_failure),
       "クリップボードへ書き込めません: The image or the text that was about the be transferred to/from the clipboard "
       "could not be converted to the appropriate format."},
      {failure(shell::ClipboardErrorKind::unknown, "no display"),
       "クリップボードへ書き込めません: Unknown error while interacting with the clipboard: no display"},
  };
  // One desk serves all cases, so the check after the loop covers every failed copy at once.
  ReportDesk desk;
  const shell::InvokeHandler h = desk.handler();
  for (const Case& c : cases) {
    desk.clipboard.fail_with(c.error);
    EXPECT_EQ(call_task(h, "diagnostic_report_copy"), rejected_text(c.text));
  }
  EXPECT_TRUE(desk.clipboard.texts().empty());
}

TEST(ReportCommands, SaveWritesTheWholeReportWhereTheDialogSays) {
  ReportDesk desk;
  desk.write_fixture();
  const fs::path target = desk.app.dir / "report.txt";
  put(target, std::string(kGolden) + std::string(kGolden));  // a longer file: only the report is left
  // The answer has to be queued before the command runs, since the dialog is scripted and nobody
  // is there to choose a path.
  desk.dialogs.push_path(target.string());
  const shell::InvokeHandler h = desk.handler();
  // The reply is the chosen path as a JSON string. Writing it with the JSON writer keeps the
  // comparison right for a path that needs escaping.
  EXPECT_EQ(call_task(h, "diagnostic_report_save"), resolved(json::write_compact(json::Value(target.string()))));
  EXPECT_EQ(slurp(target), kGolden);

  const auto asked = desk.dialogs.asked();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].kind, shell::ScriptedDialogs::Kind::save_file);
  const auto& options = std::get<shell::SaveFileOptions>(asked[0].request);
  // The digits are the desk's clock, 2026-12-16 at 09:30:15, without separators.
  EXPECT_EQ(options.file_name, "orvek-report-20261216-093015.txt");
  EXPECT_EQ(options.title, "");
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].name, "テキスト");
  EXPECT_EQ(options.filters[0].patterns, std::vector<std::string>{"*.txt"});
}

TEST(ReportCommands, SaveCancelledWritesNothing) {
  ReportDesk desk;
  // An empty path plays the user closing the dialog. The command answers null and does not reject.
  desk.dialogs.push_path(std::nullopt);
  const shell::InvokeHandler h = desk.handler();
  EXPECT_EQ(call_task(h, "diagnostic_report_save"), resolved("null"));
  // This walk relies on write_fixture not having been called, because the fixture itself places a
  // .txt file in the log folder.
  for (const auto& e : fs::recursive_directory_iterator(desk.app.dir.path()))
    EXPECT_NE(e.path().extension(), ".txt") << e.path();
}

TEST(ReportCommands, SaveFailureNamesThePathAndTheReason) {
  ReportDesk desk;
  // A regular file stands where the target needs a folder, so opening the target fails with
  // ENOTDIR, number 20 on Linux, whatever rights the test runs with.
  put(desk.app.dir / "plain", "a file, not a folder\n");
  const fs::path target = desk.app.dir / "plain" / "report.txt";
  desk.dialogs.push_path(target.string());
  const shell::InvokeHandler h = desk.handler();
  EXPECT_EQ(call_task(h, "diagnostic_report_save"),
            rejected_text("診断レポートを保存できません: " + target.string() + ": Not a directory (os error 20)"));
}

TEST(ReportCommands, DefaultNameIsTheLocalDay) {
  // The name uses the local fields as they are: in UTC this moment is 14:59:59, and the one below
  // is 05:00:00 on the same day.
  EXPECT_EQ(default_report_name(local_time(2026, 12, 31, 23, 59, 59, 9 * 3600)), "orvek-report-20261231-235959.txt");
  EXPECT_EQ(default_report_name(local_time(2027, 1, 1, 0, 0, 0, -5 * 3600)), "orvek-report-20270101-000000.txt");
}

TEST(ReportCommands, WithoutTheShellsServicesTheCallIsRefused) {
  app::testing::AppFixture app;
  // The diagnostics member is left unset here. The command must then answer with an error that
  // names it, and the call still completes.
  commands::CommandContext ctx;
  ctx.state = app.state;
  ctx.runtime = app.runtime.get();
  const shell::InvokeHandler h = commands::make_invoke_handler(std::move(ctx));
  const testing::PageAnswer a = call_task(h, "diagnostic_report_copy");
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.json, ::testing::HasSubstr("diagnostic_report_copy"));
}

}  // namespace
}  // namespace orvek::desktop::diagnostics
