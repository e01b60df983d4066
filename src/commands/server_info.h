#pragma once
// What the console tells a page about the program behind it. The console runs inside the desktop program,
// which offers no self-update through it.

#include <string>

namespace orvek::commands {

struct ServerInfo {
  std::string version;  // the program's version, the same text "app_version" answers
  std::string mode = "desktop";
  bool self_update = false;  // JSON key "selfUpdate"
  bool operator==(const ServerInfo&) const = default;
};

}  // namespace orvek::commands
