/*
 * Hands numbered slots to the tickets of a round strictly in ticket order, with a cap on how many
 * are held at once. One mutex guards the counters and flags, and each start, finish or give_up
 * wakes the waiters so that they test their own ticket again. DecodeTurn ties a ticket to a scope,
 * so leaving it early still lets the later tickets through.
 */
#include "engine/decode_turns.h"

#include <algorithm>

namespace orvek::engine {

void DecodeTurns::arm(std::size_t tickets, std::size_t slots, std::span<const int> cpus) {
  std::lock_guard lock(mutex_);
  taken_.assign(tickets, false);
  next_ = 0;
  running_ = 0;
  busy_.assign(std::max<std::size_t>(slots, 1), false);
  // A list whose length is not the slot count is dropped whole, and cpu_of then returns nothing
  // for every slot.
  if (cpus.size() == busy_.size()) cpus_.assign(cpus.begin(), cpus.end());
  else cpus_.clear();
}

void DecodeTurns::advance() {
  while (next_ < taken_.size() && taken_[next_]) ++next_;
}

std::size_t DecodeTurns::start(std::size_t ticket) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ticket == next_ && running_ < busy_.size(); });
  taken_[ticket] = true;
  ++running_;
  const auto slot = static_cast<std::size_t>(std::find(busy_.begin(), busy_.end(), false) - busy_.begin());
  busy_[slot] = true;
  advance();
  // Wakes all waiters, since a single wake-up could reach a ticket that is not next.
  changed_.notify_all();
  return slot;
}

void DecodeTurns::finish(std::size_t slot) {
  {
    std::lock_guard lock(mutex_);
    --running_;
    busy_[slot] = false;
  }
  changed_.notify_all();
}

std::optional<int> DecodeTurns::cpu_of(std::size_t slot) const {
  if (slot >= cpus_.size()) return std::nullopt;
  return cpus_[slot];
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
  else finish();
}

void DecodeTurn::start() {
  if (!turns_ || started_) return;
  slot_ = turns_->start(ticket_);
  // cpus_ is only written by arm, which waits for the whole round.
  if (const auto cpu = turns_->cpu_of(slot_)) hold_.emplace(*cpu);
  started_ = true;
}

void DecodeTurn::finish() {
  if (!turns_ || !started_ || finished_) return;
  // The hold ends first, so the slot's next pass does not start while this one still holds the
  // processor.
  hold_.reset();
  turns_->finish(slot_);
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
