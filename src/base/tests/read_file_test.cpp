#include "base/read_file.h"

#include <gtest/gtest.h>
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

}  // namespace
