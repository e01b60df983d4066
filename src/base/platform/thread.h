#pragma once
// Operating-system threads: start with an optional stack size, join, detach, and the thread's name.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace orvek::platform {

struct NativeThread {
  unsigned long handle = 0;  // pthread_t
};

// Starts `entry(arg)` on a new thread; `stack_size` 0 takes the platform's default. On failure the system's text
// for the error.
std::expected<NativeThread, std::string> start_thread(void (*entry)(void*), void* arg, std::size_t stack_size);
void join_thread(NativeThread t);
void detach_thread(NativeThread t);

// The longest name the system keeps for a thread, in bytes.
inline constexpr std::size_t kThreadNameBytes = 15;
// Names the calling thread, cut to kThreadNameBytes without splitting a UTF-8 character.
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

}  // namespace orvek::platform
