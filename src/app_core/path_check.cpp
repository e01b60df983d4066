// Whether a path the user typed into the web console can serve as an output folder or as a recording to play.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "app_core/ops.h"
#include "base/log.h"
#include "base/unicode.h"

namespace orvek::app::ops {

namespace fs = std::filesystem;

namespace {

// The longest name one folder or file may have, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::expected<void, std::string> check_cu8(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("ファイルが見つかりません"));
  // Only a regular file can be played: a folder, a link, and also a socket, a pipe or a device are refused here
  // rather than opened.
  if (!S_ISREG(st.st_mode) || is_link(path)) return std::unexpected(std::string("ファイルではありません"));
  // Non-blocking, so that a named pipe typed here cannot hold the check until a writer comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string("ファイルを読めません"));
  ::close(fd);
  return {};
}

std::expected<void, std::string> check_dir(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part.native().size() > kMaxNameBytes)
      return std::unexpected(fmt::format("フォルダの名前が長すぎます（1 つの名前は {} バイトまで）", kMaxNameBytes));
  }
  // The path itself or the nearest ancestor that is there.
  fs::path existing = path;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0) {
    fs::path parent = existing.parent_path();
    if (parent == existing || parent.empty()) return std::unexpected(std::string("フォルダが見つかりません"));
    existing = std::move(parent);
  }
  if (!S_ISDIR(st.st_mode) || is_link(existing))
    return std::unexpected(fmt::format("フォルダではありません: {}", existing.string()));
  const std::string unwritable = fmt::format("書き込めないフォルダです: {}", existing.string());
  // The read-only attribute: no probe is made then.
  if (::access(existing.c_str(), W_OK) != 0) return std::unexpected(unwritable);
  if (!probe_writable_dir(existing)) return std::unexpected(unwritable);
  return {};
}

}  // namespace

std::string_view to_string(CheckKind k) {
  switch (k) {
    case CheckKind::Dir: return "dir";
    case CheckKind::Cu8: return "cu8";
  }
  return "dir";
}

std::expected<void, std::string> check_path(std::string_view text, CheckKind kind) {
  if (is_blank(text)) return std::unexpected(std::string("パスを入力してください"));
  // The remaining checks see the path as typed, blanks included.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("パスに使えない文字が含まれています"));
  const fs::path path{std::string(text)};
  if (!path.is_absolute()) return std::unexpected(std::string("絶対パスで入力してください"));
  switch (kind) {
    case CheckKind::Cu8: return check_cu8(path);
    case CheckKind::Dir: return check_dir(path);
  }
  return {};
}

std::expected<void, std::error_code> probe_writable_dir(const fs::path& dir) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  const fs::path probe = dir / fmt::format(".orvek-check-{}-{}", ::getpid(), ns);
  if (::mkdir(probe.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (::rmdir(probe.c_str()) != 0)
    log::warn(kOpsLogTarget, "確認用のフォルダを消せません（{}）: {}", probe.string(), std::strerror(errno));
  return {};
}

}  // namespace orvek::app::ops
