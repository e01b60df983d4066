#pragma once
// The diagnostic report: a plain-text snapshot of the program (version, update line, system), the receivers in
// sight, every session's state, "config.json" and the recent log, built afresh on each request and cleaned
// before it is handed out: the profile folder becomes "~", the configured hosts "（接続先のホスト）" and UUIDs
// their first eight digits. UTF-8 with "\n" line ends, no byte-order mark.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "engine/states.h"

namespace orvek::app {
class AppState;
}

namespace orvek::desktop::diagnostics {

// The copied report keeps this many lines of the log.
inline constexpr std::size_t report_log_tail_lines = 300;
inline constexpr std::string_view kHostMask = "（接続先のホスト）";
inline constexpr std::string_view kNone = "（なし）";

// What the report takes from the desktop shell.
struct ReportSources {
  std::string version;                       // the program's package version
  std::string os;                            // "Debian GNU/Linux 12 (bookworm) [64-bit] x86_64"
  std::optional<std::filesystem::path> log_folder;  // nothing: it could not be determined
  std::optional<std::string> profile_folder;        // nothing: unknown
  std::shared_ptr<const SessionClock> clock;        // empty: the system's clock and zone
};

// One file of the log folder.
struct LogFileEntry {
  std::string name;  // invalid UTF-8 replaced by U+FFFD
  std::filesystem::file_time_type modified;
  std::filesystem::path path;
};

// The texts that fill the report's template.
struct ReportParts {
  std::string created;
  std::string version;
  bool beta = false;
  std::string os;
  std::string devices;
  std::string receivers;
  std::string settings;
  std::string log;
};

// The settings text with every host value masked, and the distinct hosts found, in the order found.
struct MaskedSettings {
  std::string text;
  std::vector<std::string> hosts;
};

// The log files of the folder ("orvek-receiver*.log"), oldest first; none when the folder cannot be listed.
std::vector<LogFileEntry> list_log_files(const std::filesystem::path& folder);
// Their texts joined, each ending on a line boundary; empty without a folder.
std::string collect_log_text(const std::optional<std::filesystem::path>& folder);
// The last `n` lines of the text (one final line feed not counted); all of it when it has fewer.
std::string tail_lines(std::string_view text, std::size_t n);

// Masks the value of every "host" key in the text, which is not parsed as JSON.
MaskedSettings mask_config_hosts(std::string_view text);
// "config.json" masked, or "（読めない: {reason}）" with no hosts.
MaskedSettings settings_text(const std::filesystem::path& config_path);

// "{id}: {state}" lines, or "（なし）".
std::string receivers_text(const std::vector<engine::RadioStateEntry>& sessions);
// "%Y-%m-%d %H:%M:%S %:z" of the instant in its own offset.
std::string created_text(const ZonedTime& now);
// The template filled, before cleaning.
std::string format_report(ReportParts parts);

// The three cleaning passes: profile folder, hosts, UUIDs.
std::string redact_report(std::string report, const std::optional<std::string>& profile_folder,
                          const std::vector<std::string>& hosts);

// Devices and sessions on the blocking pool, everything else on the calling task. Never fails: an unreadable
// source shows as a fixed text. The session read fails only as an engine job that broke off (it throws).
Task<std::string> diagnostic_report_build(std::optional<std::size_t> log_tail,
                                          std::shared_ptr<const ReportSources> sources,
                                          std::shared_ptr<app::AppState> state,
                                          std::filesystem::path update_settings_path, BlockingPool& pool);

}  // namespace orvek::desktop::diagnostics
