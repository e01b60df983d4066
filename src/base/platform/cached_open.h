#pragma once
// Opening a path from the kernel's lookup caches alone, for threads that must never wait on a disk: where the
// lookup would need I/O or revalidation the open fails at once with EAGAIN instead of waiting; and telling whether
// a file's bytes are all in memory.

namespace orvek::platform {

// openat(dirfd, path, flags) resolved from the caches only; -1 with errno set otherwise (EAGAIN: not cached,
// ENOSYS: a kernel without the facility). No O_CREAT or O_TRUNC: those may write.
int open_cached(int dirfd, const char* path, int flags);

// Whether the page cache holds every page of the file's first `length` bytes now, so that sending them from the
// file (sendfile) reads no disk. False when any is missing, on an error, and on a kernel without the facility.
// A page evicted between this answer and the send is read then: a rare wait, not a wrong byte.
bool in_page_cache(int fd, unsigned long long length);

}  // namespace orvek::platform
