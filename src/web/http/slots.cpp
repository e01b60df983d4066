/*
 * Hands out connection slots and, when none is free, takes one back from a connection not yet
 * admitted. take() enters a connection in three structures guarded by one mutex: slots_ by id,
 * yield_order_ by rank and time, and pending_ as a count per address. heard(), reading() and
 * waiting() move the entry within the order, admit() takes it out of the order but keeps the slot,
 * and give_back() frees it. The key is computed from the slot's own fields, so the old key has to
 * be erased before state, reads or heard change, and the new one inserted afterwards.
 */
#include "web/http/slots.h"

#include <utility>  // before Asio, which misses it in 1.74

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <vector>

namespace orvek::web {

std::string client_key(std::string_view address) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  const ip::address a = ip::make_address(std::string(address), ec);
  // Text that does not parse becomes its own key, so such a client is still counted.
  if (ec) return std::string(address);
  if (a.is_v4()) return a.to_v4().to_string();
  const ip::address_v6 v6 = a.to_v6();
  // Has to come before the masking: a mapped IPv4 address sits in the last four bytes, and zeroing
  // those would give all mapped clients one key.
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  // Link-local prefixes are alike on every link: the link stays part of the key.
  return ip::address_v6(bytes, v6.scope_id()).to_string() + "/64";
}

// The slot's fields must still be those its key was made from, or the erase misses. An admitted
// slot left the order and the count earlier, and a second pass would count it down twice.
void ConnectionSlots::unlist(std::uint64_t id, const Slot& slot) {
  if (slot.state == State::Admitted) return;
  yield_order_.erase(key_of(id, slot));
  if (--pending_[slot.address] == 0) pending_.erase(slot.address);
}

ConnectionSlots::Yielded ConnectionSlots::take_yielding(const std::string* address, Clock::time_point now) {
  std::vector<std::uint64_t> passed_over;
  Yielded yielded;
  bool found = false;
  std::optional<Clock::time_point> quiet_at;  // when the first reader heard lately has been quiet long enough
  for (auto key = yield_order_.begin(); key != yield_order_.end();) {
    const std::uint64_t id = key->second.second;
    const auto it = slots_.find(id);
    Slot& slot = it->second;
    if (address != nullptr && slot.address != *address) {
      ++key;
      continue;
    }
    if (is_reading(slot.state)) {
      // After 16 passed over, the next reader is no longer asked and is judged by its time alone.
      if (std::ssize(passed_over) < kMaxPassedOver && slot.unread && slot.unread()) {
        // Moved to its new place only after the walk: with `now` as its time it would land further
        // on in the same order and be met again.
        passed_over.push_back(id);
        ++key;
        continue;
      }
      // A reader heard 5 ms ago is skipped here and quiet_at becomes 15 ms from now. With an
      // address given the test is left out, so that address loses one of its own at once.
      if (address == nullptr && now - slot.heard < kLately) {
        if (!quiet_at || slot.heard + kLately < *quiet_at) quiet_at = slot.heard + kLately;
        // The rest of its rank were heard later still.
        key = yield_order_.lower_bound(Key{static_cast<State>(static_cast<int>(key->first) + 1),
                                           {Clock::time_point::min(), 0}});
        continue;
      }
    } else if (is_waiting_clean(slot.state) && quiet_at) {
      // Both reader ranks sort before the clean waiters, so no reader quiet for long enough was
      // found.
      break;  // a reader will be quiet long enough before long
    }
    found = true;
    yielded.evict = std::move(slot.evict);
    // Before the erase, since `slot` refers into slots_.
    unlist(id, slot);
    slots_.erase(it);
    break;
  }
  // A quiet reader in the later rank may still have yielded after quiet_at was set; then there is
  // nothing to wait for.
  if (!found) yielded.again_at = quiet_at;
  for (const std::uint64_t id : passed_over) {
    Slot& slot = slots_.at(id);
    yield_order_.erase(key_of(id, slot));
    slot.heard = now;
    yield_order_.insert(key_of(id, slot));
  }
  return yielded;
}

ConnectionSlots::Taken ConnectionSlots::take(const std::string& address, Evict evict, std::size_t max,
                                             std::size_t per_address, Clock::time_point now, Unread unread) {
  Evict evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto own = pending_.find(address);
    // Tested before the total, so an address at its limit swaps out one of its own even while
    // slots are free.
    if (own != pending_.end() && own->second >= per_address) {
      evicted = take_yielding(&address, now).evict;
    } else if (slots_.size() >= max) {
      if (yield_order_.empty()) return {};
      Yielded yielded = take_yielding(nullptr, now);
      if (yielded.again_at) return {.slot = std::nullopt, .again_at = yielded.again_at};
      evicted = std::move(yielded.evict);
    }
    // The first id is 0, so callers must test whether Taken::slot is set, not whether the id is
    // nonzero. Ids are not reused: a late call for an evicted connection finds nothing.
    id = next_id_++;
    const Slot& slot =
        slots_.emplace(id, Slot{address, State::Reading, now, 0, std::move(evict), std::move(unread)}).first->second;
    yield_order_.insert(key_of(id, slot));
    ++pending_[address];
  }
  // Run after the lock's scope ends, because the mutex is not recursive and an eviction that came
  // back here would deadlock.
  if (evicted) evicted();
  return {.slot = id, .again_at = std::nullopt};
}

void ConnectionSlots::heard(std::uint64_t id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(id);
  if (it == slots_.end() || !is_reading(it->second.state)) return;
  yield_order_.erase(key_of(id, it->second));
  // The first read leaves the connection in the Reading rank; the second brings reads to 2, and
  // key_of() ranks it as Sending.
  ++it->second.reads;
  it->second.heard = now;
  yield_order_.insert(key_of(id, it->second));
}

void ConnectionSlots::reading(std::uint64_t id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(id);
  if (it == slots_.end() || it->second.state == State::Admitted) return;
  yield_order_.erase(key_of(id, it->second));
  it->second.state = State::Reading;
  it->second.reads = 0;
  it->second.heard = now;
  yield_order_.insert(key_of(id, it->second));
}

void ConnectionSlots::waiting(std::uint64_t id, bool suspect, bool prompt, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(id);
  if (it == slots_.end() || it->second.state == State::Admitted) return;
  yield_order_.erase(key_of(id, it->second));
  // `suspect` outweighs `prompt`: a prompt header from a suspect address still ranks first to
  // yield.
  it->second.state = suspect ? State::Suspect : prompt ? State::Waiting : State::Trickled;
  it->second.heard = now;
  yield_order_.insert(key_of(id, it->second));
}

void ConnectionSlots::admit(std::uint64_t id) {
  Evict dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(id);
  if (it == slots_.end() || it->second.state == State::Admitted) return;
  // Before the state changes: unlist() returns early for an admitted slot and would leave its key
  // and count behind.
  unlist(id, it->second);
  it->second.state = State::Admitted;
  dropped = std::move(it->second.evict);
}

void ConnectionSlots::give_back(std::uint64_t id) {
  Evict dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(id);
  if (it == slots_.end()) return;
  unlist(id, it->second);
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
