#include "engine/platform/wav_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "engine/platform/posix_files.h"

namespace orvek::engine {
namespace {

class PosixWavFile final : public WavFile {
 public:
  explicit PosixWavFile(int fd) : fd_(fd) {}
  ~PosixWavFile() override { ::close(fd_); }
  PosixWavFile(const PosixWavFile&) = delete;
  PosixWavFile& operator=(const PosixWavFile&) = delete;

  std::expected<std::size_t, int> write_some(std::span<const std::uint8_t> bytes) override {
    return posix::write_some(fd_, bytes.data(), bytes.size());
  }

  // The file is not opened with O_APPEND: on Linux pwrite on such a file ignores the offset and appends.
  std::expected<std::size_t, int> write_some_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
    return posix::write_some_at(fd_, bytes.data(), bytes.size(), offset);
  }

 private:
  int fd_;
};

class PosixWavFs final : public WavFs {
 public:
  std::expected<void, int> create_dir_all(const std::filesystem::path& dir) override {
    return posix::create_dir_all(dir);
  }

  std::expected<std::unique_ptr<WavFile>, int> create_new(const std::filesystem::path& path) override {
    auto fd = posix::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<PosixWavFile>(*fd);
  }
};

}  // namespace

std::shared_ptr<WavFs> system_wav_fs() {
  static const auto fs = std::make_shared<PosixWavFs>();
  return fs;
}

}  // namespace orvek::engine
