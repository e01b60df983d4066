/*
 * Plays back scripted dialog answers, so code that waits on dialogs runs without a user. The path
 * dialogs share one queue through next_path and questions have their own; an answer must be pushed
 * before the call meant to take it.
 */
#include "desktop/shell/dialogs.h"

#include <utility>

namespace orvek::desktop::shell {

void ScriptedDialogs::push_path(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  paths_.push_back(std::move(path));
}

void ScriptedDialogs::push_choice(bool yes) {
  std::lock_guard lock(mutex_);
  choices_.push_back(yes);
}

PathAnswer ScriptedDialogs::next_path(Kind kind, Request request) {
  auto [tx, rx] = make_reply<std::optional<std::string>>();
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    // Recorded under the same lock that takes the answer, so with concurrent calls the order in
    // asked_ matches the order of answers.
    asked_.push_back({kind, std::move(request)});
    if (!paths_.empty()) {
      answer = std::move(paths_.front());
      paths_.pop_front();
    }
  }
  // Sent after the lock is released, so whatever the reply wakes does not find the mutex held
  // here.
  tx.send(std::move(answer));
  return std::move(rx);
}

PathAnswer ScriptedDialogs::open_file(OpenFileOptions options) { return next_path(Kind::open_file, std::move(options)); }
PathAnswer ScriptedDialogs::pick_folder(FolderOptions options) {
  return next_path(Kind::pick_folder, std::move(options));
}
PathAnswer ScriptedDialogs::save_file(SaveFileOptions options) { return next_path(Kind::save_file, std::move(options)); }

ReplyReceiver<bool> ScriptedDialogs::ask(MessageOptions options) {
  auto [tx, rx] = make_reply<bool>();
  bool yes = false;
  {
    std::lock_guard lock(mutex_);
    asked_.push_back({Kind::ask, std::move(options)});
    if (!choices_.empty()) {
      yes = choices_.front();
      choices_.pop_front();
    }
  }
  tx.send(yes);
  return std::move(rx);
}

// Takes nothing from choices_, so a message between two questions does not shift their answers.
ReplyReceiver<bool> ScriptedDialogs::message(MessageOptions options) {
  auto [tx, rx] = make_reply<bool>();
  {
    std::lock_guard lock(mutex_);
    asked_.push_back({Kind::message, std::move(options)});
  }
  tx.send(true);
  return std::move(rx);
}

std::vector<ScriptedDialogs::Asked> ScriptedDialogs::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace orvek::desktop::shell
