#pragma once
// One real shell for the whole test process (WebKit allows one default context), with fixture pages that run a
// named case when the shell event "run" asks and report what they saw through the command "report".

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "desktop/shell/shell.h"

namespace orvek::desktop::shell::testing {

struct Report {
  std::string window;
  std::string name;
  json::Value value;
};

struct Harness {
  std::unique_ptr<Shell> shell;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::vector<Report> reports;  // main thread
  std::vector<std::string> launched;  // URLs handed to the launcher
  std::mutex launched_mutex;
  std::vector<std::pair<std::string, WindowEvent>> window_events;
  // A test's own window-event hook, called after the event is recorded.
  std::function<void(std::string_view label, const WindowEvent& event)> window_hook;
  // Commands of a test, looked up before the harness's own.
  std::map<std::string, std::function<bool(Invocation&)>> commands;
  std::vector<std::string> cleanups;
};

Harness& harness();

// Runs the main loop until `done` holds; false when `seconds` pass first (a failure guard, not a wait).
bool pump_until(const std::function<bool()>& done, double seconds = 30);

// The first report of that name from that window, waiting for it.
std::optional<json::Value> wait_report(const std::string& window, const std::string& name, double seconds = 30);
// Opens a fixture window and waits for its page's "ready".
void open_fixture(const std::string& label, const std::string& title, int width = 900, int height = 600);
void close_and_wait(const std::string& label);
// Asks the page of every window to run a case: emits "run" with {"case": name, ...extra}.
void run_case(const std::string& name, json::Object extra = {});

// Runs a command while the main loop keeps turning (the command may need this process to answer: xclip);
// its standard output, or nothing when it failed or timed out.
std::optional<std::string> run_pumping(const std::string& command, double seconds = 30);

// The X window ids of the windows whose title is exactly `title`, as xdotool finds them (empty: none).
std::vector<std::string> window_ids(const std::string& title);
// The first of them, or empty.
std::string window_id(const std::string& title);
// The number after "key:" in xwininfo's report, -1 when absent.
int info_field(const std::string& info, const std::string& key);
// The window's inner size from xwininfo.
std::pair<int, int> window_size(const std::string& id);

}  // namespace orvek::desktop::shell::testing
