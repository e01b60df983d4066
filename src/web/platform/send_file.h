#pragma once
// Sending a file's bytes to a socket straight from the page cache (sendfile), without their passing through the
// program's memory, and without the SIGPIPE such a send raises when the peer is gone.

#include <cstdint>
#include <expected>

namespace orvek::web {

// Sends the bytes of `file` from `offset` up to `end` to the non-blocking `socket`, as far as it takes them now.
// The offset reached (short of `end` when the socket is full), or the errno of the failure (0: the file ended
// before `end`). A peer gone is EPIPE or ECONNRESET: the calling thread's signal mask and pending signals are as
// they were before. The first call gives SIGPIPE a handler that does nothing where it had its default (the
// process's disposition; programs started later get the default again).
std::expected<std::uint64_t, int> send_from_file(int socket, int file, std::uint64_t offset, std::uint64_t end);

}  // namespace orvek::web
