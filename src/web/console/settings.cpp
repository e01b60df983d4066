/*
 * Converts the console's records to and from JSON text and keeps the settings in a file. Loading
 * parses the text strictly, then lays the keys it finds over a default WebSettings; an error in
 * any step drops the partial result and returns defaults plus a reason. Saving encodes the
 * complete record, writes it to a temporary neighbour and renames that into place. The readers for
 * the stored credential and for the page's credential change share one pattern: a field table
 * whose index picks the member to fill.
 */
#include "web/console/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/json/parse.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/os_error.h"
#include "base/read_file.h"

namespace orvek::web {

namespace fs = std::filesystem;

namespace {

constexpr json::ReadContext kWebRead{json::NullName::null};

// "enabled", "port" and "hosts", the keys the file and the status reply open with.
void write_common(json::Writer& w, bool enabled, std::uint16_t port, const std::vector<std::string>& hosts) {
  w.key("enabled");
  w.boolean(enabled);
  w.key("port");
  w.u64(port);
  w.key("hosts");
  w.begin_array();
  for (const auto& h : hosts) w.string(h);
  w.end_array();
}

// The key names here must stay equal to those compared in read_settings and read_auth, or a saved
// value is passed over on the next load.
void write_settings(json::Writer& w, const WebSettings& s) {
  w.begin_object();
  write_common(w, s.enabled, s.port, s.hosts);
  if (s.auth) {
    w.key("auth");
    w.begin_object();
    w.key("user");
    w.string(s.auth->user);
    w.key("password_hash");
    w.string(s.auth->password_hash);
    w.end_object();
  }
  w.end_object();
}

// In these readers a filled optional is the error text and nullopt means success.
std::optional<std::string> fail(json::ReadError e) { return std::move(e.message); }

// The stored credential: null for none, else an object with both texts; other keys are passed over.
std::optional<std::string> read_auth(const json::Value& v, std::optional<WebAuth>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // The order matters: the callback below takes index 0 as the user and any other index as the
  // hash.
  static constexpr std::array<json::FieldSpec, 2> kFields{{{"user", true}, {"password_hash", true}}};
  if (!v.is_object()) return fail(json::invalid_type(v, "struct WebAuth", kWebRead));
  // Filled locally, so `out` changes only once both fields have been read.
  WebAuth auth;
  auto err = json::read_fields(json::FieldSource::members(v.as_object()), kFields, "struct WebAuth",
                               json::ExtraElements::fewer_elements,
                               [&](std::size_t i, const json::Value& field) -> std::optional<json::ReadError> {
                                 return json::assign(i == 0 ? auth.user : auth.password_hash,
                                                     json::read_string(field, kWebRead));
                               });
  if (err) return std::move(err->message);
  out = std::move(auth);
  return std::nullopt;
}

// No key is required. {"port":8080} changes the port alone and leaves the console disabled, with
// the two default hosts and no credential. Fields are assigned as they are met, so after an error
// `s` may be half filled and the caller must discard it.
std::optional<std::string> read_settings(const json::Value& v, WebSettings& s) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct WebSettings", kWebRead));
  for (const json::Member& m : v.as_object()) {
    std::optional<std::string> err;
    if (m.key == "enabled") {
      if (auto e = json::assign(s.enabled, json::read_bool(m.value, kWebRead))) err = std::move(e->message);
    } else if (m.key == "port") {
      if (auto e = json::assign(s.port, json::read_u16(m.value, kWebRead))) err = std::move(e->message);
    } else if (m.key == "hosts") {
      auto hosts = json::read_list<std::string>(m.value, kWebRead,
                                                [](const json::Value& e) { return json::read_string(e, kWebRead); });
      if (auto e = json::assign(s.hosts, std::move(hosts))) err = std::move(e->message);
    } else if (m.key == "auth") {
      err = read_auth(m.value, s.auth);
    }
    if (err) return err;
  }
  return std::nullopt;
}

}  // namespace

std::string encode_web_settings(const WebSettings& settings) {
  std::string out;
  json::Writer w(out);
  write_settings(w, settings);
  return out;
}

LoadedWebSettings read_web_settings_file(const fs::path& path) {
  std::error_code ec;
  // Only a definite absence counts as a missing file. If the check itself fails, `ec` is set and
  // the read below gets to report a problem.
  if (!fs::exists(path, ec) && !ec) return {};
  auto text = read_text_file(path);
  if (!text) return {{}, text.error()};
  // The credential file must mean one thing: a key given twice sets the whole file aside.
  auto value = json::parse_strict(*text);
  if (!value) return {{}, value.error().message()};
  WebSettings settings;
  if (auto err = read_settings(*value, settings)) return {{}, std::move(*err)};
  return {std::move(settings), std::nullopt};
}

std::expected<void, std::string> save_web_settings(const fs::path& path, const WebSettings& settings) {
  auto failure = [](int err) {
    return std::unexpected(fmt::format("web console の設定を保存できません: {}", os_error_text(err)));
  };
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return failure(ec.value());
  }
  fs::path tmp = path;
  // The old extension is replaced, not extended: "web.json" becomes "web.json.tmp". Staying in the
  // same folder keeps the rename within one file system, which rename requires.
  tmp.replace_extension("json.tmp");
  // A leftover from an interrupted save would make the O_EXCL open fail. Removing it also matters
  // for the permissions, since the 0600 mode applies only to a file that open creates. ENOENT is
  // the normal case.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failure(errno);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failure(errno);
  const std::string text = encode_web_settings(settings);
  std::string_view rest = text;
  // One write may take only part of the text: if 120 of 200 bytes go out, the next round sends the
  // remaining 80. An interrupted call is simply repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return failure(err);  // the next save removes the partial file
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so this is checked before the new file
  // may replace the old one.
  if (::close(fd) != 0) return failure(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failure(errno);
  return {};
}

std::expected<AuthChange, std::string> read_auth_change(const json::Value& v, const json::ReadContext& ctx) {
  static constexpr std::array<std::string_view, 2> kVariants{"set", "clear"};
  auto tagged = json::read_tag(v, json::UnionSpec{"AuthChange", "type", kVariants}, ctx);
  if (!tagged) return std::unexpected(std::move(tagged.error().message));
  // The variant number follows kVariants, so 1 is "clear". It returns before any field is read;
  // "set" goes on and needs both fields.
  if (tagged->variant == 1) return AuthClear{};
  static constexpr std::array<json::FieldSpec, 2> kFields{{{"user", true}, {"password", true}}};
  AuthSet set;
  auto err = json::read_fields(tagged->rest, kFields, "struct variant AuthChange::Set",
                               json::ExtraElements::elements_in_sequence,
                               [&](std::size_t i, const json::Value& field) -> std::optional<json::ReadError> {
                                 return json::assign(i == 0 ? set.user : set.password,
                                                     json::read_string(field, ctx));
                               });
  if (err) return std::unexpected(std::move(err->message));
  return set;
}

std::string encode_web_console_status(const WebConsoleStatus& s) {
  std::string out;
  json::Writer w(out);
  // Writes a value only, so each call must directly follow the w.key it belongs to.
  auto text_or_null = [&](const std::optional<std::string>& t) {
    if (t) w.string(*t);
    else w.null();
  };
  w.begin_object();
  write_common(w, s.enabled, s.port, s.hosts);
  w.key("url");
  text_or_null(s.url);
  w.key("error");
  text_or_null(s.error);
  w.key("auth_user");
  text_or_null(s.auth_user);
  w.end_object();
  return out;
}

}  // namespace orvek::web
