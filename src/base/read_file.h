#pragma once
// Reading a whole settings or preset file as UTF-8 text, with the reason as text when it cannot be read.

#include <expected>
#include <filesystem>
#include <string>

namespace orvek {

// The file's bytes, or the errno of the failed open or read.
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path);
// The same, appended to `out` (left as it was on failure), so that large files are joined without a copy.
std::expected<void, int> append_file_bytes(const std::filesystem::path& path, std::string& out);

// The file's bytes when it can be read and is well-formed UTF-8; otherwise "読み込めません: {system reason}" or
// "UTF-8 のテキストではありません".
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace orvek
