#pragma once
// Reading a whole settings, preset, table or side file, with the reason as text when it cannot be read. Every
// file the program takes in whole comes through here, so that none of any size or kind is ever taken in: a
// device, a FIFO or a file above the limit is refused before a byte is read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace orvek {

// The most a file read whole may hold: far above any real settings, preset or table file.
inline constexpr std::uint64_t kWholeFileLimit = 16 * 1024 * 1024;

struct FileReadError {
  int code = 0;          // errno of the failed open or read; 0 when the file was refused unread
  std::string refusal;   // why it was refused unread (names the file and the limit); empty for a system error
};

// The refusal, or "読み込めません: {system reason}".
std::string read_error_text(const FileReadError& error);
// The refusal, or the program's text for the errno ("No such file or directory (os error 2)").
std::string read_error_os_text(const FileReadError& error);

// The file's bytes, when it is a regular file of at most `kWholeFileLimit` bytes.
std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path);
// The same, appended to `out` (left as it was on failure), so that large files are joined without a copy.
std::expected<void, FileReadError> append_file_bytes(const std::filesystem::path& path, std::string& out);

// The file's bytes when it can be read and is well-formed UTF-8; otherwise the refusal, "読み込めません: {system
// reason}" or "UTF-8 のテキストではありません".
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace orvek
