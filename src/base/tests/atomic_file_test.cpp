#include "base/atomic_file.h"

#include <gtest/gtest.h>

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

}  // namespace
