#include "desktop/shell/main_queue.h"

#include <glib.h>

#include <utility>

namespace orvek::desktop::shell {

struct MainQueue::State {
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> work;
  unsigned wake = 0;  // the pending wake-up's source, 0 when none
  bool closed = false;
  std::uint64_t posts = 0;
};

MainQueue::MainQueue() : main_(std::this_thread::get_id()), state_(new State) {}

MainQueue::~MainQueue() {
  close();
  // Runs on the main thread, so the wake-up cannot be draining now.
  unsigned wake = 0;
  {
    std::lock_guard lock(state_->mutex);
    wake = std::exchange(state_->wake, 0u);
  }
  if (wake) g_source_remove(wake);
  delete state_;
}

std::uint64_t MainQueue::post(std::move_only_function<void()> work) {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t n = ++state_->posts;
  if (state_->closed) return n;
  state_->work.push_back(std::move(work));
  if (state_->wake) return n;
  // The default context is GTK's; an idle source added from another thread wakes its loop.
  state_->wake = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, state_, nullptr);
  return n;
}

std::uint64_t MainQueue::posts() const {
  std::lock_guard lock(state_->mutex);
  return state_->posts;
}

int MainQueue::drain(void* p) {
  auto* s = static_cast<State*>(p);
  // Only what was queued when this wake-up began: work posted meanwhile waits for the next one, so a steady
  // stream of posts from other threads never keeps the loop from its other sources (input, timers, redraws).
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(s->mutex);
    batch.swap(s->work);
  }
  for (auto& job : batch) job();
  std::lock_guard lock(s->mutex);
  if (!s->work.empty()) return G_SOURCE_CONTINUE;
  s->wake = 0;
  return G_SOURCE_REMOVE;
}

void MainQueue::close() {
  std::deque<std::move_only_function<void()>> dropped;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  dropped.swap(state_->work);
}

}  // namespace orvek::desktop::shell
