/*
 * Connects windows and application events in both directions. A coroutine drains the application's
 * broadcast and emits each event by name through WindowShell, while the window hook uses the same
 * interface to ask the settings window to close. ShellWindows and PageEventChannel are adapters
 * that put the real shell and a page's reply channel behind those interfaces; other code gets them
 * only through the two factory functions at the end.
 */
#include "desktop/app_events.h"

#include <utility>

#include "base/broadcast_wait.h"
#include "base/log.h"

namespace orvek::desktop {

namespace {
std::unexpected<std::string> no_windows() { return std::unexpected(std::string("この環境にはウィンドウがない")); }
}  // namespace

// These three have a refusing default instead of being pure, so a shell without windows has to
// implement only emit, has_window and close_window.
std::expected<void, std::string> WindowShell::create_window(shell::WindowConfig) { return no_windows(); }
std::expected<void, std::string> WindowShell::unminimize(std::string_view) { return no_windows(); }
std::expected<void, std::string> WindowShell::focus(std::string_view) { return no_windows(); }

// The window is looked up only at this moment. The handle keeps a pointer to the shell and the
// label, so a window that goes away later shows up in the result of the call made on it.
std::optional<SettingsWindow> find_settings_window(WindowShell& shell) {
  if (!shell.has_window(kSettingsWindowLabel)) return std::nullopt;
  return SettingsWindow(shell);
}

void on_main_window_event(WindowShell& shell, std::string_view label, const shell::WindowEvent& event) {
  if (label != kMainWindowLabel) return;
  if (event.kind != shell::WindowEventKind::destroyed) return;
  if (auto settings = find_settings_window(shell)) (void)settings->close();
}

Task<void> forward_app_events(std::shared_ptr<WindowShell> shell, Broadcast<app::AppEvent>::Receiver events) {
  ReadySignal ready;
  // One signal serves every receive of the loop; it is tied to the receiver before the first wait.
  ready.watch(events);
  for (;;) {
    Task<BroadcastResult<app::AppEvent>> next = recv_async(events, ready);
    BroadcastResult<app::AppEvent> r = co_await std::move(next);
    // The page is told only the event's name; "null" is the payload's JSON text, so a page that
    // wants the new state has to fetch it.
    if (r) {
      (void)shell->emit(app::to_string(**r), "null");
    } else if (r.error().error == BroadcastError::Lagged) {
      // Falling behind does not end the loop: a run of 3 lost events gives one warning with the
      // count 3, and the next pass receives again.
      log::warn(kAppLogTarget, "通知を {} 件取りこぼした（画面の表示が古いままになることがある）", r.error().missed);
    } else if (r.error().error == BroadcastError::Closed) {
      // A closed channel is the only way out. The shell and the receiver are parameters held by
      // value, so the coroutine keeps both until it ends.
      co_return;
    }
  }
}

namespace {

class ShellWindows final : public WindowShell {
 public:
  explicit ShellWindows(shell::Shell& shell) : shell_(shell) {}
  bool emit(std::string_view event, std::string payload_json) override {
    shell_.emit(event, std::move(payload_json));  // queued for the main thread: the shell reports no failure
    return true;
  }
  bool has_window(std::string_view label) override { return shell_.has_window(label); }
  std::expected<void, std::string> close_window(std::string_view label) override {
    return shell_.close_window(label);
  }
  std::expected<void, std::string> create_window(shell::WindowConfig config) override {
    return shell_.create_window(std::move(config));
  }
  std::expected<void, std::string> unminimize(std::string_view label) override {
    return shell_.unminimize_window(label);
  }
  std::expected<void, std::string> focus(std::string_view label) override { return shell_.focus_window(label); }

 private:
  shell::Shell& shell_;
};

// Passes delivery and the room signals straight to the page's channel, so the pump is held back by
// the page's own queue. The shared pointer keeps the channel alive as long as the adapter.
class PageEventChannel final : public app::EventChannel {
 public:
  explicit PageEventChannel(std::shared_ptr<shell::Channel> channel) : channel_(std::move(channel)) {}
  bool deliver(std::string json_text) override { return channel_->send(std::move(json_text)); }
  bool has_room() const override { return channel_->has_room(); }
  void on_room(std::function<void()> fn) override { channel_->on_room(std::move(fn)); }

 private:
  std::shared_ptr<shell::Channel> channel_;
};

}  // namespace

std::shared_ptr<WindowShell> shell_windows(shell::Shell& shell) { return std::make_shared<ShellWindows>(shell); }

std::shared_ptr<app::EventChannel> page_event_channel(std::shared_ptr<shell::Channel> channel) {
  return std::make_shared<PageEventChannel>(std::move(channel));
}

}  // namespace orvek::desktop
