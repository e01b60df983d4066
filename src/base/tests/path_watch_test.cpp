#include "base/platform/path_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/testing/temp_folder.h"

namespace orvek::platform {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(p, std::ios::binary | mode) << bytes;
}

// T/up/out watched as a folder, T/up/data with its entry "config.json" (also linked from T/alias), beside
// files and folders that are not watched.
struct Layout {
  orvek::testing::TempFolder t{"orvek-path-watch"};
  fs::path up = t.mkdir("up");
  fs::path out = t.mkdir("up/out");
  fs::path data = t.mkdir("up/data");
  fs::path config = data / "config.json";
  Layout() {
    put(config, "{}");
    fs::create_hard_link(config, t / "alias");
    put(data / "other", "x");
    put(out / "rec.wav", "RIFF");
    put(up / "file", "x");
    fs::create_directory(up / "side");
  }
};

// A lookup from the caches alone is refused (EAGAIN) also when a rename or a mount anywhere on the machine races
// with it, as other tests running beside these do. What these tests look up is cached: they try again.
template <class Lookup>
auto cached(Lookup lookup) {
  for (int tries = 1;; ++tries) {
    auto r = lookup();
    if (r || r.error() != EAGAIN || tries == 1000) return r;
    std::this_thread::yield();
  }
}

// Whether this mount namespace's table changed since construction (the kernel marks the table's descriptor with
// POLLPRI once per change it has not reported).
class MountTableEvents {
 public:
  MountTableEvents() : fd_(::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC)) {}
  ~MountTableEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  MountTableEvents(const MountTableEvents&) = delete;
  MountTableEvents& operator=(const MountTableEvents&) = delete;
  bool changed() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLPRI, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLPRI) != 0;
  }

 private:
  int fd_;
};

struct Watched {
  PathWatch watch;
  int out_fd;
  int data_fd;
  int file_fd;
  ~Watched() {
    ::close(out_fd);
    ::close(data_fd);
    if (file_fd >= 0) ::close(file_fd);
  }
};

std::unique_ptr<Watched> watch(const Layout& l) {
  auto w = PathWatch::start();
  if (!w) {
    ADD_FAILURE() << "inotify: " << std::strerror(w.error());
    return nullptr;
  }
  auto out = cached([&] { return w->watch_folders(l.out); });
  auto data = cached([&] { return w->watch_folders(l.data); });
  if (!out || !data) {
    ADD_FAILURE() << "folders: " << std::strerror(out ? data.error() : out.error());
    return nullptr;
  }
  auto file = cached([&] { return w->watch_entry(*data, "config.json"); });
  if (!file) {
    ADD_FAILURE() << "entry: " << std::strerror(file.error());
    return nullptr;
  }
  return std::unique_ptr<Watched>(new Watched{std::move(*w), *out, *data, *file});
}

TEST(PathWatch, EveryChangeOnTheWayCountsAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(const Layout&)> change;
    bool counts;
  };
  const Case cases[] = {
      {"output folder renamed", [](const Layout& l) { fs::rename(l.out, l.up / "out2"); }, true},
      {"output folder removed",
       [](const Layout& l) {
         fs::remove(l.out / "rec.wav");
         fs::remove(l.out);
       },
       true},
      {"a folder renamed over the output folder",
       [](const Layout& l) {
         fs::remove(l.out / "rec.wav");
         fs::create_directory(l.up / "new");
         fs::rename(l.up / "new", l.out);
       },
       true},
      {"a parent renamed", [](const Layout& l) { fs::rename(l.up, l.t / "up2"); }, true},
      {"a parent's mode", [](const Layout& l) { ::chmod(l.up.c_str(), 0700); }, true},
      {"the entry written in place", [](const Layout& l) { put(l.config, " ", std::ios::app); }, true},
      {"the entry replaced by a rename",
       [](const Layout& l) {
         put(l.data / "config.json.new", "{}");
         fs::rename(l.data / "config.json.new", l.config);
       },
       true},
      {"the entry removed", [](const Layout& l) { fs::remove(l.config); }, true},
      {"the entry's mode", [](const Layout& l) { ::chmod(l.config.c_str(), 0600); }, true},
      {"the entry's file written through another link", [](const Layout& l) { put(l.t / "alias", " ", std::ios::app); },
       true},
      {"another entry of the entry's folder", [](const Layout& l) {
         put(l.data / "other", "y", std::ios::app);
         put(l.data / "new", "z");
         fs::rename(l.data / "new", l.data / "other");
         ::chmod((l.data / "other").c_str(), 0600);
       }, false},
      {"a file in the output folder written, made and removed", [](const Layout& l) {
         put(l.out / "rec.wav", "data", std::ios::app);
         put(l.out / "next.wav", "RIFF");
         fs::remove(l.out / "next.wav");
       }, false},
      {"a folder beside one on the way renamed", [](const Layout& l) { fs::rename(l.up / "side", l.up / "side2"); },
       false},
      {"a file in a parent changed in mode", [](const Layout& l) { ::chmod((l.up / "file").c_str(), 0600); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A mount anywhere in this mount namespace counts as a change by design, and another program (a test run
    // beside this one bind-mounts a folder) may mount while a case runs: a case whose result such a mount may
    // have made is tried again.
    for (int attempt = 1;; ++attempt) {
      MountTableEvents mounts;
      Layout layout;
      auto w = watch(layout);
      ASSERT_TRUE(w);
      const bool before = w->watch.unchanged();
      c.change(layout);
      // quiet() never answers for a change that counts, before unchanged() has read it or after.
      const bool quiet_before = w->watch.quiet();
      const bool after = w->watch.unchanged();
      const bool stays = w->watch.unchanged();
      bool quiet_after = w->watch.quiet();
      bool unchanged_meanwhile = true;
      if (!c.counts) {
        // Once what does not count is read, the poll alone answers again (other programs' events in a shared
        // parent such as /tmp are read the same way).
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !quiet_after && std::chrono::steady_clock::now() < until;) {
          quiet_after = w->watch.quiet();
          if (!quiet_after && !w->watch.unchanged()) {
            unchanged_meanwhile = false;
            break;
          }
        }
      }
      const bool expected = before && after == !c.counts && stays == !c.counts && unchanged_meanwhile &&
                            (c.counts ? !quiet_before && !quiet_after : quiet_after);
      if (!expected && mounts.changed() && attempt < 50) continue;
      EXPECT_TRUE(before) << "nothing yet";
      if (c.counts) {
        EXPECT_FALSE(quiet_before);
      }
      EXPECT_EQ(after, !c.counts);
      EXPECT_EQ(stays, !c.counts) << "and so it stays";
      if (c.counts) {
        EXPECT_FALSE(quiet_after);
      } else {
        EXPECT_TRUE(unchanged_meanwhile);
        EXPECT_TRUE(quiet_after);
      }
      break;
    }
  }
}

// The error of a refusal; 0 for none.
int refusal(const std::expected<int, int>& r) {
  if (r && *r >= 0) ::close(*r);
  return r ? 0 : r.error();
}

TEST(PathWatch, LinksRelativePathsAndDotsAreRefused) {
  Layout l;
  fs::create_directory_symlink(l.up, l.t / "link");
  fs::create_symlink(l.config, l.data / "linked.json");
  auto w = PathWatch::start();
  ASSERT_TRUE(w);
  const auto folders = [&](const fs::path& p) { return refusal(cached([&] { return w->watch_folders(p); })); };
  EXPECT_NE(folders(l.t / "link" / "out"), 0) << "a link on the way";
  EXPECT_NE(folders(l.t / "link"), 0) << "a link at the end";
  EXPECT_EQ(folders("relative/out"), EINVAL);
  EXPECT_EQ(folders(l.up / ".." / "up" / "out"), EINVAL);
  auto data = cached([&] { return w->watch_folders(l.data); });
  ASSERT_TRUE(data);
  EXPECT_EQ(refusal(cached([&] { return w->watch_entry(*data, "linked.json"); })), ELOOP);
  EXPECT_EQ(refusal(w->watch_entry(*data, "a/b")), EINVAL);
  ::close(*data);
  auto slash = cached([&] { return w->watch_folders(l.out / ""); });
  ASSERT_TRUE(slash) << "a trailing separator names the same folder";
  ::close(*slash);
}

// The queue holds a bounded number of events (16384 by default); events beyond it are dropped for one overflow
// event, which counts as a change whatever the dropped events were.
TEST(PathWatch, LostEventsCountAsAChange) {
  Layout l;
  auto w = watch(l);
  ASSERT_TRUE(w);
  int max_queued = 16384;
  if (std::ifstream limit("/proc/sys/fs/inotify/max_queued_events"); limit) limit >> max_queued;
  ASSERT_LE(max_queued, 1 << 20) << "too many to make here";
  // Events of other entries of the watched folder: each alone would not count.
  for (int i = 0; i <= max_queued; ++i) {
    fs::path p = l.data / "n";
    p += std::to_string(i);
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_FALSE(w->watch.unchanged());
}

// A mount anywhere changes the table, and a mount along a path changes its lookup without any event of the
// folders. Tried in a mount namespace of a child's own, so that nothing of this machine's mounts changes; skipped
// where the child may not have one.
TEST(PathWatch, AMountCounts) {
  Layout l;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    auto w = PathWatch::start();
    if (!w) ::_exit(1);
    auto out = cached([&] { return w->watch_folders(l.out); });
    if (!out || !w->unchanged()) ::_exit(2);
    if (::mount("orvek-test", l.out.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
    const bool seen = !w->unchanged();
    ::umount(l.out.c_str());
    ::_exit(seen ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no watch, 2: not watched, 3: the mount not seen";
}

TEST(PathWatch, AFolderOnAFileSystemInotifyDoesNotSeeWholeIsRefused) {
  auto w = PathWatch::start();
  ASSERT_TRUE(w);
  // procfs: its entries change without events. Not cached is refused as well (EAGAIN).
  const auto proc = w->watch_folders("/proc/sys");
  ASSERT_FALSE(proc);
  EXPECT_TRUE(proc.error() == EXDEV || proc.error() == EAGAIN) << std::strerror(proc.error());
}

}  // namespace
}  // namespace orvek::platform
