#pragma once
// For tests: the system's append files with chosen calls failing. Calls are counted over all files from 0, so a
// test can fail the Nth open or write, make a write take half and the next one fail, or take nothing.

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/platform/append_file.h"

namespace orvek::engine::testing {

class FaultFs final : public AppendFs {
 public:
  enum class Fault {
    Error,      // the call fails with `error`
    Half,       // half of the bytes go to the file, then the next write call fails with `error`
    Zero,       // the system takes no byte
    Interrupt,  // EINTR, nothing written
    One,        // only the first byte is taken
  };

  std::set<int> failing_opens;        // by number of the open call
  std::set<int> failing_dirs;         // by number of the folder call
  std::map<int, Fault> write_faults;  // by number of the write call
  int error = ENOSPC;

  int dirs = 0, opens = 0, writes = 0;
  int open_now = 0;                       // files currently open through this seam
  std::vector<std::string> write_calls;   // the bytes offered to every write call

  std::expected<void, int> create_dir_all(const std::filesystem::path& dir) override {
    if (failing_dirs.contains(dirs++)) return std::unexpected(error);
    return real_->create_dir_all(dir);
  }

  std::expected<std::unique_ptr<AppendFile>, int> open_append(const std::filesystem::path& path) override {
    if (failing_opens.contains(opens++)) return std::unexpected(error);
    auto f = real_->open_append(path);
    if (!f) return std::unexpected(f.error());
    return std::make_unique<File>(*this, std::move(*f));
  }

 private:
  class File final : public AppendFile {
   public:
    File(FaultFs& fs, std::unique_ptr<AppendFile> real) : fs_(fs), real_(std::move(real)) { ++fs_.open_now; }
    ~File() override { --fs_.open_now; }

    std::expected<std::size_t, int> write_some(std::string_view bytes) override {
      const int n = fs_.writes++;
      fs_.write_calls.emplace_back(bytes);
      if (fs_.fail_next_) {
        fs_.fail_next_ = false;
        return std::unexpected(fs_.error);
      }
      const auto f = fs_.write_faults.find(n);
      if (f == fs_.write_faults.end()) return real_->write_some(bytes);
      switch (f->second) {
        case Fault::Error: return std::unexpected(fs_.error);
        case Fault::Half:
          fs_.fail_next_ = true;
          return real_->write_some(bytes.substr(0, bytes.size() / 2));
        case Fault::Zero: return 0;
        case Fault::Interrupt: return std::unexpected(EINTR);
        case Fault::One: return real_->write_some(bytes.substr(0, 1));
      }
      return std::unexpected(fs_.error);
    }
    std::optional<char> last_byte() override { return real_->last_byte(); }

   private:
    FaultFs& fs_;
    std::unique_ptr<AppendFile> real_;
  };

  std::shared_ptr<AppendFs> real_ = system_append_fs();
  bool fail_next_ = false;
};

}  // namespace orvek::engine::testing
