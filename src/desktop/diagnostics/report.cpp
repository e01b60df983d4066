/*
 * Gathers the program's state into one text and then cleans that text as a whole.
 * diagnostic_report_build drives it: devices, sessions, log and settings are read in turn,
 * format_report joins them, and redact_report runs last so that it also covers hosts and paths
 * quoted in the log or in error messages. The hosts to hide come from mask_config_hosts, so the
 * settings must be read before the cleaning. The replacing passes first collect their hits and
 * then let rewrite() change the buffer in place.
 */
#include "desktop/diagnostics/report.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app_core/app_state.h"
#include "app_core/ops.h"
#include "base/json/parse.h"
#include "base/os_error.h"
#include "base/read_file.h"
#include "base/unicode.h"
#include "desktop/app/app.h"
#include "desktop/update/settings.h"
#include "sdr/device.h"

namespace orvek::desktop::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogSuffix = ".log";
// The quotes are part of the key, so "hostname" is not taken for it.
constexpr std::string_view kHostKey = "\"host\"";

bool is_log_file_name(std::string_view name) {
  return name.starts_with(kLogBaseName) && name.ends_with(kLogSuffix);
}

// Past the white space at i.
std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    // Decoded as code points, so white space outside ASCII counts too; a malformed byte ends the
    // run.
    std::optional<CodePoint> cp = decode_utf8(s, i);
    if (!cp || !is_white_space(cp->value)) break;
    i += cp->length;
  }
  return i;
}

// Code points, a malformed byte counting as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::optional<CodePoint> cp = decode_utf8(s, i);
    i += cp ? cp->length : 1;
  }
  return n;
}

void add_host(std::vector<std::string>& hosts, std::string host) {
  // An empty host is never listed: replace_all needs a search text that moves it forward.
  if (host.empty() || std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return;
  hosts.push_back(std::move(host));
}

// The report is rewritten in its own buffer: fresh pages for every pass of a text of many megabytes cost far more
// than the passes themselves.

// Replaces each found run text[hit, hit + from_len) by its first `keep_prefix` bytes followed by `to`.
void rewrite(std::string& text, const std::vector<std::size_t>& hits, std::size_t from_len, std::size_t keep_prefix,
             std::string_view to) {
  // The hits must be ascending and must not overlap, and keep_prefix may not exceed from_len; both
  // branches compute their distances from that.
  if (hits.empty()) return;
  const std::size_t new_len = keep_prefix + to.size();
  char* d = text.data();
  if (new_len <= from_len) {
    // Shrinking: forward, the writer never passes the reader.
    std::size_t w = hits[0];
    std::size_t r = hits[0];
    for (std::size_t hit : hits) {
      // Moves the text since the last hit together with the prefix to keep. With a UUID at 2 in 40
      // bytes, keep is 8, w goes to 10 and, after the 4 bytes of "-…", to 14, while r jumps to 38;
      // the last 2 bytes then give a length of 16.
      const std::size_t keep = hit + keep_prefix - r;
      std::memmove(d + w, d + r, keep);
      w += keep;
      std::memcpy(d + w, to.data(), to.size());
      w += to.size();
      r = hit + from_len;
    }
    std::memmove(d + w, d + r, text.size() - r);
    text.resize(w + text.size() - r);
    return;
  }
  // Growing: make room at the end, then fill backwards.
  const std::size_t old = text.size();
  // Resized once for all hits: a 3-byte host under the 27-byte mask, found twice, adds 2 * 24 = 48
  // bytes.
  text.resize(old + (new_len - from_len) * hits.size());
  d = text.data();
  std::size_t r_end = old;
  std::size_t w_end = text.size();
  // From the last hit to the first, because a forward pass would overwrite text not yet read. The
  // gap between w_end and r_end shrinks by one replacement's growth per hit and is zero at the
  // first, so the text before it is already in place.
  for (std::size_t i = hits.size(); i-- > 0;) {
    const std::size_t tail = hits[i] + from_len;
    w_end -= r_end - tail;
    std::memmove(d + w_end, d + tail, r_end - tail);
    w_end -= to.size();
    std::memcpy(d + w_end, to.data(), to.size());
    w_end -= keep_prefix;
    std::memmove(d + w_end, d + hits[i], keep_prefix);
    r_end = hits[i];
  }
}

// Every occurrence of `from`, left to right, without rescanning what was put in. `keep(end)` may refuse an
// occurrence that ends at `end`; it then stays as it is.
template <class Keep>
void replace_all(std::string& text, std::string_view from, std::string_view to, Keep keep) {
  std::vector<std::size_t> hits;
  // A view into the text itself, so the text may not change until all hits are collected. `from`
  // must not be empty, or the search would stay at one position.
  const std::string_view t = text;
  for (std::size_t pos = t.find(from); pos != std::string_view::npos; pos = t.find(from, pos)) {
    // A refused occurrence moves the search on by one byte, not by its length, so an overlapping
    // one can still be found.
    if (!keep(pos + from.size())) {
      ++pos;
      continue;
    }
    hits.push_back(pos);
    pos += from.size();
  }
  rewrite(text, hits, from.size(), 0, to);
}

bool always(std::size_t) { return true; }

// A character that would carry a folder's name on: "/home/al" must not match inside "/home/alice".
bool continues_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

void replace_folder(std::string& text, std::string_view folder) {
  // With the folder "/home/al", "/home/al/x" becomes "~/x" and "/home/al.bak" stays; an occurrence
  // at the very end of the text counts as complete.
  replace_all(text, folder, "~", [&](std::size_t end) { return end >= text.size() || !continues_name(text[end]); });
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool uuid_at(std::string_view s, std::size_t i) {
  // The subtraction is unsigned, so i must not lie past the end of s; shorten_uuids checks that
  // before it calls.
  if (s.size() - i < 36) return false;
  for (std::size_t k = 0; k < 36; ++k) {
    const char c = s[i + k];
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      if (c != '-') return false;
    } else if (!is_hex(c)) {
      return false;
    }
  }
  return true;
}

void shorten_uuids(std::string& text) {
  std::vector<std::size_t> hits;
  const std::string_view t = text;
  std::size_t i = 0;
  // A UUID has a hyphen 8 bytes after its start: look only where a hyphen is.
  while (i + 36 <= t.size()) {
    const void* hit = std::memchr(t.data() + i + 8, '-', t.size() - i - 8);
    if (!hit) break;
    // Back from the hyphen to where a UUID would have to start. The search began at i + 8, so this
    // is never before i, and the scan cannot go backwards.
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - t.data()) - 8;
    if (i + 36 > t.size()) break;
    if (uuid_at(t, i)) {
      hits.push_back(i);
      i += 36;
    } else {
      // The next search then starts just behind the hyphen that was tried.
      ++i;
    }
  }
  // Keeps the 8 digits before the first hyphen, enough to tell entries apart:
  // "123e4567-e89b-12d3-a456-426614174000" becomes "123e4567-…".
  rewrite(text, hits, 36, 8, "-…");
}

std::string state_text(const engine::RadioState& state) {
  // One overload per state, with no catch-all: a state added to the variant stops the build here
  // until it gets a text.
  struct Visit {
    std::string operator()(const engine::RadioState::Idle&) const { return "idle"; }
    std::string operator()(const engine::RadioState::Opening&) const { return "opening"; }
    std::string operator()(const engine::RadioState::Running&) const { return "running"; }
    std::string operator()(const engine::RadioState::Reconnecting& r) const { return "reconnecting: " + r.message; }
    std::string operator()(const engine::RadioState::Error& e) const { return "error: " + e.message; }
  };
  return std::visit(Visit{}, state.kind);
}

}  // namespace

std::vector<LogFileEntry> list_log_files(const fs::path& folder) {
  std::vector<LogFileEntry> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // The error_code forms don't throw: a folder that cannot be opened gives an empty list, and an
  // error midway ends the loop with the files found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = utf8_lossy(it->path().filename().native());
    if (!is_log_file_name(name)) continue;
    std::error_code stat_ec;
    const fs::file_time_type modified = it->last_write_time(stat_ec);
    // A file whose time cannot be read, for instance because it has just been removed, is left
    // out, since it has no place in the order.
    if (stat_ec) continue;
    files.push_back({std::move(name), modified, it->path()});
  }
  // Name and path break ties, so files with equal times come out in the same order on each run.
  // Two paths can share a name once invalid bytes have been replaced.
  std::sort(files.begin(), files.end(), [](const LogFileEntry& a, const LogFileEntry& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    if (a.name != b.name) return a.name < b.name;
    return a.path < b.path;
  });
  return files;
}

std::string collect_log_text(const std::optional<fs::path>& folder) {
  std::string text;
  if (!folder) return text;
  const std::vector<LogFileEntry> files = list_log_files(*folder);
  // One buffer for the log, the rest of the report put in front and the host masks, which are longer than
  // most hosts: reserved memory costs nothing until it is written.
  std::uintmax_t total = 0;
  for (const LogFileEntry& file : files) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file.path, ec);
    // The size only feeds the estimate; a file that grows before it is read still goes in whole.
    if (!ec) total += size;
  }
  text.reserve(static_cast<std::size_t>(total + total / 4 + 65536));
  for (const LogFileEntry& file : files) {
    const std::size_t start = text.size();
    if (!append_file_bytes(file.path, text)) continue;
    const std::string_view added = std::string_view(text).substr(start);
    if (!json::valid_utf8(added)) {
      // The repaired copy must exist before the text is cut back, because `added` points into that
      // same buffer.
      std::string repaired = utf8_lossy(added);
      text.resize(start);
      text.append(repaired);
    }
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
  }
  return text;
}

std::string tail_lines(std::string_view text, std::size_t n) {
  if (n == 0) return {};
  std::size_t limit = text.size();
  if (limit > 0 && text[limit - 1] == '\n') --limit;
  // Walks back one line feed at a time; the n-th one found stands just before the wanted lines.
  // For "a\nb\nc\n" and n = 2 the final feed is skipped, the hits are at 3 and 1, and "b\nc\n" is
  // returned.
  for (std::size_t found = 0; limit > 0;) {
    const void* hit = ::memrchr(text.data(), '\n', limit);
    if (!hit) break;
    limit = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (++found == n) return std::string(text.substr(limit + 1));
  }
  return std::string(text);
}

MaskedSettings mask_config_hosts(std::string_view text) {
  MaskedSettings out;
  out.text.reserve(text.size());
  std::size_t cur = 0;
  for (;;) {
    const std::size_t pos = text.find(kHostKey, cur);
    if (pos == std::string_view::npos) {
      out.text.append(text, cur);
      break;
    }
    const std::size_t after_key = pos + kHostKey.size();
    out.text.append(text, cur, after_key - cur);
    // From here on `cur` marks the first byte not yet copied. If no string value follows the key,
    // the loop goes on and the next append copies what was skipped.
    cur = after_key;
    std::size_t i = skip_white_space(text, after_key);
    if (i >= text.size() || text[i] != ':') continue;
    i = skip_white_space(text, i + 1);
    if (i >= text.size() || text[i] != '"') continue;
    out.text.append(text, cur, i + 1 - cur);
    // A backslash takes the next byte with it, so an escaped quote doesn't end the value; a line
    // feed does, which limits an unclosed string to its line.
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"' && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
    // A backslash as the last byte of the text would put the end one past it.
    end = std::min(end, text.size());
    std::string raw(text.substr(i + 1, end - i - 1));
    std::string decoded = raw;
    // Both spellings are kept, as the log may hold the plain one: "a\/b" in the settings also
    // gives "a/b". If the value doesn't parse, both are the raw text and add_host drops the
    // second.
    if (auto parsed = json::parse("\"" + raw + "\""); parsed && parsed->is_string()) decoded = parsed->as_string();
    add_host(out.hosts, raw);
    add_host(out.hosts, std::move(decoded));
    out.text.append(kHostMask);
    // The closing quote is left for the next append, so the masked text keeps its quoting.
    cur = end;
  }
  return out;
}

MaskedSettings settings_text(const fs::path& config_path) {
  auto bytes = read_file_bytes(config_path);
  if (!bytes) return {fmt::format("（読めない: {}）", read_error_os_text(bytes.error())), {}};
  // Refused instead of repaired: a damaged host would no longer match its spelling elsewhere in
  // the report.
  if (!json::valid_utf8(*bytes)) return {"（読めない: UTF-8 のテキストではありません）", {}};
  return mask_config_hosts(*bytes);
}

std::string receivers_text(const std::vector<engine::RadioStateEntry>& sessions) {
  if (sessions.empty()) return std::string(kNone) + "\n";
  std::string out;
  for (const engine::RadioStateEntry& s : sessions) out += fmt::format("{}: {}\n", s.radio_id, state_text(s.state));
  return out;
}

std::string created_text(const ZonedTime& now) {
  const LocalDateTime t = now.local();
  const std::int32_t offset = now.utc_offset;
  // The sign is printed apart, so the division works on the magnitude: -12600 seconds gives 12600
  // / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  const std::int32_t magnitude = std::abs(offset);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

std::string format_report(ReportParts p) {
  std::string log = std::move(p.log);
  const bool empty = log.empty();
  while (!log.empty() && log.back() == '\n') log.pop_back();
  if (empty) log = kNone;
  const std::string head = fmt::format(
      "Orvek Receiver 診断レポート\n"
      "作成: {}\n"
      "アプリ: {}（ベータを受け取る: {}）\n"
      "OS: {}\n"
      "\n"
      "== デバイス ==\n"
      "{}\n"
      "\n"
      "== 受信機 ==\n"
      "{}"
      "== 設定 ==\n"
      "{}\n"
      "\n"
      "== ログ ==\n",
      p.created, p.version, p.beta ? "はい" : "いいえ", p.os, p.devices, p.receivers, p.settings);
  // The log can be many megabytes: the rest goes in front of it, in its own buffer.
  log.insert(0, head);
  log.push_back('\n');
  return log;
}

std::string redact_report(std::string report, const std::optional<std::string>& profile_folder,
                          const std::vector<std::string>& hosts) {
  // A folder of one character, such as "/", would turn slashes all over the report into "~". It is
  // replaced before the hosts, since a host that equals part of the path would break the match.
  if (profile_folder && char_count(*profile_folder) >= 2) {
    // The configuration writes paths JSON-escaped; on systems whose paths hold backslashes that form differs.
    std::string escaped = *profile_folder;
    replace_all(escaped, "\\", "\\\\", always);
    if (escaped != *profile_folder) replace_folder(report, escaped);
    replace_folder(report, *profile_folder);
  }
  std::vector<std::string> longest_first;
  for (const std::string& h : hosts)
    if (char_count(h) >= 2) longest_first.push_back(h);
  // Longest first, or a host inside another would spoil it: with "radio" masked before
  // "radio.lan", the ".lan" would stay behind.
  std::stable_sort(longest_first.begin(), longest_first.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& h : longest_first) replace_all(report, h, kHostMask, always);
  // After the hosts, because a host that contains a UUID would no longer be found once shortened.
  shorten_uuids(report);
  return report;
}

Task<std::string> diagnostic_report_build(std::optional<std::size_t> log_tail,
                                          std::shared_ptr<const ReportSources> sources,
                                          std::shared_ptr<app::AppState> state, fs::path update_settings_path,
                                          BlockingPool& pool) {
  // 1. Devices; a listing that broke off lists nothing.
  JoinHandle<sdr::DeviceListing> listing = spawn_blocking(pool, state->devices().enumerate_devices);
  Task<Outcome<sdr::DeviceListing>> joining = listing.join();
  Outcome<sdr::DeviceListing> listed = co_await std::move(joining);
  const sdr::DeviceListing devices = listed ? std::move(*listed) : sdr::DeviceListing{};

  // 2. Sessions, under the engine lock on the pool.
  Task<std::vector<engine::RadioStateEntry>> reading = app::ops::radio_states(state, pool);
  const std::vector<engine::RadioStateEntry> sessions = co_await std::move(reading);

  // 3–4. Log and settings, read here.
  std::string log = collect_log_text(sources->log_folder);
  // Cut before the report is put together, so the cleaning passes run over the tail alone; without
  // a limit the whole log stays.
  if (log_tail) log = tail_lines(log, *log_tail);
  MaskedSettings settings = settings_text(state->config_path());

  // 5–11.
  ReportParts parts;
  const ZonedTime now = sources->clock ? sources->clock->now() : SystemClock().now();
  parts.created = created_text(now);
  parts.version = sources->version;
  parts.beta = update::load_update_settings(update_settings_path);
  parts.os = sources->os;
  parts.devices = sdr::describe_devices(devices);
  parts.receivers = receivers_text(sessions);
  // Takes the text alone; settings.hosts is still needed for the cleaning below.
  parts.settings = std::move(settings.text);
  parts.log = std::move(log);

  // 12–15.
  co_return redact_report(format_report(std::move(parts)), sources->profile_folder, settings.hosts);
}

}  // namespace orvek::desktop::diagnostics
