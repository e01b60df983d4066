// The shell on GTK 3 and WebKitGTK 4.1. Everything that touches GTK runs on the main thread; other threads reach
// it through the MainQueue.

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/log.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/bridge_script.h"
#include "desktop/shell/main_queue.h"
#include "desktop/shell/opener.h"
#include "desktop/shell/process.h"
#include "desktop/shell/shell.h"

namespace orvek::desktop::shell {

namespace {

constexpr std::string_view kLog = "orvek_app::shell";

// What a channel needs to know of the page it belongs to. Main thread writes, any thread reads.
struct PageState {
  WebKitWebView* view = nullptr;  // main thread only; null once the window is gone
  std::atomic<std::uint64_t> generation{0};  // counts committed loads: a reload makes older channels dead
  std::atomic<bool> alive{true};
};

struct Core;

class PageChannel final : public Channel, public std::enable_shared_from_this<PageChannel> {
 public:
  PageChannel(std::shared_ptr<Core> core, std::shared_ptr<PageState> page, std::uint64_t generation,
              std::uint64_t id)
      : core_(std::move(core)), page_(std::move(page)), generation_(generation), id_(id) {}

  bool send(std::string json_text) override;
  bool alive() const override {
    return !failed_.load() && page_->alive.load() && page_->generation.load() == generation_;
  }
  bool has_room() const override { return unread_.load() < kUnreadBytes || !alive(); }
  void on_room(std::function<void()> fn) override {
    std::lock_guard lock(room_mutex_);
    room_ = std::move(fn);
  }
  void fail() {
    failed_.store(true);
    tell_room();
  }

 private:
  // A batch takes no more messages once it holds this much text: one call stays short on both sides.
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  // Text sent but not yet taken by the page beyond which the channel has no room. WebKit queues every call the
  // web process has not run yet in that process's memory, without bound, so a page slower than the stream
  // would grow for as long as the stream lasts.
  static constexpr std::size_t kUnreadBytes = 2 * 1024 * 1024;
  void read_back(std::size_t bytes) {
    const std::size_t before = unread_.fetch_sub(bytes);
    if (before >= kUnreadBytes && before - bytes < kUnreadBytes) tell_room();
  }
  void tell_room() {
    std::function<void()> fn;
    {
      std::lock_guard lock(room_mutex_);
      fn = room_;
    }
    if (fn) fn();
  }
  // Messages that reach the page in one call: a JSON array of them, the first one's number beside it.
  struct Batch {
    std::uint64_t first_seq;
    std::string texts;  // "[" and the messages, comma-separated; the "]" is added when it goes
  };
  void flush(const std::shared_ptr<Batch>& batch);

  std::shared_ptr<Core> core_;
  std::shared_ptr<PageState> page_;
  const std::uint64_t generation_;
  const std::uint64_t id_;
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> unread_{0};  // the text of queued and running page calls
  std::mutex room_mutex_;
  std::function<void()> room_;  // guarded by room_mutex_
  std::mutex batch_mutex_;
  std::uint64_t next_seq_ = 0;       // guarded by batch_mutex_
  std::shared_ptr<Batch> open_;      // the queued batch later messages may still join; guarded by batch_mutex_
  std::uint64_t open_mark_ = 0;      // the main queue's post count right after that batch was queued
};

struct WindowRec {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<PageState> page = std::make_shared<PageState>();
  int width = 0;
  int height = 0;
  // A drag of files over the view.
  bool dragging_files = false;
  bool dropping = false;
  Core* core = nullptr;
};

GVariant* call_args(std::initializer_list<std::pair<const char*, GVariant*>> members) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [k, v] : members) g_variant_builder_add(&b, "{sv}", k, v);
  return g_variant_builder_end(&b);
}

void call_page(WebKitWebView* view, const char* body, GVariant* args, GAsyncReadyCallback done = nullptr,
               gpointer data = nullptr) {
  // WebKit never sinks a floating argument: left floating, each call's serialised copy stays behind for good.
  g_variant_ref_sink(args);
  webkit_web_view_call_async_javascript_function(view, body, -1, args, nullptr, nullptr, nullptr, done, data);
  g_variant_unref(args);
}

class GtkDialogs;

struct Core : std::enable_shared_from_this<Core> {
  ShellConfig config;
  MainQueue queue;
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;  // main thread
  std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;  // the labels of open windows and of windows being made
  std::map<std::uint64_t, std::pair<std::string, std::function<void(std::string_view)>>> listeners;
  std::uint64_t next_listener = 1;
  std::mutex listeners_mutex;
  int exit_code = 0;
  bool ending = false;
  bool cleaned_up = false;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Clipboard> clipboard;

  // Queues work for the main thread, behind everything queued before it.
  void on_main(std::move_only_function<void()> work) { queue.post(std::move(work)); }
  // Window work: at once on the main thread (a set-up that opens a window sees it open), else queued.
  void now_or_queued(std::move_only_function<void()> work) {
    if (queue.on_main_thread()) work();
    else queue.post(std::move(work));
  }

  GtkWindow* parent_window() {
    if (auto it = windows.find("main"); it != windows.end()) return it->second->window;
    return windows.empty() ? nullptr : windows.begin()->second->window;
  }

  void hook(std::string_view label, const WindowEvent& e) {
    if (config.on_window_event) config.on_window_event(label, e);
  }

  void run_cleanup() {
    if (cleaned_up) return;
    cleaned_up = true;
    if (config.cleanup) config.cleanup();
  }

  void end_loop(int code) {
    exit_code = code;
    ending = true;
    if (loop) g_main_loop_quit(loop);
  }

  void emit_main(const std::string& event, const std::string& payload) {
    for (auto& [label, w] : windows)
      call_page(w->view, "return window.__ORVEK_INTERNAL__.event(name, payload);",
                call_args({{"name", g_variant_new_string(event.c_str())},
                           {"payload", g_variant_new_string(payload.c_str())}}));
    std::vector<std::function<void(std::string_view)>> fns;
    {
      std::lock_guard lock(listeners_mutex);
      for (auto& [id, l] : listeners)
        if (l.first == event) fns.push_back(l.second);
    }
    for (auto& fn : fns) fn(payload);
  }

  std::expected<void, std::string> create_main(WindowConfig config);
  void handle_message(WindowRec* w, JSCValue* value, WebKitScriptMessageReply* reply);
  bool handle_plugin(Invocation& inv);
};

bool PageChannel::send(std::string json_text) {
  if (!alive()) return false;
  // The page's engine keeps a string with one character above U+00FF at two bytes a character, and each
  // batch is one string: one record's Japanese text doubled the size of a whole batch of numbers, on a busy
  // line megabytes a second of garbage in the web process. Escaped, every batch stays one byte a character.
  if (std::ranges::any_of(json_text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    std::string ascii;
    json::append_ascii(ascii, json_text);
    json_text = std::move(ascii);
  }
  std::lock_guard lock(batch_mutex_);
  const std::uint64_t seq = next_seq_++;
  unread_.fetch_add(json_text.size() + 1);  // with its comma or the batch's "["
  // A message joins the batch that is still waiting when nothing else was queued behind it, so the page sees
  // messages, replies and events in the order they were made, in far fewer calls when messages come in a stream.
  if (open_ && core_->queue.posts() == open_mark_ && open_->texts.size() < kBatchBytes) {
    open_->texts += ',';
    open_->texts += json_text;
    return true;
  }
  auto batch = std::make_shared<Batch>(Batch{seq, "[" + json_text});
  open_ = batch;
  open_mark_ = core_->queue.post([self = shared_from_this(), batch] { self->flush(batch); });
  return true;
}

// ---- clipboard ----

class SystemClipboard final : public Clipboard {
 public:
  explicit SystemClipboard(std::weak_ptr<Core> core) : core_(std::move(core)) {}

  ClipboardWrite write_text(std::string text) override {
    auto [tx, rx] = make_reply<ClipboardResult>();
    auto core = core_.lock();
    if (!core) {
      tx.send(std::unexpected(ClipboardError{ClipboardErrorKind::unknown, "the shell has ended"}));
      return std::move(rx);
    }
    core->on_main([text = std::move(text), tx = std::move(tx)]() mutable {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!cb) {
        tx.send(std::unexpected(ClipboardError{ClipboardErrorKind::not_supported, {}}));
        return;
      }
      gtk_clipboard_set_text(cb, text.c_str(), gint(text.size()));
      gtk_clipboard_store(cb);
      tx.send(ClipboardResult{});
    });
    return std::move(rx);
  }

 private:
  std::weak_ptr<Core> core_;
};
void PageChannel::flush(const std::shared_ptr<Batch>& batch) {
  std::string text;
  {
    std::lock_guard lock(batch_mutex_);
    if (open_ == batch) open_.reset();
    text = std::move(batch->texts);
  }
  const std::size_t bytes = text.size();
  text += ']';
  if (!alive() || !page_->view) {
    fail();
    read_back(bytes);
    return;
  }
  struct Call {
    std::shared_ptr<PageChannel> channel;
    std::size_t bytes;
  };
  auto* keep = new Call{shared_from_this(), bytes};
  call_page(
      page_->view, "return window.__ORVEK_INTERNAL__.deliver(id, seq, text);",
      call_args({{"id", g_variant_new_double(static_cast<double>(id_))},
                 {"seq", g_variant_new_double(static_cast<double>(batch->first_seq))},
                 {"text", g_variant_new_string(text.c_str())}}),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) g_object_unref(v);
        if (error) {
          call->channel->fail();
          g_error_free(error);
        }
        call->channel->read_back(call->bytes);
      },
      keep);
}

// ---- dialogs ----

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::weak_ptr<Core> core) : core_(std::move(core)) {}

  PathAnswer open_file(OpenFileOptions o) override {
    return chooser(GTK_FILE_CHOOSER_ACTION_OPEN, std::move(o.title), {}, std::move(o.filters));
  }
  PathAnswer pick_folder(FolderOptions o) override {
    return chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(o.title), {}, {});
  }
  PathAnswer save_file(SaveFileOptions o) override {
    return chooser(GTK_FILE_CHOOSER_ACTION_SAVE, std::move(o.title), std::move(o.file_name), std::move(o.filters));
  }
  ReplyReceiver<bool> ask(MessageOptions o) override { return show_message(std::move(o), GTK_BUTTONS_YES_NO); }
  ReplyReceiver<bool> message(MessageOptions o) override { return show_message(std::move(o), GTK_BUTTONS_OK); }
  void message_blocking(MessageOptions o) override {
    auto core = core_.lock();
    if (!core) return;
    if (core->queue.on_main_thread()) {
      run_parentless(o);
      return;
    }
    auto [tx, rx] = make_reply<bool>();
    core->on_main([o = std::move(o), tx = std::move(tx)]() mutable {
      run_parentless(o);
      tx.send(true);
    });
    (void)rx.blocking_wait();
  }

 private:
  static void run_parentless(const MessageOptions& o) {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, gtk_type(o.kind), GTK_BUTTONS_OK, "%s",
                                          o.message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), o.title.c_str());
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
  }

  static GtkMessageType gtk_type(MessageKind kind) {
    switch (kind) {
      case MessageKind::info: return GTK_MESSAGE_INFO;
      case MessageKind::warning: return GTK_MESSAGE_WARNING;
      case MessageKind::error: return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_INFO;
  }

  PathAnswer chooser(GtkFileChooserAction action, std::string title, std::string name,
                     std::vector<FileFilter> filters) {
    auto [tx, rx] = make_reply<std::optional<std::string>>();
    auto core = core_.lock();
    if (!core) return std::move(rx);  // the sender goes away: the waiter sees nothing
    core->on_main([core, action, title = std::move(title), name = std::move(name), filters = std::move(filters),
                   tx = std::move(tx)]() mutable {
      const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "保存" : "選ぶ";
      GtkFileChooserNative* d =
          gtk_file_chooser_native_new(title.c_str(), core->parent_window(), action, accept, "キャンセル");
      GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
      for (const FileFilter& f : filters) {
        GtkFileFilter* ff = gtk_file_filter_new();
        gtk_file_filter_set_name(ff, f.name.c_str());
        for (const std::string& p : f.patterns) gtk_file_filter_add_pattern(ff, p.c_str());
        gtk_file_chooser_add_filter(fc, ff);
      }
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (!name.empty()) gtk_file_chooser_set_current_name(fc, name.c_str());
      }
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
      auto* sender = new ReplySender<std::optional<std::string>>(std::move(tx));
      g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<ReplySender<std::optional<std::string>>> s(
                             static_cast<ReplySender<std::optional<std::string>>*>(data));
                         std::optional<std::string> path;
                         if (response == GTK_RESPONSE_ACCEPT) {
                           if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                             path = f;
                             g_free(f);
                           }
                         }
                         s->send(std::move(path));
                         g_object_unref(dialog);
                       }),
                       sender);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    });
    return std::move(rx);
  }

  ReplyReceiver<bool> show_message(MessageOptions o, GtkButtonsType buttons) {
    auto [tx, rx] = make_reply<bool>();
    auto core = core_.lock();
    if (!core) return std::move(rx);
    core->on_main([core, o = std::move(o), buttons, tx = std::move(tx)]() mutable {
      const GtkMessageType type = gtk_type(o.kind);
      GtkWidget* d = gtk_message_dialog_new(core->parent_window(),
                                            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                            buttons, "%s", o.message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), o.title.c_str());
      auto* sender = new ReplySender<bool>(std::move(tx));
      g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<ReplySender<bool>> s(static_cast<ReplySender<bool>*>(data));
                         s->send(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                       }),
                       sender);
      gtk_widget_show_all(d);
    });
    return std::move(rx);
  }

  std::weak_ptr<Core> core_;
};

// Answers an invocation once the dialog's receiver has the user's answer, without holding the main thread.
template <class T, class F>
void when_answered(ReplyReceiver<T> rx, F then) {
  if (auto v = rx.try_take()) {
    then(std::optional<T>(std::move(*v)));
    return;
  }
  std::thread([rx = std::move(rx), then = std::move(then)]() mutable { then(rx.blocking_wait()); }).detach();
}

MessageKind message_kind(const json::Value& args) {
  const json::Value* k = args.find("kind");
  const std::string kind = k && k->is_string() ? k->as_string() : "";
  if (kind == "warning") return MessageKind::warning;
  if (kind == "error") return MessageKind::error;
  return MessageKind::info;
}

std::string text_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

bool Core::handle_plugin(Invocation& inv) {
  const std::string& name = inv.command();
  if (name == "plugin:event|emit") {
    const json::Value* event = inv.args().find("event");
    if (!event || !event->is_string() || event->as_string().empty()) {
      inv.reject("イベント名がない");
      return true;
    }
    const json::Value* payload = inv.args().find("payload");
    emit_main(event->as_string(), payload ? json::write_compact(*payload) : "null");
    inv.resolve(nullptr);
    return true;
  }
  if (name == "plugin:dialog|ask" || name == "plugin:dialog|message") {
    MessageOptions o{text_arg(inv.args(), "title"), text_arg(inv.args(), "message"), message_kind(inv.args())};
    auto rx = name == "plugin:dialog|ask" ? dialogs->ask(std::move(o)) : dialogs->message(std::move(o));
    const bool ask = name == "plugin:dialog|ask";
    when_answered(std::move(rx), [inv = std::move(inv), ask](std::optional<bool> yes) mutable {
      if (ask) inv.resolve(yes.value_or(false));
      else inv.resolve(nullptr);
    });
    return true;
  }
  if (name == "plugin:opener|open_url") {
    auto url = check_open_url(text_arg(inv.args(), "url"));
    if (!url) {
      log::warn(kLog, "ページからの URL を開かない: {}", url.error());
      inv.reject(url.error());
      return true;
    }
    auto launched = config.launch_uri(*url);
    if (launched) inv.resolve(nullptr);
    else inv.reject(launched.error());
    return true;
  }
  if (name == "plugin:process|restart") {
    inv.resolve(nullptr);
    on_main([self = shared_from_this()] {
      self->run_cleanup();
      const std::string why = exec_self(self->config.arguments);
      log::error(kLog, "{}", why);
      self->end_loop(1);
    });
    return true;
  }
  return false;
}

void Core::handle_message(WindowRec* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  // The one answer goes back on the main thread, through the same FIFO as channel messages.
  Invocation::Responder respond = [self = shared_from_this(), ctx, reply](Answer a) mutable {
    self->on_main([ctx, reply, a = std::move(a)]() mutable {
      // Replies cross to the page as text (an ArrayBuffer does not survive the crossing): bytes go as Base64 in
      // an envelope of their own, which the bridge turns back into an ArrayBuffer.
      std::string text;
      if (auto* j = std::get_if<JsonAnswer>(&a)) {
        text = envelope_text(*j);
      } else {
        const auto& bytes = std::get<BytesAnswer>(a).bytes;
        gchar* b64 = g_base64_encode(bytes.data(), bytes.size());
        text = bytes_envelope_text(b64);
        g_free(b64);
      }
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };

  gchar* raw = jsc_value_to_string(value);
  auto parsed = json::parse(raw ? raw : "");
  g_free(raw);
  const json::Value* cmd = parsed ? parsed->find("cmd") : nullptr;
  if (!cmd || !cmd->is_string()) {
    respond(JsonAnswer{false, json::write_compact(json::Value("読めないコマンド呼び出し"))});
    return;
  }
  const json::Value* args = parsed->find("args");
  Invocation::ChannelMaker channels = [self = shared_from_this(), page = w->page,
                                       generation = w->page->generation.load()](std::uint64_t id) {
    return std::make_shared<PageChannel>(self, page, generation, id);
  };
  Invocation inv(cmd->as_string(), args ? *args : json::Value(json::Object{}), w->label, std::move(respond),
                 std::move(channels));
  const std::string name = inv.command();
  bool taken = false;
  if (name.starts_with("plugin:")) taken = handle_plugin(inv);
  else if (config.invoke) taken = config.invoke(inv);
  if (!taken && !inv.answered()) inv.reject(json::Value(fmt::format("Command {} not found", name)));
}

// ---- windows ----

// The scheme is registered once per process, with WebKit's default context; it serves the current shell's files.
std::atomic<Core*> scheme_core{nullptr};

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  Core* core = scheme_core.load();
  if (!core) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_CLOSED, "no shell");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset = resolve_asset(core->config.assets.find, path ? path : "");
  if (!asset) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GInputStream* in = g_memory_input_stream_new_from_data(asset->bytes.data(), gssize(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, gint64(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page's headers replace the response's own, its type among them.
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
  for (const AssetHeader& h : asset_headers(core->config.assets, path ? path : ""))
    soup_message_headers_append(headers, std::string(h.name).c_str(), std::string(h.value).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view u = uri ? uri : "";
  if (u.starts_with(kOrigin)) return FALSE;  // our own pages: WebKit's default (use)
  log::warn(kLog, "ページの移動を止めた: {}", u);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void send_drag(WindowRec* w, std::string_view type, int x, int y, const std::vector<std::string>& paths, bool with_pos) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("type");
  out.string(type);
  if (with_pos) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
    out.key("position");
    out.begin_object();
    out.key("x");
    out.i64(x * scale);
    out.key("y");
    out.i64(y * scale);
    out.end_object();
  }
  out.key("paths");
  out.begin_array();
  for (const std::string& p : paths) out.string(p);
  out.end_array();
  out.end_object();
  call_page(w->view, "return window.__ORVEK_INTERNAL__.drag(text);",
            call_args({{"text", g_variant_new_string(text.c_str())}}));
}

bool carries_files(GtkWidget* widget, GdkDragContext* context) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(list, 0);
  const GdkAtom found = gtk_drag_dest_find_target(widget, context, list);
  gtk_target_list_unref(list);
  return found != GDK_NONE;
}

void connect_drag(WindowRec* w) {
  GtkWidget* view = GTK_WIDGET(w->view);
  // Handlers connected here run before the view's own, so a drag of files never reaches the page as a
  // navigation; other drags (text inside the page) stay WebKit's.
  g_signal_connect(view, "drag-motion", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* c, gint x, gint y, guint time,
                                                       gpointer data) -> gboolean {
                     auto* w = static_cast<WindowRec*>(data);
                     if (!w->dragging_files) {
                       if (!carries_files(widget, c)) return FALSE;
                       w->dragging_files = true;
                       w->dropping = false;
                       send_drag(w, "enter", x, y, {}, true);
                     } else {
                       send_drag(w, "over", x, y, {}, true);
                     }
                     gdk_drag_status(c, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
                     auto* w = static_cast<WindowRec*>(data);
                     if (!w->dragging_files) return;
                     // GTK sends a leave before every drop too; a leave is told only when no drop follows it.
                     g_idle_add(+[](gpointer p) -> gboolean {
                       auto* w = static_cast<WindowRec*>(p);
                       if (w->dragging_files && !w->dropping) {
                         w->dragging_files = false;
                         send_drag(w, "leave", 0, 0, {}, false);
                       }
                       return G_SOURCE_REMOVE;
                     }, w);
                     g_signal_stop_emission_by_name(widget, "drag-leave");
                   }),
                   w);
  g_signal_connect(view, "drag-drop", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* c, gint, gint, guint time,
                                                     gpointer data) -> gboolean {
                     auto* w = static_cast<WindowRec*>(data);
                     if (!w->dragging_files) return FALSE;
                     w->dropping = true;
                     gtk_drag_get_data(widget, c, gdk_atom_intern_static_string("text/uri-list"), time);
                     return TRUE;
                   }),
                   w);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* c, gint x, gint y, GtkSelectionData* sel, guint,
                                  guint time, gpointer data) {
                     auto* w = static_cast<WindowRec*>(data);
                     if (!w->dropping) return;
                     std::vector<std::string> paths;
                     if (gchar** uris = gtk_selection_data_get_uris(sel)) {
                       for (gchar** u = uris; *u; ++u)
                         if (gchar* f = g_filename_from_uri(*u, nullptr, nullptr)) {
                           paths.emplace_back(f);
                           g_free(f);
                         }
                       g_strfreev(uris);
                     }
                     w->dropping = false;
                     w->dragging_files = false;
                     send_drag(w, "drop", x, y, paths, true);
                     gtk_drag_finish(c, TRUE, FALSE, time);
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                   }),
                   w);
}

// The work area of the monitor a new window opens on (the primary one, else the first): the screen less the
// desktop's panels. Empty when the display has no monitor.
GdkRectangle screen_work_area() {
  GdkRectangle area{};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return area;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

std::expected<void, std::string> Core::create_main(WindowConfig c) {
  auto rec = std::make_unique<WindowRec>();
  WindowRec* w = rec.get();
  w->label = c.label;
  w->core = this;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string script = bridge_script(c.label);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  g_signal_connect(ucm, "script-message-with-reply-received::orvek",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* w = static_cast<WindowRec*>(data);
                     w->core->handle_message(w, value, reply);
                     return TRUE;
                   }),
                   w);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "orvek", nullptr);

  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  w->page->view = w->view;
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                     if (e == WEBKIT_LOAD_COMMITTED) static_cast<WindowRec*>(data)->page->generation.fetch_add(1);
                   }),
                   w);
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     static_cast<WindowRec*>(data)->page->generation.fetch_add(1);
                   }),
                   w);
  connect_drag(w);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(win);
  const GdkRectangle work_area = screen_work_area();
  gtk_window_set_title(w->window, c.title.c_str());
  const auto [width, height] = fitted_window_size(c, work_area.width, work_area.height);
  gtk_window_set_default_size(w->window, width, height);
  GdkGeometry geometry{};
  geometry.min_width = c.min_width;
  geometry.min_height = c.min_height;
  gtk_window_set_geometry_hints(w->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));

  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* w = static_cast<WindowRec*>(data);
                     w->core->hook(w->label, {WindowEventKind::close_requested});
                     return FALSE;
                   }),
                   w);
  g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer data) -> gboolean {
                     auto* w = static_cast<WindowRec*>(data);
                     if (e->width != w->width || e->height != w->height) {
                       w->width = e->width;
                       w->height = e->height;
                       w->core->hook(w->label, {WindowEventKind::resized, e->width, e->height});
                     }
                     return FALSE;
                   }),
                   w);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* w = static_cast<WindowRec*>(data);
                     w->core->hook(w->label, {WindowEventKind::focused});
                     return FALSE;
                   }),
                   w);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* w = static_cast<WindowRec*>(data);
                     w->core->hook(w->label, {WindowEventKind::unfocused});
                     return FALSE;
                   }),
                   w);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* w = static_cast<WindowRec*>(data);
                     Core* core = w->core;
                     const std::string label = w->label;
                     w->page->alive.store(false);
                     w->page->view = nullptr;
                     {
                       std::lock_guard lock(core->labels_mutex);
                       core->labels.erase(label);
                     }
                     auto rec = std::move(core->windows.find(label)->second);
                     core->windows.erase(label);
                     core->hook(label, {WindowEventKind::destroyed});
                     // The record goes after GTK is done with the window's signals.
                     g_idle_add(+[](gpointer p) -> gboolean {
                       delete static_cast<WindowRec*>(p);
                       return G_SOURCE_REMOVE;
                     }, rec.release());
                     if (core->windows.empty() && !core->ending) core->end_loop(0);
                   }),
                   w);

  windows.emplace(c.label, std::move(rec));
  const std::string uri = std::string(kOrigin) + c.page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show_all(win);
  gtk_window_present(w->window);
  return {};
}

// ---- quit signals ----

// SIGTERM and SIGINT (a logout, a service manager's stop, Ctrl+C in a terminal) quit as closing the windows does:
// the loop ends and the program's clean-up runs after it. From the first signal on the process has
// kQuitSeconds left, then SIGALRM's default action ends it; a second signal ends it at once.
constexpr unsigned kQuitSeconds = 15;
int g_quit_pipe[2] = {-1, -1};
std::atomic<int> g_quit_signals{0};

void on_quit_signal(int signo) {
  if (g_quit_signals.fetch_add(1) > 0) ::_exit(128 + signo);
  ::alarm(kQuitSeconds);
  const char byte = static_cast<char>(signo);
  (void)!::write(g_quit_pipe[1], &byte, 1);
}

// On the main thread, once a signal came: every window closes as its close button would close it.
gboolean quit_signalled(gint fd, GIOCondition, gpointer data) {
  char byte = 0;
  while (::read(fd, &byte, 1) > 0) {
  }
  auto* core = static_cast<Core*>(data);
  log::info(kLog, "{} を受けたので、ウィンドウを閉じたときと同じく終わる", byte == SIGINT ? "SIGINT" : "SIGTERM");
  if (core->windows.empty()) {
    core->end_loop(0);
    return G_SOURCE_CONTINUE;
  }
  std::vector<GtkWindow*> open;
  for (auto& [label, w] : core->windows) open.push_back(w->window);
  for (GtkWindow* w : open) gtk_window_close(w);
  return G_SOURCE_CONTINUE;
}

// Takes the signals over before the windows and the set-up, so that one coming while the set-up still runs
// waits in the pipe for the loop instead of ending the process by the default action. The handlers stay
// afterwards, so a second signal during the clean-up still ends the process at once. False when the pipe
// cannot be made (the signals keep their default action).
bool catch_quit_signals() {
  if (g_quit_pipe[0] < 0 && ::pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return true;
}

// Watches for the signals while the loop runs. The source's id.
guint watch_quit_signals(Core* core) { return g_unix_fd_add(g_quit_pipe[0], G_IO_IN, quit_signalled, core); }

class GtkShell final : public Shell {
 public:
  explicit GtkShell(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~GtkShell() override {
    scheme_core.store(nullptr);
    core_->queue.close();
    for (auto it = core_->windows.begin(); it != core_->windows.end();) {
      GtkWidget* win = GTK_WIDGET(it->second->window);
      ++it;
      gtk_widget_destroy(win);
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  std::expected<void, std::string> create_window(WindowConfig config) override {
    if (config.label.empty()) return std::unexpected(std::string("ウィンドウのラベルが空"));
    {
      std::lock_guard lock(core_->labels_mutex);
      if (!core_->labels.insert(config.label).second) {
        core_->on_main([core = core_, label = config.label] {
          if (auto it = core->windows.find(label); it != core->windows.end()) gtk_window_present(it->second->window);
        });
        return std::unexpected(fmt::format("ウィンドウ {} はもう開いている", config.label));
      }
    }
    core_->now_or_queued([core = core_, config = std::move(config)]() mutable { (void)core->create_main(std::move(config)); });
    return {};
  }

  bool has_window(std::string_view label) override {
    std::lock_guard lock(core_->labels_mutex);
    return core_->labels.contains(label);
  }

  std::expected<void, std::string> close_window(std::string_view label) override {
    if (!has_window(label)) return std::unexpected(fmt::format("ウィンドウ {} がない", label));
    core_->now_or_queued([core = core_, label = std::string(label)] {
      if (auto it = core->windows.find(label); it != core->windows.end()) gtk_window_close(it->second->window);
    });
    return {};
  }

  std::expected<void, std::string> resize_window(std::string_view label, int width, int height) override {
    if (!has_window(label)) return std::unexpected(fmt::format("ウィンドウ {} がない", label));
    core_->now_or_queued([core = core_, label = std::string(label), width, height] {
      if (auto it = core->windows.find(label); it != core->windows.end())
        gtk_window_resize(it->second->window, width, height);
    });
    return {};
  }

  std::expected<void, std::string> unminimize_window(std::string_view label) override {
    return on_window(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }

  std::expected<void, std::string> focus_window(std::string_view label) override {
    return on_window(label, [](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
  }

  void emit(std::string_view event, std::string payload_json) override {
    core_->on_main([core = core_, event = std::string(event), payload = std::move(payload_json)] {
      core->emit_main(event, payload);
    });
  }

  std::uint64_t listen(std::string event, std::function<void(std::string_view)> callback) override {
    std::lock_guard lock(core_->listeners_mutex);
    const std::uint64_t id = core_->next_listener++;
    core_->listeners.emplace(id, std::make_pair(std::move(event), std::move(callback)));
    return id;
  }

  void unlisten(std::uint64_t id) override {
    std::lock_guard lock(core_->listeners_mutex);
    core_->listeners.erase(id);
  }

  Dialogs& dialogs() override { return *core_->dialogs; }
  Clipboard& clipboard() override { return *core_->clipboard; }

  void copy_text(std::string text) override {
    core_->on_main([text = std::move(text)] {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, text.c_str(), gint(text.size()));
      gtk_clipboard_store(cb);
    });
  }

  std::expected<void, std::string> open_url(std::string_view url) override {
    auto checked = check_open_url(url);
    if (!checked) return std::unexpected(checked.error());
    return core_->config.launch_uri(*checked);
  }

  void exit(int code) override {
    core_->on_main([core = core_, code] {
      core->run_cleanup();
      core->end_loop(code);
    });
  }

  void restart() override {
    core_->on_main([core = core_] {
      core->run_cleanup();
      const std::string why = exec_self(core->config.arguments);
      log::error(kLog, "{}", why);
      core->end_loop(1);
    });
  }

  std::expected<int, std::string> run(std::function<std::expected<void, std::string>()> setup) override {
    if (!core_->queue.on_main_thread()) return std::unexpected(std::string("run はメインスレッドから呼ぶ"));
    core_->loop = g_main_loop_new(nullptr, FALSE);
    core_->ending = false;
    core_->exit_code = 0;
    const bool caught = catch_quit_signals();
    if (setup) {
      if (auto ok = setup(); !ok) {
        close_all();
        g_main_loop_unref(core_->loop);
        core_->loop = nullptr;
        return std::unexpected(ok.error());
      }
    }
    const guint signals = caught ? watch_quit_signals(core_.get()) : 0;
    if (!core_->ending) g_main_loop_run(core_->loop);
    if (signals != 0) g_source_remove(signals);
    close_all();
    g_main_loop_unref(core_->loop);
    core_->loop = nullptr;
    return core_->exit_code;
  }

 private:
  // Work on an open window, on the main thread; refused when there is none of that label.
  template <class F>
  std::expected<void, std::string> on_window(std::string_view label, F work) {
    if (!has_window(label)) return std::unexpected(fmt::format("ウィンドウ {} がない", label));
    core_->now_or_queued([core = core_, label = std::string(label), work = std::move(work)] {
      if (auto it = core->windows.find(label); it != core->windows.end()) work(it->second->window);
    });
    return {};
  }

  // Windows still open when the loop ends go with it.
  void close_all() {
    core_->ending = true;
    while (!core_->windows.empty()) gtk_widget_destroy(GTK_WIDGET(core_->windows.begin()->second->window));
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

WindowConfig main_window_config() {
  return WindowConfig{.label = "main", .title = "Orvekタイプ列車無線受信"};
}

std::pair<int, int> fitted_window_size(const WindowConfig& c, int work_width, int work_height) {
  const auto fit = [](int wanted, int room, int least) { return std::max(room > 0 ? std::min(wanted, room) : wanted, least); };
  return {fit(c.width, work_width, c.min_width), fit(c.height, work_height, c.min_height)};
}

std::string_view to_string(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::close_requested: return "close_requested";
    case WindowEventKind::destroyed: return "destroyed";
    case WindowEventKind::resized: return "resized";
    case WindowEventKind::focused: return "focused";
    case WindowEventKind::unfocused: return "unfocused";
  }
  return "?";
}

void prepare_web_process_environment() {
  // The windows' web processes read their JavaScript engine's options from the environment they inherit.
  // On a busy line the page keeps its recent records for seconds (the live lists, the trains): each survives the
  // young collections and dies old, and the engine's generational collector left that garbage for its rare full
  // collections, so the window's web process grew to about 1 GiB before WebKit's memory pressure handling held it
  // there (the page's own heap, measured in Chromium, stays at 20-25 MiB). Every collection of the whole heap
  // keeps it near what the page holds. A value the user set is kept.
  g_setenv("JSC_useGenerationalGC", "false", FALSE);
  // Buffers of a few MiB freed by the window's drawing (Mesa's software renderer where there is no GPU) raised
  // the C library allocator's threshold for mapping blocks of their own, so later blocks up to that size went to
  // its main heap, which never gives back memory in its middle: on a busy line that heap grew about 5 MiB a
  // minute while what it held stayed flat. A fixed threshold keeps such blocks mapped on their own and returned
  // to the system when freed. A value the user set is kept.
  g_setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072", FALSE);
}

std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(ShellConfig config) {
  prepare_web_process_environment();
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string why = error ? error->message : "ディスプレイを開けない";
    if (error) g_error_free(error);
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    return std::unexpected(fmt::format("{}（DISPLAY={}、WAYLAND_DISPLAY={}）", why, display ? display : "なし",
                                       wayland ? wayland : "なし"));
  }
  auto core = std::make_shared<Core>();
  core->config = std::move(config);
  if (!core->config.launch_uri)
    core->config.launch_uri = [](const std::string& uri) -> std::expected<void, std::string> {
      GError* e = nullptr;
      if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e)) return {};
      std::string why = e ? e->message : "開けない";
      if (e) g_error_free(e);
      return std::unexpected(std::move(why));
    };
  core->dialogs = core->config.dialogs ? core->config.dialogs : std::make_shared<GtkDialogs>(core);
  core->clipboard = core->config.clipboard ? core->config.clipboard : std::make_shared<SystemClipboard>(core);
  core->context = webkit_web_context_get_default();
  static bool scheme_registered = false;
  if (!scheme_registered) {
    scheme_registered = true;
    webkit_web_context_register_uri_scheme(core->context, std::string(kScheme).c_str(), serve_scheme, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  }
  scheme_core.store(core.get());
  return std::make_unique<GtkShell>(std::move(core));
}

}  // namespace orvek::desktop::shell
