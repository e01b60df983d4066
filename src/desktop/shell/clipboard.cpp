/*
 * Words clipboard failures and provides a test clipboard whose reply is already sent when
 * write_text returns. One mutex guards the failure setting and the stored texts, so a test may
 * change or read them while other threads write.
 */
#include "desktop/shell/clipboard.h"

#include <utility>

namespace orvek::desktop::shell {

std::string clipboard_error_text(const ClipboardError& error) {
  switch (error.kind) {
    case ClipboardErrorKind::content_not_available:
      return "The clipboard contents were not available in the requested format or the clipboard is empty.";
    case ClipboardErrorKind::not_supported:
      return "The selected clipboard is not supported with the current system configuration.";
    case ClipboardErrorKind::occupied:
      return "The native clipboard is not accessible due to being held by another party.";
    case ClipboardErrorKind::conversion_failure:
      return "The image or the text that was about the be transferred to/from the clipboard could not be converted "
             "to the appropriate format.";
    case ClipboardErrorKind::unknown:
      return "Unknown error while interacting with the clipboard: " + error.description;
  }
  return "Unknown error while interacting with the clipboard: " + error.description;
}

void FakeClipboard::fail_with(std::optional<ClipboardError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

ClipboardWrite FakeClipboard::write_text(std::string text) {
  auto [tx, rx] = make_reply<ClipboardResult>();
  // Starts out as success, since a default std::expected<void, E> holds a value.
  ClipboardResult result;
  {
    std::lock_guard lock(mutex_);
    // The failure is copied, so it stays set for later writes; a failed text is not stored.
    if (failure_) result = std::unexpected(*failure_);
    else texts_.push_back(std::move(text));
  }
  tx.send(std::move(result));
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(rx);
}

std::vector<std::string> FakeClipboard::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

}  // namespace orvek::desktop::shell
