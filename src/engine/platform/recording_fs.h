#pragma once
// The file system an IQ recording goes through, as a seam: the system's files in the program, a wrapper that
// fails chosen calls in tests. Shared by a session's threads, so every call is safe from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orvek::engine {

// A failed call: the system's error number (0 for a write the system accepted with zero bytes), or, for a whole
// file replaced, the replacement's own text.
struct RecordingFsError {
  int os_error = 0;
  std::string text;  // filled where the error number alone does not tell it

  bool already_exists() const;
  // The text a writer error shows: "File exists (os error 17)", "failed to write whole buffer", or `text`.
  std::string message() const;
};

template <class T = void>
using RecordingFsResult = std::expected<T, RecordingFsError>;

// A recording file opened as new; closed when dropped.
class RecordingFile {
 public:
  virtual ~RecordingFile() = default;
  // All of `bytes`, or the error of the call that failed.
  virtual RecordingFsResult<> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Nothing is held in user space below this handle, so flushing has no effect on the system's files.
  virtual RecordingFsResult<> flush() = 0;
  // The file's length on disk now.
  virtual RecordingFsResult<std::uint64_t> length() = 0;
};

class RecordingFs {
 public:
  virtual ~RecordingFs() = default;
  // The folder and its missing parents; an existing folder is no error.
  virtual RecordingFsResult<> create_dir_all(const std::filesystem::path& dir) = 0;
  // A file that must not exist yet (0644); an existing one fails with already_exists(). Other processes may read,
  // write and delete it while it is open.
  virtual RecordingFsResult<std::unique_ptr<RecordingFile>> create_new_file(const std::filesystem::path& path) = 0;
  // Replaces the file at `path` whole with `bytes`; readers see the old file or the new one, never a part.
  virtual RecordingFsResult<> write_whole_file(const std::filesystem::path& path, std::string_view bytes) = 0;
};

// The system's files; one instance serves the process.
std::shared_ptr<RecordingFs> system_recording_fs();

}  // namespace orvek::engine
