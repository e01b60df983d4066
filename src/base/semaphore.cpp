/*
 * Hands a returned permit directly to a waiter, or counts it free when nobody waits. Dropping or
 * overwriting a Permit leads through release() to give_back(), which first turns away waiters past
 * their deadline and then picks one from the lowest non-empty rank. The semaphore and its permits
 * share one state, guarded by its mutex; waiters are taken out under the lock and resumed after it
 * is released.
 */
#include "base/semaphore.h"

#include <algorithm>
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
  // Moving the pointer out makes a second release a no-op, and the local keeps the state alive
  // through give_back().
  if (auto state = std::move(state_)) state->give_back();
}

namespace detail {

bool SemaphoreState::free_for(std::size_t rank) const {
  // The caller's own rank counts too: a lone waiter in rank 2 holds back rank 2 but not rank 1.
  for (std::size_t r = 0; r <= rank && r < ranks.size(); ++r)
    if (!ranks[r].empty()) return false;
  return true;
}

void SemaphoreState::enqueue(std::size_t rank, Waiter w) {
  if (w.deadline) ++timed;
  ++waiting;
  // A rank past the end joins the last one: 7 lands in 3.
  ranks[std::min(rank, ranks.size() - 1)].push_back(std::move(w));
}

void SemaphoreState::give_back() {
  std::vector<Resume<Got>> too_late;
  std::optional<Resume<Got>> next;
  {
    std::unique_lock lock(mutex);
    if (!closed && timed > 0) {
      // Waiters past their deadline are answered now, as this is when one of them would have got the permit.
      const auto now = std::chrono::steady_clock::now();
      for (auto& rank : ranks) {
        // Stable, so those still in time keep their arrival order; a deadline equal to now is
        // past.
        const auto past = std::stable_partition(rank.begin(), rank.end(), [&](const Waiter& w) {
          return !w.deadline || *w.deadline > now;
        });
        for (auto it = past; it != rank.end(); ++it) too_late.push_back(std::move(it->resume));
        rank.erase(past, rank.end());
      }
      timed -= too_late.size();
      waiting -= too_late.size();
    }
    if (!closed && waiting > 0) {
      // Straight to the next waiter: a newcomer cannot overtake it.
      auto& rank = *std::find_if(ranks.begin(), ranks.end(), [](const auto& r) { return !r.empty(); });
      const std::size_t at =
          order == WaitOrder::AnyWaiter ? std::uniform_int_distribution<std::size_t>(0, rank.size() - 1)(pick) : 0;
      if (rank[at].deadline) --timed;
      // The permit passes on without touching `available`.
      next.emplace(std::move(rank[at].resume));
      rank.erase(rank.begin() + static_cast<std::ptrdiff_t>(at));
      --waiting;
    } else {
      ++available;
    }
  }
  for (auto& w : too_late) w(Got(std::unexpected(NoPermit::TooLate)));
  if (next) (*next)(Got(make_permit()));
}

}  // namespace detail

std::optional<Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->available == 0 || state_->waiting > 0) return std::nullopt;
  --state_->available;
  return state_->make_permit();
}

void AsyncSemaphore::close() {
  std::vector<detail::Resume<detail::SemaphoreState::Got>> refused;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock that async_acquire holds while queueing, so no waiter can slip in after
    // the sweep.
    state_->closed = true;
    for (auto& rank : state_->ranks) {
      for (auto& w : rank) refused.push_back(std::move(w.resume));
      rank.clear();
    }
    state_->waiting = 0;
    state_->timed = 0;
  }
  for (auto& w : refused) w(detail::SemaphoreState::Got(std::unexpected(NoPermit::Closed)));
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
  return state_->waiting;
}

}  // namespace orvek
