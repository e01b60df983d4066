#pragma once
// For tests: the system's recording files with chosen calls failing. Calls of each kind are counted over all files
// from 0, so a test fails the Nth create, write or flush (or folder, or whole-file write) with `error`.

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/platform/recording_fs.h"

namespace orvek::engine::testing {

class FailingRecordingFs final : public RecordingFs {
 public:
  std::set<int> failing_dirs, failing_creates, failing_writes, failing_flushes, failing_whole;
  int error = ENOSPC;
  // Failing writes take this many bytes first (the file keeps them), as a disk that fills up mid-write does.
  std::size_t partial = 0;

  int dirs = 0, creates = 0, writes = 0, flushes = 0, wholes = 0;
  int open_now = 0;
  std::vector<std::size_t> write_sizes;  // bytes offered to every write call

  RecordingFsResult<> create_dir_all(const std::filesystem::path& dir) override {
    if (failing_dirs.contains(dirs++)) return fail();
    return real_->create_dir_all(dir);
  }
  RecordingFsResult<std::unique_ptr<RecordingFile>> create_new_file(const std::filesystem::path& path) override {
    if (failing_creates.contains(creates++)) return fail();
    auto f = real_->create_new_file(path);
    if (!f) return std::unexpected(f.error());
    return std::make_unique<File>(*this, std::move(*f));
  }
  RecordingFsResult<> write_whole_file(const std::filesystem::path& path, std::string_view bytes) override {
    if (failing_whole.contains(wholes++)) return fail();
    return real_->write_whole_file(path, bytes);
  }

 private:
  std::unexpected<RecordingFsError> fail() const { return std::unexpected(RecordingFsError{error, {}}); }

  class File final : public RecordingFile {
   public:
    File(FailingRecordingFs& fs, std::unique_ptr<RecordingFile> real) : fs_(fs), real_(std::move(real)) {
      ++fs_.open_now;
    }
    ~File() override { --fs_.open_now; }
    RecordingFsResult<> write_all(std::span<const std::uint8_t> bytes) override {
      fs_.write_sizes.push_back(bytes.size());
      if (fs_.failing_writes.contains(fs_.writes++)) {
        (void)real_->write_all(bytes.first(std::min(fs_.partial, bytes.size())));
        return fs_.fail();
      }
      return real_->write_all(bytes);
    }
    RecordingFsResult<> flush() override {
      if (fs_.failing_flushes.contains(fs_.flushes++)) return fs_.fail();
      return real_->flush();
    }
    RecordingFsResult<std::uint64_t> length() override { return real_->length(); }

   private:
    FailingRecordingFs& fs_;
    std::unique_ptr<RecordingFile> real_;
  };

  std::shared_ptr<RecordingFs> real_ = system_recording_fs();
};

}  // namespace orvek::engine::testing
