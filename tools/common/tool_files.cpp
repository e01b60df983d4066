/*
 * Reads inputs through plain descriptors and stages outputs so that targets are replaced only at
 * the end. For an ordinary target, add() creates a hidden temporary beside it, write() and
 * seek_write() fill it, and commit() flushes and closes every entry before the first rename. An
 * entry with an empty temp is written directly and takes no part in the renaming. The destructor
 * closes and unlinks what is still recorded in the entries, so each finished step clears its
 * field.
 */
#include "tool_files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/atomic_file.h"

namespace orvek::tools {
namespace {

std::string reason(int err) { return std::strerror(err); }

// Loops because write may take only part of the bytes; a signal's interruption is retried, not
// reported.
std::expected<void, std::string> write_all(int fd, const std::uint8_t* p, std::size_t n, const std::string& name) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("cannot write {}: {}", name, reason(errno)));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

std::expected<InputFile, std::string> InputFile::open(const std::string& path) {
  // Descriptor -1 marks standard input, which read() maps to the real one and the destructor
  // leaves open.
  if (path == "-") return InputFile(-1, "standard input", std::nullopt);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path, reason(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot open {}: {}", path, reason(err)));
  }
  // Opening a folder for reading succeeds on POSIX, so it is refused here instead of at the first
  // read.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("cannot read {}: {}", path, reason(EISDIR)));
  }
  std::optional<std::uint64_t> size;
  // Pipes and devices keep no size, as st_size tells nothing about how much they will deliver.
  if (S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  return InputFile(fd, path, size);
}

// The source gets -2, not -1: its destructor then closes nothing, and it is not mistaken for
// standard input.
InputFile::InputFile(InputFile&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)), size_(o.size_) { o.fd_ = -2; }

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> InputFile::read(std::span<std::uint8_t> buf) {
  const int fd = fd_ == -1 ? STDIN_FILENO : fd_;
  std::size_t got = 0;
  // A pipe may return less than asked for, so reading goes on until the buffer is full or read
  // gives 0; a short count therefore means the end.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("cannot read {}: {}", name_, reason(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

OutputSet::OutputSet() {
  // Past a file-size limit a write must fail with EFBIG, so that the temporaries are cleaned up, rather than the
  // signal ending the program with them left behind.
  ::signal(SIGXFSZ, SIG_IGN);
}

OutputSet::~OutputSet() {
  for (Entry& e : entries_) {
    if (e.fd >= 0) ::close(e.fd);
    if (!e.temp.empty()) ::unlink(e.temp.c_str());
  }
}

std::expected<std::size_t, std::string> OutputSet::add(const std::filesystem::path& target, bool needs_seek) {
  // Two entries for one file would overwrite each other at commit.
  for (const Entry& e : entries_)
    if (same_file(e.target, target))
      return std::unexpected(fmt::format("{} is named for two outputs", target.string()));
  if (output_mode(target) == OutputMode::in_place) {
    auto fd = open_in_place(target, needs_seek);
    if (!fd) return std::unexpected(fd.error());  // names the target already
    entries_.push_back({target, {}, *fd});
    return entries_.size() - 1;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) return std::unexpected(fmt::format("{} is a folder", target.string()));
  // The temporary shares the target's folder because rename cannot cross file systems; a bare
  // "out.raw" gives "./.out.raw.XXXXXX".
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string name(".");
  name.append(target.filename().string()).append(".XXXXXX");
  std::string pattern = (dir / name).string();
  // mkostemp replaces the X's inside pattern, so from here on it holds the real name to rename or
  // unlink.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", target.string(), reason(errno)));
  // A new file gets the usual permissions rather than mkstemp's owner-only ones.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  entries_.push_back({target, pattern, fd});
  return entries_.size() - 1;
}

std::expected<void, std::string> OutputSet::write(std::size_t index, std::span<const std::uint8_t> bytes) {
  Entry& e = entries_.at(index);
  return write_all(e.fd, bytes.data(), bytes.size(), e.target.string());
}

std::expected<void, std::string> OutputSet::seek_write(std::size_t index, std::uint64_t offset,
                                                       std::span<const std::uint8_t> bytes) {
  Entry& e = entries_.at(index);
  // The position is remembered and restored so that later writes go on appending: after 1000
  // bytes, a patch at offset 4 ends with the position back at 1000.
  const off_t end = ::lseek(e.fd, 0, SEEK_CUR);
  if (end < 0 || ::lseek(e.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(fmt::format("cannot write {}: {}", e.target.string(), reason(errno)));
  auto r = write_all(e.fd, bytes.data(), bytes.size(), e.target.string());
  // An error from the write itself is kept in preference to one from seeking back.
  if (::lseek(e.fd, end, SEEK_SET) < 0 && r)
    return std::unexpected(fmt::format("cannot write {}: {}", e.target.string(), reason(errno)));
  return r;
}

std::expected<void, std::string> OutputSet::commit() {
  for (Entry& e : entries_) {
    // A device or FIFO has nothing to flush to disk (and refuses fsync).
    if ((!e.temp.empty() && ::fsync(e.fd) != 0) || ::close(e.fd) != 0) {
      e.fd = -1;
      return std::unexpected(fmt::format("cannot write {}: {}", e.target.string(), reason(errno)));
    }
    // Keeps the destructor from closing the number again, when it might already belong to another
    // file.
    e.fd = -1;
  }
  // Starts only after every file is flushed and closed, so a full disk shows up before any target
  // is replaced.
  for (Entry& e : entries_) {
    if (e.temp.empty()) continue;
    if (::rename(e.temp.c_str(), e.target.c_str()) != 0)
      return std::unexpected(fmt::format("cannot write {}: {}", e.target.string(), reason(errno)));
    // The temporary's name is gone after the rename; clearing it leaves the destructor nothing to
    // unlink.
    e.temp.clear();
  }
  return {};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec1, ec2;
  if (std::filesystem::exists(a, ec1) && std::filesystem::exists(b, ec2)) {
    std::error_code ec;
    // Compares the files themselves, so a hard link or symbolic link to the same file counts as
    // equal.
    return std::filesystem::equivalent(a, b, ec);
  }
  return std::filesystem::weakly_canonical(a, ec1) == std::filesystem::weakly_canonical(b, ec2);
}

}  // namespace orvek::tools
