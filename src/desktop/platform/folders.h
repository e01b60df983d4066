#pragma once
// The program's folders on Linux, after the XDG base directories: the application data folder
// "$XDG_CONFIG_HOME/<app id>" (default "~/.config/<app id>"), the log folder "$XDG_STATE_HOME/<app id>/logs"
// (default "~/.local/state/<app id>/logs"), and the resource folder, the one holding the running executable.
// A variable that is empty or holds a relative path is passed over, as the XDG rules say.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::desktop::platform {

// Where the folders are found; the defaults read the process's environment, the user database and
// /proc/self/exe.
struct FolderSources {
  std::function<std::optional<std::string>(const char* name)> env;
  // The home folder of the user running the program, from the user database.
  std::function<std::optional<std::string>()> user_home;
  // The running executable's path.
  std::function<std::expected<std::filesystem::path, std::string>()> executable;
};
FolderSources system_folder_sources();

std::expected<std::filesystem::path, std::string> app_data_folder(std::string_view app_id,
                                                                  const FolderSources& sources);
std::expected<std::filesystem::path, std::string> app_log_folder(std::string_view app_id, const FolderSources& sources);
std::expected<std::filesystem::path, std::string> resource_folder(const FolderSources& sources);
// The user's profile (home) folder: "$HOME" when it is an absolute path, else the user database's entry.
std::expected<std::filesystem::path, std::string> user_profile_folder(const FolderSources& sources);

}  // namespace orvek::desktop::platform
