#pragma once
// Opening a path from the kernel's lookup caches alone, for threads that must never wait on a disk: where the
// lookup would need I/O or revalidation the open fails at once with EAGAIN instead of waiting.

namespace orvek::platform {

// openat(dirfd, path, flags) resolved from the caches only; -1 with errno set otherwise (EAGAIN: not cached,
// ENOSYS: a kernel without the facility). No O_CREAT or O_TRUNC: those may write.
int open_cached(int dirfd, const char* path, int flags);

}  // namespace orvek::platform
