#include "web/http/slots.h"

#include <utility>

namespace orvek::web {

ConnectionSlots::Evict ConnectionSlots::take_oldest_pending(const std::string* address) {
  for (const std::uint64_t id : pending_ids_) {
    const auto it = slots_.find(id);
    if (address != nullptr && it->second.address != *address) continue;
    Evict evict = std::move(it->second.evict);
    if (--pending_[it->second.address] == 0) pending_.erase(it->second.address);
    pending_ids_.erase(id);
    slots_.erase(it);
    return evict;
  }
  return {};
}

std::optional<std::uint64_t> ConnectionSlots::take(const std::string& address, Evict evict, std::size_t max,
                                                   std::size_t per_address) {
  Evict evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto own = pending_.find(address);
    if (own != pending_.end() && own->second >= per_address) {
      evicted = take_oldest_pending(&address);
    } else if (slots_.size() >= max) {
      if (pending_ids_.empty()) return std::nullopt;
      evicted = take_oldest_pending(nullptr);
    }
    id = next_id_++;
    slots_.emplace(id, Slot{address, true, std::move(evict)});
    pending_ids_.insert(pending_ids_.end(), id);
    ++pending_[address];
  }
  if (evicted) evicted();
  return id;
}

void ConnectionSlots::admit(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(id);
  if (it == slots_.end() || !it->second.pending) return;
  it->second.pending = false;
  it->second.evict = nullptr;
  pending_ids_.erase(id);
  if (--pending_[it->second.address] == 0) pending_.erase(it->second.address);
}

void ConnectionSlots::give_back(std::uint64_t id) {
  Evict dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(id);
  if (it == slots_.end()) return;
  if (it->second.pending) {
    pending_ids_.erase(id);
    if (--pending_[it->second.address] == 0) pending_.erase(it->second.address);
  }
  dropped = std::move(it->second.evict);
  slots_.erase(it);
}

std::size_t ConnectionSlots::open() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

std::size_t ConnectionSlots::pending(const std::string& address) const {
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(address);
  return it == pending_.end() ? 0 : it->second;
}

}  // namespace orvek::web
