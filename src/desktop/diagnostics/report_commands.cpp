/*
 * Two commands build the same diagnostic report and hand it out: one puts it on the clipboard with
 * a shortened log, the other writes it whole to a file the user picks. Both first check what the
 * context offers, then await the build, then await the shell's answer, and reply to the call once
 * at the end of whichever path they took. The file is written with plain system calls, so that a
 * failure can be reported with the system's own error text.
 */
#include "desktop/diagnostics/report_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/invariant.h"
#include "base/os_error.h"
#include "desktop/commands/command_bodies.h"

namespace orvek::desktop::diagnostics {

namespace {

using commands::Call;
using commands::CommandContext;

ZonedTime now_of(const ReportSources& sources) { return sources.clock ? sources.clock->now() : SystemClock().now(); }

Task<void> diagnostic_report_copy(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state") || !call.has(ctx->diagnostics, "app")) co_return;
  // The reference stays valid across the awaits because the coroutine holds its own share of the
  // context.
  const ReportShell& d = *ctx->diagnostics;
  Task<std::string> building =
      diagnostic_report_build(report_log_tail_lines, d.sources, ctx->state, d.update_settings, ctx->runtime->blocking());
  std::string report = co_await std::move(building);
  if (!d.clipboard) {
    call.reject_text(fmt::format("{}{}", kCopyFailed,
                                 shell::clipboard_error_text({shell::ClipboardErrorKind::not_supported, {}})));
    co_return;
  }
  shell::ClipboardWrite written = d.clipboard->write_text(std::move(report));
  Task<std::optional<shell::ClipboardResult>> waiting = written.wait();
  std::optional<shell::ClipboardResult> result = co_await std::move(waiting);
  // An answer that never came is turned into an ordinary clipboard error, so the check below
  // handles both.
  if (!result) result = std::unexpected(shell::ClipboardError{shell::ClipboardErrorKind::unknown, "no answer"});
  if (!*result) {
    call.reject_text(fmt::format("{}{}", kCopyFailed, shell::clipboard_error_text(result->error())));
    co_return;
  }
  call.resolve_null();
}

Task<void> diagnostic_report_save(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state") || !call.has(ctx->diagnostics, "app")) co_return;
  const ReportShell& d = *ctx->diagnostics;
  // Checked before the build, so a missing dialog rejects the call without the cost of a report.
  if (!call.has(d.dialogs, "app")) co_return;
  Task<std::string> building =
      diagnostic_report_build(std::nullopt, d.sources, ctx->state, d.update_settings, ctx->runtime->blocking());
  const std::string report = co_await std::move(building);
  // Taken after the report is built, so it may be a little later than the report's own time.
  shell::SaveFileOptions options;
  options.file_name = default_report_name(now_of(*d.sources));
  options.filters.push_back({"テキスト", {"*.txt"}});
  shell::PathAnswer answer = d.dialogs->save_file(std::move(options));
  Task<std::optional<std::optional<std::string>>> waiting = answer.wait();
  std::optional<std::optional<std::string>> chosen = co_await std::move(waiting);
  // No answer from the dialog and an answer without a path end alike: nothing is written and the
  // call resolves with null, not as a failure.
  if (!chosen || !*chosen) {
    call.resolve_null();
    co_return;
  }
  const std::string& path = **chosen;
  if (auto written = write_report_file(path, report); !written) {
    call.reject_text(fmt::format("{}{}", kSaveFailed, written.error()));
    co_return;
  }
  // Written as a JSON string, so quotes and backslashes in the path are escaped for the page.
  call.resolve_json(json::write_compact(json::Value(path)));
}

}  // namespace

std::string default_report_name(const ZonedTime& now) {
  const LocalDateTime t = now.local();
  // Fixed widths make the names sort by time: 9:05:07 becomes "090507".
  return fmt::format("orvek-report-{:04}{:02}{:02}-{:02}{:02}{:02}.txt", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

std::expected<void, std::string> write_report_file(const std::filesystem::path& path, std::string_view bytes) {
  // The error number comes in as an argument, read before the formatting can change errno.
  auto failed = [&](int err) { return std::unexpected(fmt::format("{}: {}", path.string(), os_error_text(err))); };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: after 4096 of 10000 the next round offers the
    // remaining 5904.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Interrupted by a signal before anything was written: the same bytes are offered again.
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on closing, so this result counts as well.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace orvek::desktop::diagnostics

namespace orvek::desktop::commands {

void add_diagnostics_bodies(CommandBodies& b) {
  const std::pair<std::string_view, TaskBody> rows[] = {
      {"diagnostic_report_copy", diagnostics::diagnostic_report_copy},
      {"diagnostic_report_save", diagnostics::diagnostic_report_save},
  };
  for (const auto& [name, body] : rows)
    if (auto added = b.add_task(name, body); !added) broken_invariant(added.error());
}

}  // namespace orvek::desktop::commands
