#pragma once
// File, folder and message dialogs, awaitable from tasks: each call returns at once with a receiver that gets
// the user's answer (`co_await rx.wait()` in a task, `rx.blocking_wait()` on a plain thread). The system's
// dialogs run on the main thread; `ScriptedDialogs` answers from a script, for tests.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/reply.h"

namespace orvek::desktop::shell {

struct FileFilter {
  std::string name;                   // "IQ 録音 (*.cu8)"
  std::vector<std::string> patterns;  // "*.cu8"
};

struct OpenFileOptions {
  std::string title;
  std::vector<FileFilter> filters;
};

struct FolderOptions {
  std::string title;
};

struct SaveFileOptions {
  std::string title;
  std::string file_name;  // proposed name
  std::vector<FileFilter> filters;
};

enum class MessageKind : std::uint8_t { info, warning, error };

struct MessageOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
};

// A chosen path, or nothing when the user cancelled.
using PathAnswer = ReplyReceiver<std::optional<std::string>>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual PathAnswer open_file(OpenFileOptions options) = 0;
  virtual PathAnswer pick_folder(FolderOptions options) = 0;
  virtual PathAnswer save_file(SaveFileOptions options) = 0;
  // A question with the buttons Yes and No: true for Yes.
  virtual ReplyReceiver<bool> ask(MessageOptions options) = 0;
  // A message with one OK button; true once dismissed.
  virtual ReplyReceiver<bool> message(MessageOptions options) = 0;
  // A message with one OK button and no parent window, returning once it is dismissed. On the main thread the
  // dialog runs a loop of its own, so start-up can show why it must stop before the event loop runs.
  virtual void message_blocking(MessageOptions options) { (void)message(std::move(options)).blocking_wait(); }
};

// Answers every dialog from a script, in call order, and keeps what each call asked.
class ScriptedDialogs final : public Dialogs {
 public:
  using Request = std::variant<OpenFileOptions, FolderOptions, SaveFileOptions, MessageOptions>;
  enum class Kind : std::uint8_t { open_file, pick_folder, save_file, ask, message };
  struct Asked {
    Kind kind;
    Request request;
  };

  // The next path dialogs answer with these, in turn (nothing = cancelled)…
  void push_path(std::optional<std::string> path);
  // …and the next questions with these.
  void push_choice(bool yes);

  PathAnswer open_file(OpenFileOptions options) override;
  PathAnswer pick_folder(FolderOptions options) override;
  PathAnswer save_file(SaveFileOptions options) override;
  ReplyReceiver<bool> ask(MessageOptions options) override;
  ReplyReceiver<bool> message(MessageOptions options) override;

  // Every call so far, oldest first. A path dialog without a scripted answer is cancelled, a question without
  // one answered No.
  std::vector<Asked> asked() const;

 private:
  PathAnswer next_path(Kind kind, Request request);

  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> paths_;
  std::deque<bool> choices_;
  std::vector<Asked> asked_;
};

}  // namespace orvek::desktop::shell
