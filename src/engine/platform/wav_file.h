#pragma once
// The files voice calls are recorded into, as a seam: the system's files in the program, a wrapper that fails
// chosen calls in tests. A file is created new (an existing name is an error, so two calls never share a file),
// samples go to its end and the header is rewritten in place; nothing is buffered in user space.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

namespace orvek::engine {

class WavFile {
 public:
  virtual ~WavFile() = default;  // closes the file
  // One write at the end of the file: the bytes the system took (possibly fewer, possibly 0) or its error number.
  virtual std::expected<std::size_t, int> write_some(std::span<const std::uint8_t> bytes) = 0;
  // One write at `offset`, leaving the end where it is.
  virtual std::expected<std::size_t, int> write_some_at(std::span<const std::uint8_t> bytes,
                                                        std::uint64_t offset) = 0;
};

class WavFs {
 public:
  virtual ~WavFs() = default;
  // The folder and its missing parents; an existing folder is no error.
  virtual std::expected<void, int> create_dir_all(const std::filesystem::path& dir) = 0;
  // A file that must not exist yet (0644); EEXIST when it does. Other processes may read, write and delete it
  // while it is open.
  virtual std::expected<std::unique_ptr<WavFile>, int> create_new(const std::filesystem::path& path) = 0;
};

// The system's files; one instance serves the process.
std::shared_ptr<WavFs> system_wav_fs();

}  // namespace orvek::engine
