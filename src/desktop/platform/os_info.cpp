/*
 * Describes the running system from os-release text and uname. current_os_info reads both,
 * os_info_from combines them without touching the system, so fixed text can be fed to it, and
 * os_description makes one line of the result. The parser skips lines it cannot read, so a damaged
 * line costs only its own key.
 */
#include "desktop/platform/os_info.h"

#include <sys/utsname.h>

#include <array>

#include "base/read_file.h"

namespace orvek::desktop::platform {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool key_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// A value as the shell would read it; nothing when a quote is left open.
std::optional<std::string> unquote(std::string_view v) {
  if (v.empty()) return std::string();
  const char q = v.front();
  if (q != '"' && q != '\'') return std::string(v);
  // A lone quote is both first and last character; without the length test it would pass as an
  // empty value instead of an open quote.
  if (v.size() < 2 || v.back() != q) return std::nullopt;
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Only double quotes have escapes: "a\"b" gives a"b, while single quotes keep the backslash. A
    // backslash at the very end has nothing to escape and stays.
    if (q == '"' && v[i] == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
      continue;
    }
    out.push_back(v[i]);
  }
  return out;
}

// Treats KEY= like a missing key, so the optional fields never hold an empty string.
std::optional<std::string> non_empty(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Matches whole names only; an unlisted machine gives nothing rather than a guess.
std::optional<std::string> word_size_of(std::string_view machine) {
  static constexpr std::array<std::string_view, 10> k64{"x86_64",  "amd64",   "aarch64", "arm64",   "ppc64",
                                                        "ppc64le", "s390x",   "riscv64", "mips64",  "loongarch64"};
  static constexpr std::array<std::string_view, 8> k32{"i386", "i486", "i586", "i686", "armv6l", "armv7l", "armv8l",
                                                       "riscv32"};
  for (auto m : k64)
    if (machine == m) return std::string("64-bit");
  for (auto m : k32)
    if (machine == m) return std::string("32-bit");
  return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // Without a final newline the line above took all the rest, and the emptied view ends the
    // loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    bool ok = true;
    for (char c : key) ok = ok && key_char(c);
    if (!ok) continue;
    // A repeated key takes its last readable value: A=1 then A=2 gives 2, but A=1 then A="2 with
    // the quote left open keeps 1.
    if (auto v = unquote(trim(line.substr(eq + 1)))) out[std::string(key)] = std::move(*v);
  }
  return out;
}

OsInfo os_info_from(const std::optional<std::string>& os_release, std::string_view sysname, std::string_view machine) {
  const auto fields = os_release ? parse_os_release(*os_release) : std::map<std::string, std::string>{};
  OsInfo info;
  if (auto n = non_empty(fields, "NAME")) info.name = *n;
  else info.name = sysname.empty() ? "Linux" : std::string(sysname);
  info.version = non_empty(fields, "VERSION_ID");
  info.edition = non_empty(fields, "VARIANT");
  info.codename = non_empty(fields, "VERSION_CODENAME");
  info.word_size = word_size_of(machine);
  info.architecture = std::string(machine);
  return info;
}

OsInfo current_os_info() {
  std::optional<std::string> text;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    // The first file that can be read wins, even if it names nothing; the two are not merged.
    if (auto t = read_text_file(path)) {
      text = std::move(*t);
      break;
    }
  }
  utsname u{};
  // Without uname the os-release facts still count; word size is absent and the architecture
  // empty.
  if (::uname(&u) != 0) return os_info_from(text, "", "");
  return os_info_from(text, u.sysname, u.machine);
}

// Leaves the architecture out: version 12, code name bookworm and 64-bit give "Debian GNU/Linux 12
// (bookworm) [64-bit]".
std::string os_description(const OsInfo& info) {
  std::string out = info.name;
  if (info.version) out += " " + *info.version;
  if (info.edition) out += " (" + *info.edition + ")";
  if (info.codename) out += " (" + *info.codename + ")";
  if (info.word_size) out += " [" + *info.word_size + "]";
  return out;
}

}  // namespace orvek::desktop::platform
