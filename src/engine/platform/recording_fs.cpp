/*
 * Implements the recording file system on POSIX calls and turns each failure into a
 * `RecordingFsError`. New recordings are written piece by piece through a `PosixRecordingFile`
 * that owns its descriptor, while whole files are replaced through `write_file_atomic`. The file
 * system object holds no data of its own, so one instance can serve several threads.
 */
#include "engine/platform/recording_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "engine/platform/posix_files.h"

namespace orvek::engine {

bool RecordingFsError::already_exists() const { return os_error == EEXIST; }

// `text` is looked at first because a failed replacement carries error number 0, which would
// otherwise read as a write that took nothing.
std::string RecordingFsError::message() const {
  if (!text.empty()) return text;
  if (os_error == 0) return "failed to write whole buffer";
  return os_error_text(os_error);
}

namespace {

std::unexpected<RecordingFsError> os_failure(int err) { return std::unexpected(RecordingFsError{err, {}}); }

class PosixRecordingFile final : public RecordingFile {
 public:
  explicit PosixRecordingFile(int fd) : fd_(fd) {}
  ~PosixRecordingFile() override { ::close(fd_); }
  PosixRecordingFile(const PosixRecordingFile&) = delete;
  PosixRecordingFile& operator=(const PosixRecordingFile&) = delete;

  // Goes on after a short write with what is left: if the system takes 1000 of 4096 bytes, the
  // next call offers the remaining 3096. On an error the bytes already taken stay in the file.
  RecordingFsResult<> write_all(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure(errno);
      }
      // Without this, a system that keeps taking nothing would hold the loop forever.
      if (n == 0) return os_failure(0);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  RecordingFsResult<> flush() override { return {}; }

  RecordingFsResult<std::uint64_t> length() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return os_failure(errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int fd_;
};

class PosixRecordingFs final : public RecordingFs {
 public:
  RecordingFsResult<> create_dir_all(const std::filesystem::path& dir) override {
    auto r = posix::create_dir_all(dir);
    if (!r) return os_failure(r.error());
    return {};
  }

  RecordingFsResult<std::unique_ptr<RecordingFile>> create_new_file(const std::filesystem::path& path) override {
    // `O_EXCL` makes the check for an existing file and its creation one step, so of two callers
    // with the same path only one succeeds; the other gets `EEXIST`.
    auto fd = posix::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
    if (!fd) return os_failure(fd.error());
    return std::make_unique<PosixRecordingFile>(*fd);
  }

  RecordingFsResult<> write_whole_file(const std::filesystem::path& path, std::string_view bytes) override {
    auto r = write_file_atomic(path, bytes);
    if (!r) return std::unexpected(RecordingFsError{0, std::move(r.error())});
    return {};
  }
};

}  // namespace

std::shared_ptr<RecordingFs> system_recording_fs() {
  // Built on the first call and shared from then on; the language makes this initialisation happen
  // once even when threads race.
  static const auto fs = std::make_shared<PosixRecordingFs>();
  return fs;
}

}  // namespace orvek::engine
