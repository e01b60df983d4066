#pragma once
// The few POSIX file steps the engine's recording files share: folders made on demand and files opened
// through a signal. Errors are errno values; each caller wraps them in its own result type.

#include <expected>
#include <filesystem>

namespace orvek::engine::posix {

std::expected<void, int> create_dir_all(const std::filesystem::path& dir);
// ::open retried on EINTR; mode 0644 for a created file.
std::expected<int, int> open_file(const std::filesystem::path& path, int flags);

}  // namespace orvek::engine::posix
