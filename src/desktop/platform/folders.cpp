/*
 * Works out the per-user folders and the resource folder from three replaceable lookups, giving
 * either a path or an error text. The data and log folders go through xdg_folder, which tries a
 * variable and then falls back on home; the profile folder is home itself, and the resource folder
 * uses only the executable lookup. Paths are only computed: nothing here creates a folder or
 * checks that one exists.
 */
#include "desktop/platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace orvek::desktop::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_var(const FolderSources& s, const char* name) {
  if (!s.env) return std::nullopt;
  auto v = s.env(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

std::expected<fs::path, std::string> home(const FolderSources& s) {
  if (auto h = absolute_var(s, "HOME")) return *h;
  // The leading "/" is required of the database entry too, so a success is an absolute path
  // whichever source gave it.
  if (s.user_home)
    if (auto h = s.user_home(); h && !h->empty() && (*h)[0] == '/') return fs::path(*h);
  return std::unexpected(std::string("ホームフォルダが分からない（HOME が空か相対パスで、ユーザーの登録にもない）"));
}

// "$VAR/<app id>", else "~/<fallback>/<app id>".
std::expected<fs::path, std::string> xdg_folder(const FolderSources& s, const char* var, const char* fallback,
                                                std::string_view app_id) {
  // With operator/ an id starting with "/" would replace the base altogether, an inner "/" would
  // nest folders, and an empty id would name the shared base itself.
  if (app_id.empty() || app_id.find('/') != std::string_view::npos)
    return std::unexpected(fmt::format("アプリケーションの識別子として使えない: \"{}\"", app_id));
  if (auto base = absolute_var(s, var)) return *base / app_id;
  auto h = home(s);
  if (!h) return std::unexpected(fmt::format("{} が決まらない: {}", var, h.error()));
  return *h / fallback / app_id;
}

}  // namespace

FolderSources system_folder_sources() {
  FolderSources s;
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.user_home = []() -> std::optional<std::string> {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fixed size.
    std::vector<char> buf(size > 0 ? std::size_t(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves found null.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir)
      return std::nullopt;
    // pw_dir points into buf, so the text is copied before buf goes.
    return std::string(found->pw_dir);
  };
  s.executable = []() -> std::expected<fs::path, std::string> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("実行ファイルの場所が分からない: /proc/self/exe: {}", ec.message()));
    return p;
  };
  return s;
}

std::expected<fs::path, std::string> user_profile_folder(const FolderSources& sources) { return home(sources); }

std::expected<fs::path, std::string> app_data_folder(std::string_view app_id, const FolderSources& sources) {
  return xdg_folder(sources, "XDG_CONFIG_HOME", ".config", app_id);
}

std::expected<fs::path, std::string> app_log_folder(std::string_view app_id, const FolderSources& sources) {
  auto base = xdg_folder(sources, "XDG_STATE_HOME", ".local/state", app_id);
  if (!base) return base;
  return *base / "logs";
}

std::expected<fs::path, std::string> resource_folder(const FolderSources& sources) {
  if (!sources.executable) return std::unexpected(std::string("実行ファイルの場所が分からない"));
  auto exe = sources.executable();
  if (!exe) return std::unexpected(exe.error());
  if (!exe->is_absolute() || !exe->has_parent_path())
    return std::unexpected(fmt::format("実行ファイルの場所が分からない: {}", exe->string()));
  return exe->parent_path();
}

}  // namespace orvek::desktop::platform
