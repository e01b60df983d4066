#pragma once
// The two commands that hand the diagnostic report to the user: "diagnostic_report_copy" puts it (with the last
// 300 log lines) on the clipboard, "diagnostic_report_save" writes it whole to a ".txt" file picked in a save
// dialog. Desktop only.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "desktop/diagnostics/report.h"
#include "desktop/shell/clipboard.h"
#include "desktop/shell/dialogs.h"

namespace orvek::desktop::diagnostics {

inline constexpr std::string_view kCopyFailed = "クリップボードへ書き込めません: ";
inline constexpr std::string_view kSaveFailed = "診断レポートを保存できません: ";

// What the two commands take from the shell. The clipboard and the dialogs are the shell's, which outlives
// every command task; empty ones fail the command.
struct ReportShell {
  std::shared_ptr<const ReportSources> sources;
  shell::Clipboard* clipboard = nullptr;
  shell::Dialogs* dialogs = nullptr;
  std::filesystem::path update_settings;  // "update.json"
};

// "orvek-report-%Y%m%d-%H%M%S.txt" in the instant's local time.
std::string default_report_name(const ZonedTime& now);

// Creates or truncates the file and writes all bytes; "{path}: {system's text}" on failure.
std::expected<void, std::string> write_report_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvek::desktop::diagnostics
