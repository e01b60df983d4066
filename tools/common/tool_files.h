#pragma once
// Inputs read in bounded blocks and outputs that appear whole or not at all.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::tools {

// A regular file (or standard input for "-") read block by block.
class InputFile {
 public:
  static std::expected<InputFile, std::string> open(const std::string& path);
  InputFile(InputFile&& o) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();

  // Fills `buf` as far as the input goes; returns the bytes read (fewer only at the end).
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf);
  // Size in bytes when the input is a regular file.
  std::optional<std::uint64_t> size() const { return size_; }
  const std::string& name() const { return name_; }

 private:
  InputFile(int fd, std::string name, std::optional<std::uint64_t> size) : fd_(fd), name_(std::move(name)), size_(size) {}
  int fd_ = -1;
  std::string name_;
  std::optional<std::uint64_t> size_;
};

// Outputs written to temporary files beside their targets and renamed into place together by commit(), so that a
// failure part-way (a full disk, a file-size limit) leaves every target as it was. Uncommitted temporaries are
// removed when the set is destroyed. A target that is an existing device or FIFO is written in place instead
// (base's output_mode decides), and stays what it is.
class OutputSet {
 public:
  OutputSet();
  ~OutputSet();
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;

  // Opens a temporary file for `target` (or the device or FIFO itself); the index names it in write() and
  // seek_write(). With `needs_seek`, an in-place target that cannot be rewound is refused here, before any byte.
  std::expected<std::size_t, std::string> add(const std::filesystem::path& target, bool needs_seek = false);
  std::expected<void, std::string> write(std::size_t index, std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> write(std::size_t index, std::string_view text) {
    return write(index, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Overwrites bytes already written (e.g. a header whose sizes are known only at the end).
  std::expected<void, std::string> seek_write(std::size_t index, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Flushes every file to disk and renames each over its target.
  std::expected<void, std::string> commit();

 private:
  struct Entry {
    std::filesystem::path target, temp;  // no temp: written in place
    int fd = -1;
  };
  std::vector<Entry> entries_;
};

// The same file, by its location on disk (both must exist) or by its spelling after normalisation.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orvek::tools
