#pragma once
// The few POSIX file steps the engine's recording files share: folders made on demand and files opened
// through a signal. Errors are errno values; each caller wraps them in its own result type.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

namespace orvek::engine::posix {

std::expected<void, int> create_dir_all(const std::filesystem::path& dir);
// ::open retried on EINTR; mode 0644 for a created file.
std::expected<int, int> open_file(const std::filesystem::path& path, int flags);
// One ::write, or one ::pwrite at `offset`: the bytes the system took, or its error number (EINTR included).
std::expected<std::size_t, int> write_some(int fd, const void* data, std::size_t size);
std::expected<std::size_t, int> write_some_at(int fd, const void* data, std::size_t size, std::uint64_t offset);

}  // namespace orvek::engine::posix
