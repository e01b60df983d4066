#pragma once
// The desktop application shell as the rest of the program sees it: labelled windows showing the embedded front
// end, the page's named commands, ordered reply channels and shell events to the pages, dialogs, clipboard,
// opener, exit and restart. The GTK + WebKitGTK form lives in gtk_shell.cpp; no GTK or WebKit header is
// reachable from here, so including this costs nothing.
//
// Threads: the shell is made and run on the main thread, which owns every window. Every method below may be
// called from any thread; work that touches a window is handed to the main thread through one FIFO, so two
// calls made in some order reach the pages in that order.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "desktop/shell/clipboard.h"
#include "desktop/shell/dialogs.h"
#include "desktop/shell/invocation.h"

namespace orvek::desktop::shell {

struct WindowConfig {
  std::string label;
  std::string title;
  // A page of the embedded front end: a path under the shell's own scheme ("index.html").
  std::string page = "index.html";
  int width = 1400;
  int height = 900;
  int min_width = 720;
  int min_height = 480;
};

// The main window of the program.
WindowConfig main_window_config();

// A window's first size: the size it asks for where the screen's work area holds it, else the work area, and
// never below its minimum size. A work area of 0 (not known) leaves the asked size.
std::pair<int, int> fitted_window_size(const WindowConfig& config, int work_width, int work_height);

enum class WindowEventKind : std::uint8_t {
  close_requested,  // the user or close_window asked; the window closes right after
  destroyed,        // the window is gone: the last event it ever has
  resized,
  focused,
  unfocused,
};
std::string_view to_string(WindowEventKind kind);

struct WindowEvent {
  WindowEventKind kind;
  int width = 0;  // resized: the new size in pixels
  int height = 0;
};

// A path of the embedded front end (no leading "/", "index.html" for the root) and what it answers.
struct Asset {
  std::string_view bytes;  // must stay valid for the life of the program (an embedded table, a literal)
  std::string_view mime;
};
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

struct AssetHeader {
  std::string_view name;
  std::string_view value;
};

// The front end the windows load from the shell's own scheme, as the program gives it: its files by path, and
// the headers every served file carries besides its type, by whether the path lies under "assets/".
struct PageFiles {
  AssetLookup find;  // empty: nothing is served
  std::function<std::vector<AssetHeader>(bool asset_request)> headers;  // empty: none
};

// Called on the main thread for every command the page sends that no part of the shell takes itself; returns
// whether it took the invocation (and then answers it, now or later). Untaken calls are rejected with
// "Command {name} not found".
using InvokeHandler = std::function<bool(Invocation&)>;
using WindowEventHook = std::function<void(std::string_view label, const WindowEvent& event)>;
// Hands an http or https URL to the desktop's default handler; the text of a failure.
using UriLauncher = std::function<std::expected<void, std::string>(const std::string& uri)>;

struct ShellConfig {
  PageFiles assets;
  InvokeHandler invoke;
  WindowEventHook on_window_event;
  // Runs once on the main thread before the loop ends for exit() or restart().
  std::function<void()> cleanup;
  UriLauncher launch_uri;  // empty: the desktop's default handler
  // The running program's arguments, argv[0] first, as restart() passes them again.
  std::vector<std::string> arguments;
  // Dialogs that answer from a script (tests); empty: the system's dialogs.
  std::shared_ptr<Dialogs> dialogs;
  // A clipboard of its own (tests); empty: the system's clipboard.
  std::shared_ptr<Clipboard> clipboard;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Opens a window; refused when the label is taken (the window is brought forward instead) or empty.
  virtual std::expected<void, std::string> create_window(WindowConfig config) = 0;
  virtual bool has_window(std::string_view label) = 0;
  // Asks the window to close, as its close button does; refused when there is no such window.
  virtual std::expected<void, std::string> close_window(std::string_view label) = 0;
  // Asks the window for a new size; the window never becomes smaller than its minimum.
  virtual std::expected<void, std::string> resize_window(std::string_view label, int width, int height) = 0;
  // Brings a minimised window back; refused when there is no such window.
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  // Raises the window and gives it the input focus; refused when there is no such window.
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;

  // A shell event with a JSON payload (compact text) to every window's page and every native listener.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // A native listener of shell events, called on the main thread; the id removes it.
  virtual std::uint64_t listen(std::string event, std::function<void(std::string_view payload_json)> callback) = 0;
  virtual void unlisten(std::uint64_t id) = 0;

  virtual Dialogs& dialogs() = 0;
  // Puts the text on the clipboard and hands it to the clipboard manager, so it stays after the program ends.
  virtual void copy_text(std::string text) = 0;
  // The same service with the outcome of each write.
  virtual Clipboard& clipboard() = 0;
  // Opens an http or https URL with the desktop's handler; any other URL is refused.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

  // Runs the clean-up, closes every window and ends run() with the code.
  virtual void exit(int code) = 0;
  // Runs the clean-up, then executes the running program again with the same arguments.
  virtual void restart() = 0;

  // Runs the event loop on the main thread: `setup` once before any event is handled (an error ends the loop at
  // once with that text), then until the last window is gone or exit() is called. Returns exit()'s code, 0 when
  // the last window closed.
  virtual std::expected<int, std::string> run(std::function<std::expected<void, std::string>()> setup = {}) = 0;
};

// Starts GTK and WebKit on the calling thread, which becomes the main thread. Fails without a display, with
// GTK's reason. One shell per process.
std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(ShellConfig config);

// Sets what the windows' web processes read from the environment they inherit (make_gtk_shell does it too).
// The environment is changed, so call it before the process starts other threads, which may read it.
void prepare_web_process_environment();

}  // namespace orvek::desktop::shell
