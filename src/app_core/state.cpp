#include "app_core/state.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/log.h"
#include "base/read_file.h"
#include "config/read.h"
#include "config/write.h"

namespace orvek::app {

namespace fs = std::filesystem;
using config::AppConfig;
using config::Preset;
using config::PresetOrigin;
using config::RadioConfig;

namespace {

// The parsed and migrated file read as a configuration, or the parser's or the readers' error text.
std::expected<AppConfig, std::string> read_config_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  negate_legacy_ppm(*parsed);
  auto config = config::read_app_config(*parsed);
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

// "20261215-073501": the local date and time of the clock's zone.
std::string stamp(const ZonedTime& t) {
  const LocalDateTime l = t.local();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", l.year, l.month, l.day, l.hour, l.minute, l.second);
}

// Renames without replacing anything; false with errno set when `to` exists or the rename fails.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: check, then rename (a race here can only lose to another backup).
  std::error_code ec;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Keeps an existing backup under a dated name ("-2", "-3", ... when that is taken too). The error is why not.
std::expected<void, std::string> keep_old_backup(const fs::path& bak, const ZonedTime& now) {
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(bak, ec).type();
  // Nothing there, or nothing that can be looked at (the rename to it will say why).
  if (type == fs::file_type::not_found || type == fs::file_type::none) return {};
  const std::string base = bak.string() + "-" + stamp(now);
  for (int n = 1; n <= 1000; ++n) {
    const fs::path dated = n == 1 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
    if (rename_no_replace(bak, dated)) return {};
    if (errno != EEXIST) return std::unexpected(fmt::format("{} → {}: {}", bak.string(), dated.string(), std::strerror(errno)));
  }
  return std::unexpected(fmt::format("{}: {}", base, std::strerror(EEXIST)));
}

// The file cannot be used: it goes to "config.json.bak" so that the next save cannot overwrite it.
void set_aside(const fs::path& path, std::string_view why, const SessionClock& clock) {
  log::warn(kStateLogTarget, "config.json が壊れているので .bak に退避する: {}", why);
  const fs::path bak = backup_path(path);
  if (auto kept = keep_old_backup(bak, clock.now()); !kept) {
    log::warn(kStateLogTarget, "前の .bak を残せないので、config.json は退避せずに置いておく: {}", kept.error());
    return;
  }
  if (::rename(path.c_str(), bak.c_str()) != 0)
    log::warn(kStateLogTarget, "config.json を .bak に退避できない: {}", std::strerror(errno));
}

bool holds_channel(const Preset& p, std::string_view id) {
  return std::any_of(p.channels.begin(), p.channels.end(), [&](const config::Channel& c) { return c.id == id; });
}

}  // namespace

fs::path backup_path(const fs::path& config_path) {
  fs::path bak = config_path;
  bak.replace_extension(".json.bak");
  return bak;
}

void negate_legacy_ppm(json::Value& root) {
  if (!root.is_object()) return;
  json::Object& top = root.as_object();
  if (top.erase("ppm_sign")) return;
  json::Value* radios = top.find("radios");
  if (radios == nullptr || !radios->is_array()) return;
  for (json::Value& radio : radios->as_array()) {
    if (!radio.is_object()) continue;
    json::Value* ppm = radio.as_object().find("ppm");
    if (ppm == nullptr || !ppm->is_number()) continue;
    const double v = ppm->to_f64();
    if (v != 0) *ppm = json::Value(-v);
  }
}

void reconcile_radio_presets(std::vector<RadioConfig>& radios, std::span<const Preset> presets) {
  for (RadioConfig& r : radios) {
    if (r.preset) continue;
    const Preset* same_center = nullptr;
    const Preset* first = nullptr;
    for (const Preset& p : presets) {
      if (p.origin != PresetOrigin::Standard) continue;
      if (!r.monitored.empty()) {
        if (p.channels.empty()) continue;
        if (!std::all_of(r.monitored.begin(), r.monitored.end(),
                         [&](const std::string& id) { return holds_channel(p, id); }))
          continue;
      }
      if (first == nullptr) first = &p;
      if (p.center_hz == r.center_hz) {
        same_center = &p;
        break;
      }
    }
    const Preset* chosen = same_center != nullptr ? same_center : (r.monitored.empty() ? nullptr : first);
    if (chosen != nullptr) r.preset = chosen->id;
  }

  if (radios.empty() || presets.empty()) return;
  for (RadioConfig& r : radios) {
    if (!r.preset) continue;
    auto p = std::find_if(presets.begin(), presets.end(), [&](const Preset& q) { return q.id == *r.preset; });
    if (p == presets.end()) continue;
    std::erase_if(r.monitored, [&](const std::string& id) { return !holds_channel(*p, id); });
  }
}

AppConfig read_config_file(const fs::path& path, const SessionClock& clock) {
  AppConfig config;
  auto bytes = read_file_bytes(path);
  if (bytes && json::valid_utf8(*bytes)) {
    auto read = read_config_text(*bytes);
    if (read)
      config = std::move(*read);
    else
      set_aside(path, read.error(), clock);
  } else if (bytes) {
    set_aside(path, "UTF-8 のテキストではありません", clock);
  } else if (!bytes.error().refusal.empty()) {
    // Never read, so never judged broken: a device, a FIFO or an oversized file stays where the user put it.
    log::warn(kStateLogTarget, "config.json を読まずに初期値で始める: {}", bytes.error().refusal);
  } else {
    // Only a file that is not there is silent; one that exists but cannot be read is the user's and is kept.
    std::error_code ec;
    if (fs::status(path, ec).type() != fs::file_type::not_found) set_aside(path, read_error_text(bytes.error()), clock);
  }
  return config;
}

AppConfig load_config_file(const fs::path& path, const PresetSlot& presets, const SessionClock& clock) {
  AppConfig config = read_config_file(path, clock);
  if (presets) reconcile_radio_presets(config.radios, presets->presets);
  return config;
}

std::expected<std::string, std::string> config_file_text(const AppConfig& config) {
  auto value = config::to_json_value(config);
  if (!value) return std::unexpected(std::move(value.error().message));
  value->as_object().set("ppm_sign", json::Value("librtlsdr"));
  return json::write_indented(*value);
}

std::expected<void, std::string> write_config_file(const fs::path& path, const AppConfig& config) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("フォルダを作れません {}: {}", path.parent_path().string(), ec.message()));
  }
  auto text = config_file_text(config);
  if (!text) return std::unexpected(std::move(text.error()));
  return write_file_atomic(path, *text);
}

}  // namespace orvek::app
