#pragma once
// Replacing a settings file without ever leaving a half-written one: the contents go to a uniquely named
// temporary file in the same folder, are flushed to disk, and the temporary file is renamed over the target.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvek {

// Writes `contents` to `target` atomically. Concurrent calls, from this process or another, never share a
// temporary file. On failure the target is unchanged, no temporary file is left behind, and the error is the
// system's reason as text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view contents);

}  // namespace orvek
