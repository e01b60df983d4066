#include "base/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(ReadTextFile, ReadsUtf8AndExplainsWhatItCannotRead) {
  const fs::path dir = fs::temp_directory_path() / ("orvek-read-file-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "good.txt", std::ios::binary) << std::string("東京\0x", 8);
  std::ofstream(dir / "bad.txt", std::ios::binary) << "ok \xC0\xAF";

  auto good = orvek::read_text_file(dir / "good.txt");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, std::string("東京\0x", 8));
  EXPECT_EQ(orvek::read_text_file(dir / "bad.txt").error(), "UTF-8 のテキストではありません");
  EXPECT_EQ(orvek::read_text_file(dir / "none.txt").error(), "読み込めません: No such file or directory");
  EXPECT_EQ(orvek::read_text_file(dir).error(), "読み込めません: Is a directory");
  fs::remove_all(dir);
}

// Neither a file above the limit nor a FIFO is read: the first would cost its size in memory, the second blocks
// (no writer) or never ends (a writer that keeps writing).
TEST(ReadTextFile, RefusesOversizedFilesAndFifosUnread) {
  const fs::path dir = fs::temp_directory_path() / ("orvek-read-refuse-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path big = dir / "big.json";
  std::ofstream(big, std::ios::binary).close();
  fs::resize_file(big, std::uintmax_t{2} << 30);
  auto r = orvek::read_text_file(big);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(big.string()), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("16 MiB"), std::string::npos) << r.error();

  // At the limit exactly it is read; one byte more is refused.
  const fs::path edge = dir / "edge.txt";
  std::ofstream(edge, std::ios::binary).close();
  fs::resize_file(edge, orvek::kWholeFileLimit);
  auto at_limit = orvek::read_file_bytes(edge);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), orvek::kWholeFileLimit);
  fs::resize_file(edge, orvek::kWholeFileLimit + 1);
  auto over = orvek::read_file_bytes(edge);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, 0);
  EXPECT_FALSE(over.error().refusal.empty());

  const fs::path fifo = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = orvek::read_text_file(fifo);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), fifo.string() + " は通常のファイルではないので読み込みません");
  std::string kept = "kept";
  EXPECT_FALSE(orvek::append_file_bytes(fifo, kept));
  EXPECT_EQ(kept, "kept");
  fs::remove_all(dir);
}

}  // namespace
