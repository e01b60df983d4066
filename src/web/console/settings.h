#pragma once
// The web console's settings file "web.json": whether the console is wanted, its port, the host entries it
// listens on and the one accepted credential (user and Argon2id PHC hash, never the password). Also the two
// records the console commands exchange with the page: the credential change and the status reply.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/read.h"
#include "base/json/value.h"

namespace orvek::web {

inline constexpr std::uint16_t kDefaultConsolePort = 35262;
// The file's name in the application data folder.
inline constexpr const char* kWebSettingsFileName = "web.json";

struct WebAuth {
  std::string user;
  std::string password_hash;
  bool operator==(const WebAuth&) const = default;
};

struct WebSettings {
  bool enabled = false;
  std::uint16_t port = kDefaultConsolePort;
  std::vector<std::string> hosts{"127.0.0.1", "localhost"};
  std::optional<WebAuth> auth;
  bool operator==(const WebSettings&) const = default;
};

// The file's text: compact, keys in field order, "auth" only when a credential is stored.
std::string encode_web_settings(const WebSettings& settings);

// What reading the file gave: the settings, and why the file was set aside when it exists but could not be used
// (its credential is then gone, so callers warn). A missing file is no problem.
struct LoadedWebSettings {
  WebSettings settings;
  std::optional<std::string> problem;
};
LoadedWebSettings read_web_settings_file(const std::filesystem::path& path);

// The stored settings, or the defaults whenever the file is missing or unusable. Never fails.
inline WebSettings load_web_settings(const std::filesystem::path& path) {
  return read_web_settings_file(path).settings;
}

// Writes the file through "<name>.json.tmp" beside it (created afresh, readable by the owner alone, since it
// holds the password hash), then renames it over the old one, creating missing folders first. The failure text
// is "web console の設定を保存できません: {reason}"; the old file stays readable after any failure.
std::expected<void, std::string> save_web_settings(const std::filesystem::path& path, const WebSettings& settings);

// The "auth" argument of the settings command: replace the credential with a password to hash, or remove it.
struct AuthSet {
  std::string user;
  std::string password;
};
struct AuthClear {};
using AuthChange = std::variant<AuthSet, AuthClear>;

// Reads an "auth" value that is present and not null; the failure is the JSON reader's description.
std::expected<AuthChange, std::string> read_auth_change(const json::Value& v, const json::ReadContext& ctx = {});

// The reply of both console commands.
struct WebConsoleStatus {
  bool enabled = false;
  std::uint16_t port = 0;
  std::vector<std::string> hosts;
  std::optional<std::string> url;
  std::optional<std::string> error;
  std::optional<std::string> auth_user;
  bool operator==(const WebConsoleStatus&) const = default;
};

// {"enabled","port","hosts","url","error","auth_user"} in that order, absent texts as null.
std::string encode_web_console_status(const WebConsoleStatus& status);

}  // namespace orvek::web
