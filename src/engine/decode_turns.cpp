#include "engine/decode_turns.h"

#include <algorithm>

namespace orvek::engine {

void DecodeTurns::arm(std::size_t tickets, std::size_t slots) {
  std::lock_guard lock(mutex_);
  taken_.assign(tickets, false);
  next_ = 0;
  running_ = 0;
  slots_ = std::max<std::size_t>(slots, 1);
}

void DecodeTurns::advance() {
  while (next_ < taken_.size() && taken_[next_]) ++next_;
}

void DecodeTurns::start(std::size_t ticket) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ticket == next_ && running_ < slots_; });
  taken_[ticket] = true;
  ++running_;
  advance();
  changed_.notify_all();
}

void DecodeTurns::finish() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  changed_.notify_all();
}

void DecodeTurns::give_up(std::size_t ticket) {
  {
    std::lock_guard lock(mutex_);
    taken_[ticket] = true;
    advance();
  }
  changed_.notify_all();
}

DecodeTurn::~DecodeTurn() {
  if (!turns_) return;
  if (!started_) turns_->give_up(ticket_);
  else if (!finished_) turns_->finish();
}

void DecodeTurn::start() {
  if (!turns_ || started_) return;
  turns_->start(ticket_);
  started_ = true;
}

void DecodeTurn::finish() {
  if (!turns_ || !started_ || finished_) return;
  turns_->finish();
  finished_ = true;
}

std::vector<std::size_t> turn_order(std::span<const double> costs, const std::vector<bool>& due) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < due.size(); ++i)
    if (due[i]) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return costs[a] > costs[b]; });
  return order;
}

}  // namespace orvek::engine
