// Paths typed into the web console: every check in its order, over a real folder with a file, a folder, links, a
// Unix socket and a named pipe.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app_core/ops.h"
#include "app_core/tests/temp_folder.h"

namespace orvek::app {
namespace {

namespace fs = std::filesystem;
using ops::CheckKind;
using testing::TempFolder;

// Binds a Unix socket at `path` and keeps it open while it lives.
struct SocketFile {
  explicit SocketFile(const fs::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SocketFile() { ::close(fd); }
  int fd;
  bool bound = false;
};

struct PathCheck : ::testing::Test {
  TempFolder dir;
  fs::path file = dir / "rec.cu8";
  fs::path folder = dir / "sub";
  void SetUp() override {
    testing::put(file, "iq");
    fs::create_directory(folder);
    fs::create_symlink(file, dir / "file-link");
    fs::create_directory_symlink(folder, dir / "folder-link");
    fs::create_symlink(dir / "gone", dir / "dangling");
  }
  std::string check(const std::string& path, CheckKind kind) {
    auto r = ops::check_path(path, kind);
    return r ? "" : r.error();
  }
};

TEST_F(PathCheck, TheTextItselfIsCheckedFirst) {
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string absolute = file.string();
  const std::vector<Case> cases = {
      {"", "パスを入力してください"},
      {" \t ", "パスを入力してください"},
      {"\u3000", "パスを入力してください"},  // an ideographic space from a Japanese keyboard
      {std::string("/tmp/a\0b", 8), "パスに使えない文字が含まれています"},
      {std::string(" \0", 2), "パスに使えない文字が含まれています"},
      {" " + absolute, "絶対パスで入力してください"},  // checks after the first use the text as typed
      {"rec.cu8", "絶対パスで入力してください"},
      {"./rec.cu8", "絶対パスで入力してください"},
  };
  for (const Case& c : cases)
    for (const CheckKind kind : {CheckKind::Cu8, CheckKind::Dir})
      EXPECT_EQ(check(c.path, kind), c.message) << ops::to_string(kind) << " " << c.path;
}

TEST_F(PathCheck, RecordingsMustBeRegularFilesNotFoldersLinksPipesOrSockets) {
  SocketFile socket(dir / "sock");
  ASSERT_TRUE(socket.bound);
  // A pipe opens without blocking, so only the type test keeps it from passing as a recording.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {file, ""},
      {dir / "missing.cu8", "ファイルが見つかりません"},
      {dir / "dangling", "ファイルが見つかりません"},
      {folder, "ファイルではありません"},
      {dir / "folder-link", "ファイルではありません"},
      {dir / "file-link", "ファイルではありません"},
      {dir / "sock", "ファイルではありません"},
      {dir / "pipe", "ファイルではありません"},
      {fs::path("/dev/null"), "ファイルではありません"},
      {file / "below", "ファイルが見つかりません"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.path.string(), CheckKind::Cu8), c.message) << c.path;
}

TEST_F(PathCheck, OutputFoldersAreCheckedAtTheirNearestExistingPart) {
  struct Case {
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {folder, ""},
      {folder / "new" / "deeper", ""},  // created later below a writable folder
      {dir / std::string(255, 'a'), ""},
      {dir / std::string(256, 'a'), "フォルダの名前が長すぎます（1 つの名前は 255 バイトまで）"},
      {dir / std::string(256, 'a') / "b", "フォルダの名前が長すぎます（1 つの名前は 255 バイトまで）"},
      {folder / [] {
         std::string s;
         for (int i = 0; i < 85; ++i) s += "あ";  // 255 bytes in UTF-8
         return s;
       }(),
       ""},
      {folder / [] {
         std::string s;
         for (int i = 0; i < 86; ++i) s += "あ";  // 258 bytes
         return s;
       }(),
       "フォルダの名前が長すぎます（1 つの名前は 255 バイトまで）"},
      {file, "フォルダではありません: " + file.string()},
      {file / "x" / "y", "フォルダではありません: " + file.string()},
      {dir / "folder-link", "フォルダではありません: " + (dir / "folder-link").string()},
      {dir / "folder-link" / "new", "フォルダではありません: " + (dir / "folder-link").string()},
      // Root may write anywhere but cannot make a folder in /proc: the probe finds out.
      {"/proc/orvek-output", "書き込めないフォルダです: /proc"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.path.string(), CheckKind::Dir), c.message) << c.path;
  // The probes left nothing behind.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"dangling", "file-link", "folder-link", "rec.cu8", "sub"}));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(PathCheck, TheProbeReportsWhyAFolderTakesNoEntries) {
  EXPECT_TRUE(ops::probe_writable_dir(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  auto missing = ops::probe_writable_dir(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto in_file = ops::probe_writable_dir(file);
  ASSERT_FALSE(in_file);
  EXPECT_EQ(in_file.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace orvek::app
