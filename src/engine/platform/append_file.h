#pragma once
// Files the recorders append text lines to, as a seam: the system's files in the program, a wrapper that fails
// chosen calls in tests. Every call is one system call, so a caller decides about partial writes and retries.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace orvek::engine {

// A file opened for appending; closed when dropped.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // One write: the bytes the system took (possibly fewer than given, possibly 0), or its error number (EINTR
  // included).
  virtual std::expected<std::size_t, int> write_some(std::string_view bytes) = 0;
  // The file's last byte now; nothing when the file is empty or cannot be read.
  virtual std::optional<char> last_byte() = 0;
  // Holds the file, until it is closed, against other writers that ask the same (waiting for them to let go): a
  // writer that looks at the end before appending then never sees another's line half-written. Writers that do
  // not ask are not held up.
  virtual void lock_exclusive() {}
};

class AppendFs {
 public:
  virtual ~AppendFs() = default;
  // The folder and its missing parents; an existing folder is no error.
  virtual std::expected<void, int> create_dir_all(const std::filesystem::path& dir) = 0;
  // Opens for appending, creating the file (0644) when missing. Other processes may read, write, rename and
  // delete it meanwhile.
  virtual std::expected<std::unique_ptr<AppendFile>, int> open_append(const std::filesystem::path& path) = 0;
};

// The system's files; one instance serves the process.
std::shared_ptr<AppendFs> system_append_fs();

}  // namespace orvek::engine
