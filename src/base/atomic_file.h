#pragma once
// Replacing a settings file without ever leaving a half-written one: the contents go to a uniquely named
// temporary file in the same folder, are flushed to disk, and the temporary file is renamed over the target.
// That is for regular files and new paths only: an existing device or FIFO (/dev/null, a pipe to another
// program) is written in place and never renamed over, which would put a regular file where the device was.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvek {

enum class OutputMode : std::uint8_t {
  replace,   // a regular file or nothing yet (or anything the rename will refuse with its own reason)
  in_place,  // an existing character or block device or FIFO
};

// How an output at `target` is written; a link is followed to what it names.
OutputMode output_mode(const std::filesystem::path& target);

// Opens an existing device or FIFO for writing in place (blocking writes). A FIFO that no one reads is refused
// at once rather than waited for; with `needs_seek`, so is a target that cannot be rewound (a FIFO, a terminal).
std::expected<int, std::string> open_in_place(const std::filesystem::path& target, bool needs_seek = false);

// Writes `contents` to `target` atomically. Concurrent calls, from this process or another, never share a
// temporary file. On failure the target is unchanged, no temporary file is left behind, and the error is the
// system's reason as text. A device or FIFO target is written in place (see above).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view contents);

// Removes from `dir` (not its sub-folders) the temporary files write_file_atomic left when its process was killed
// mid-write: names of its own pattern whose process is gone. Any other file stays, and so do the temporaries of
// running processes. Returns how many it removed; a folder that cannot be read removes nothing.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

}  // namespace orvek
