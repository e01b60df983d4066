#pragma once
// What the start log line says about the system: the distribution from os-release (NAME, VERSION_ID, VARIANT,
// VERSION_CODENAME), the word size and processor architecture from uname.
//
//   Debian GNU/Linux 12 (bookworm) [64-bit] x86_64

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::desktop::platform {

struct OsInfo {
  std::string name;                     // "Debian GNU/Linux"; "Linux" when os-release names none
  std::optional<std::string> version;   // "12"
  std::optional<std::string> edition;   // os-release's VARIANT, e.g. "Server Edition"
  std::optional<std::string> codename;  // "bookworm"
  std::optional<std::string> word_size;  // "64-bit" / "32-bit"
  std::string architecture;             // uname's machine, "x86_64"
  bool operator==(const OsInfo&) const = default;
};

// The assignments of an os-release file: KEY=value lines, values optionally in single or double quotes, with
// backslash escapes inside double quotes; comments, blank and malformed lines are passed over.
std::map<std::string, std::string> parse_os_release(std::string_view text);

// The system's facts from the os-release text (nothing when neither file could be read) and uname's sysname and
// machine.
OsInfo os_info_from(const std::optional<std::string>& os_release, std::string_view sysname, std::string_view machine);

// The running system: /etc/os-release, else /usr/lib/os-release, and uname.
OsInfo current_os_info();

// The name, then each only when known: " " version, " (" edition ")", " (" code name ")", " [" word size "]".
std::string os_description(const OsInfo& info);

}  // namespace orvek::desktop::platform
