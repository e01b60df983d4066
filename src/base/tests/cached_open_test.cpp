#include "base/platform/cached_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "base/testing/temp_folder.h"

namespace orvek::platform {
namespace {

// The file's pages are dropped from memory (clean after the sync) and read back, wholly or but for its last one:
// the answer follows what the page cache holds.
TEST(InPageCache, EveryPageOrNone) {
  if (::syscall(451, -1, nullptr, nullptr, 0) < 0 && errno == ENOSYS) GTEST_SKIP() << "a kernel without cachestat";
  orvek::testing::TempFolder dir;
  const auto path = dir / "rec.wav";
  constexpr std::size_t kSize = 64 * 1024 + 100;  // the last page partly filled
  std::ofstream(path, std::ios::binary) << std::string(kSize, 'w');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);
  const auto read_all = [&] {
    std::string into(kSize, '\0');
    ASSERT_EQ(::pread(fd, into.data(), kSize, 0), static_cast<ssize_t>(kSize));
  };
  read_all();
  EXPECT_TRUE(in_page_cache(fd, kSize));
  EXPECT_TRUE(in_page_cache(fd, 0)) << "nothing to hold";
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  EXPECT_FALSE(in_page_cache(fd, kSize)) << "dropped";
  read_all();
  ASSERT_EQ(::posix_fadvise(fd, 64 * 1024, 0, POSIX_FADV_DONTNEED), 0);
  EXPECT_FALSE(in_page_cache(fd, kSize)) << "the last page dropped";
  EXPECT_TRUE(in_page_cache(fd, 64 * 1024)) << "the pages before it held";
  EXPECT_FALSE(in_page_cache(-1, kSize)) << "an error";
  ::close(fd);
}

}  // namespace
}  // namespace orvek::platform
