#include "base/semaphore.h"

#include <vector>

namespace orvek {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Permit::release() {
  if (auto state = std::move(state_)) state->give_back();
}

namespace detail {

void SemaphoreState::give_back() {
  std::unique_lock lock(mutex);
  if (!closed && (!ahead.empty() || !waiters.empty())) {
    // Straight to the next waiter: a newcomer cannot overtake it.
    auto& queue = ahead.empty() ? waiters : ahead;
    auto next = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    next(std::optional<Permit>(make_permit()));
    return;
  }
  ++available;
}

}  // namespace detail

std::optional<Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->available == 0 || !state_->ahead.empty() || !state_->waiters.empty())
    return std::nullopt;
  --state_->available;
  return state_->make_permit();
}

void AsyncSemaphore::close() {
  std::deque<detail::Resume<std::optional<Permit>>> refused;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    refused.swap(state_->ahead);
    for (auto& w : state_->waiters) refused.push_back(std::move(w));
    state_->waiters.clear();
  }
  for (auto& w : refused) w(std::nullopt);
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->ahead.size() + state_->waiters.size();
}

}  // namespace orvek
