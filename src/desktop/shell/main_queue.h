#pragma once
// The one FIFO through which every thread hands work to the main thread (the owner of the GLib main context
// that GTK runs on). Work runs in the order it was posted, whichever threads posted it; one wake-up of the main
// loop drains everything queued by then.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvek::desktop::shell {

class MainQueue {
 public:
  // The calling thread becomes the main thread.
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Queues the work for the main thread (also when called on it, behind what is queued already). Work posted
  // after close() is dropped. Returns the number of posts so far, this one included: a caller that sees the
  // count unchanged later knows nothing was queued behind its work meanwhile.
  std::uint64_t post(std::move_only_function<void()> work);
  std::uint64_t posts() const;
  bool on_main_thread() const { return std::this_thread::get_id() == main_; }
  // Drops what is queued and refuses later work; call on the main thread.
  void close();

 private:
  struct State;
  static int drain(void* state);
  std::thread::id main_;
  State* state_;
};

}  // namespace orvek::desktop::shell
