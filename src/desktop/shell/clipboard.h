#pragma once
// The system clipboard as tasks reach it: a write returns at once with a receiver that gets the outcome
// (`co_await rx.wait()` in a task, `rx.blocking_wait()` on a plain thread). The GTK form writes on the main
// thread; `FakeClipboard` keeps what it was given, or fails as told, for tests.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/reply.h"

namespace orvek::desktop::shell {

enum class ClipboardErrorKind : std::uint8_t {
  content_not_available,  // nothing in the requested format
  not_supported,          // this kind of clipboard does not exist here
  occupied,               // another program holds it
  conversion_failure,     // the text could not be converted
  unknown,                // anything else; the description says what
};

struct ClipboardError {
  ClipboardErrorKind kind = ClipboardErrorKind::unknown;
  std::string description;  // the system's words, for `unknown`
  bool operator==(const ClipboardError&) const = default;
};

// The clipboard service's own text for the failure (English, as the service words it).
std::string clipboard_error_text(const ClipboardError& error);

using ClipboardResult = std::expected<void, ClipboardError>;
// Nothing when the service went away before it answered.
using ClipboardWrite = ReplyReceiver<ClipboardResult>;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts the text on the clipboard and hands it to the clipboard manager, so it stays after the program ends.
  // Writes are carried out in call order.
  virtual ClipboardWrite write_text(std::string text) = 0;
};

class FakeClipboard final : public Clipboard {
 public:
  // Every later write fails with this (nothing: writes succeed again).
  void fail_with(std::optional<ClipboardError> error);
  ClipboardWrite write_text(std::string text) override;
  // The texts written successfully, oldest first.
  std::vector<std::string> texts() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ClipboardError> failure_;
  std::vector<std::string> texts_;
};

}  // namespace orvek::desktop::shell
