/*
 * Runs a caller's function on a new pthread by way of a heap-allocated Start, which start_thread
 * fills and the trampoline copies, frees and calls on the new thread. A started thread needs one
 * later join_thread or detach_thread, or its resources stay held. Naming acts on the calling
 * thread alone.
 */
#include "base/platform/thread.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace orvek::platform {

static_assert(sizeof(pthread_t) == sizeof(unsigned long));

namespace {

struct Start {
  void (*entry)(void*);
  void* arg;
};

void* trampoline(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  start.entry(start.arg);
  return nullptr;
}

std::string error_text(int e) {
  char buf[256];
  return std::string(::strerror_r(e, buf, sizeof buf));
}

}  // namespace

std::expected<NativeThread, std::string> start_thread(void (*entry)(void*), void* arg, std::size_t stack_size) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return std::unexpected(error_text(e));
  int e = stack_size != 0 ? ::pthread_attr_setstacksize(&attr, stack_size) : 0;
  pthread_t t{};
  auto* start = new Start{entry, arg};
  if (e == 0) e = ::pthread_create(&t, &attr, trampoline, start);
  ::pthread_attr_destroy(&attr);
  // After a failure no trampoline runs to free start; after success it belongs to the new thread
  // and must not be touched here.
  if (e != 0) {
    delete start;
    return std::unexpected(error_text(e));
  }
  return NativeThread{static_cast<unsigned long>(t)};
}

void join_thread(NativeThread t) { ::pthread_join(static_cast<pthread_t>(t.handle), nullptr); }
void detach_thread(NativeThread t) { ::pthread_detach(static_cast<pthread_t>(t.handle)); }

void set_current_thread_name(std::string_view name) {
  // Fourteen ASCII letters and a two-byte character make 16 bytes: n starts at 15, on the second
  // byte, and backs up to 14.
  std::size_t n = std::min(name.size(), kThreadNameBytes);
  // Back up over continuation bytes (10xxxxxx) so the cut falls before a character, not inside it.
  if (n < name.size())
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  const std::string cut(name.substr(0, n));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[64] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace orvek::platform
