#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orvek-atomic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "config.json";
  ASSERT_TRUE(orvek::write_file_atomic(target, "first"));
  ASSERT_TRUE(orvek::write_file_atomic(target, std::string("second\0x", 8)));
  EXPECT_EQ(slurp(target), std::string("second\0x", 8));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, FailureKeepsTheOldFileAndCleansUp) {
  // A folder where the file should be: the rename fails after the temporary file was written.
  const fs::path blocked = dir_ / "blocked.json";
  fs::create_directories(blocked / "inner");
  auto r = orvek::write_file_atomic(blocked, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("blocked.json"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(blocked / "inner"));
  EXPECT_EQ(entries(), 1u);

  // A missing folder: nothing can be created.
  EXPECT_FALSE(orvek::write_file_atomic(dir_ / "missing" / "a.json", "x"));
}

// Saves racing on one file: each must succeed on its own temporary file, and the file ends up whole, holding
// exactly one of the contents.
TEST_F(AtomicFileTest, ConcurrentSavesNeverShareATemporaryFile) {
  const fs::path target = dir_ / "voice_tuning.json";
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::string> contents;
  for (int t = 0; t < kThreads; ++t) contents.push_back(std::string(4096 + t, static_cast<char>('a' + t)));
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i)
        if (!orvek::write_file_atomic(target, contents[t])) ++failures[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  const std::string final_text = slurp(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_text), contents.end());
  EXPECT_EQ(entries(), 1u);
}

// A device or FIFO is written in place and stays what it is: renaming over it would put a regular file where the
// device was (as root, over /dev/null itself). The node is the test's own, with /dev/null's numbers.
TEST_F(AtomicFileTest, WritesADeviceOrFifoInPlace) {
  const fs::path device = dir_ / "null";
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "no permission to make a device node";
  }
  ASSERT_EQ(orvek::output_mode(device), orvek::OutputMode::in_place);
  ASSERT_TRUE(orvek::write_file_atomic(device, "swallowed"));
  EXPECT_TRUE(fs::is_character_file(device));
  EXPECT_EQ(entries(), 1u);

  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No reader: refused at once, not waited for.
  auto refused = orvek::write_file_atomic(fifo, "x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("pipe"), std::string::npos) << refused.error();
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(orvek::write_file_atomic(fifo, "through"));
  char got[16] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 7);
  EXPECT_EQ(std::string(got, 7), "through");
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(entries(), 2u);
  // Something that cannot be rewound is refused where the format needs it.
  const int reader2 = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  auto unseekable = orvek::open_in_place(fifo, true);
  EXPECT_FALSE(unseekable);
  ::close(reader2);
  EXPECT_EQ(orvek::output_mode(dir_ / "new.json"), orvek::OutputMode::replace);
}

// A process that has ended: its pid, free again (the kernel hands pids out in turn, so it stays free a while).
int ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(AtomicFileTest, StaleTemporariesOfEndedWritersGoAndNothingElse) {
  const std::string dead = std::to_string(ended_pid());
  const std::string alive = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> stale = {".config.json." + dead + "-0-1a2b3c.tmp",
                                          ".web.json." + dead + "-17-ff.tmp",
                                          ".2026-01-15_x.json." + dead + "-3-0.tmp"};
  const std::vector<std::string> kept = {
      "config.json",
      ".config.json." + alive + "-0-1a2b3c.tmp",  // its writer may be at work
      ".config.json." + self + "-0-1a2b3c.tmp",
      "config.json." + dead + "-0-1a2b3c.tmp",  // not hidden: not ours
      ".config.json." + dead + "-0-1a2b3c.tmp.bak",
      ".config.json." + dead + "-x-1a2b3c.tmp",
      ".config.json." + dead + "-0-XYZ.tmp",
      "." + dead + "-0-1a.tmp",  // no target name
      ".config.json.tmp",
      "notes.tmp",
  };
  for (const auto& n : stale) std::ofstream(dir_ / n) << "{\"half";
  for (const auto& n : kept) std::ofstream(dir_ / n) << "keep";
  fs::create_directories(dir_ / (".presets." + dead + "-0-1.tmp"));  // a folder is never ours
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "sub" / (".a.json." + dead + "-0-1.tmp")) << "x";  // only the folder itself

  EXPECT_EQ(orvek::remove_stale_temporaries(dir_), stale.size());
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir_ / n)) << n;
  for (const auto& n : kept) EXPECT_EQ(slurp(dir_ / n), "keep") << n;
  EXPECT_TRUE(fs::is_directory(dir_ / (".presets." + dead + "-0-1.tmp")));
  EXPECT_TRUE(fs::exists(dir_ / "sub" / (".a.json." + dead + "-0-1.tmp")));
  EXPECT_EQ(orvek::remove_stale_temporaries(dir_ / "missing"), 0u);
}

}  // namespace
