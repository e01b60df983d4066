#pragma once
// The connection slots of one console, across its listeners. A connection is pending from its accept until one
// of its requests has passed the guard and the authentication; from then on it is admitted and keeps its slot
// until it ends. Pending connections yield to new ones, oldest first, so that a client holding many half-open
// connections (each with a partial request line), from one address or from hundreds, can push out only its own,
// never a connection that is served, and never a new one whose request arrives promptly: a pending connection
// yields only after every pending connection older than it, so at least as many connections as there are
// pending slots are accepted after it first. The cap refuses a connection only when every slot is admitted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace orvek::web {

class ConnectionSlots {
 public:
  // Closes a connection that has to give up its slot; called without the lock held, on any thread.
  using Evict = std::function<void()>;

  // A slot for a new connection from `address`, or nothing when all `max` slots are admitted. When `address`
  // already holds `per_address` pending connections its oldest one gives up its slot; when all slots are taken,
  // the oldest pending connection of all does. The oldest one goes even while its header's time still runs (in a
  // flood every pending one is that young): refusing the new connection instead would hand every slot to whoever
  // opens connections fastest, a client whose request arrives promptly included among the refused.
  std::optional<std::uint64_t> take(const std::string& address, Evict evict, std::size_t max,
                                    std::size_t per_address);
  // A request of the connection passed the guard and the authentication.
  void admit(std::uint64_t id);
  // The connection has ended (a slot that was evicted is already given back).
  void give_back(std::uint64_t id);

  std::size_t open() const;
  std::size_t pending(const std::string& address) const;

 private:
  struct Slot {
    std::string address;
    bool pending = true;
    Evict evict;
  };
  // Removes the oldest pending slot, of `address` when given, and returns its eviction. Lock held.
  Evict take_oldest_pending(const std::string* address);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Slot> slots_;  // by id, so the oldest first
  std::set<std::uint64_t> pending_ids_;  // the pending ones among them, oldest first
  std::unordered_map<std::string, std::size_t> pending_;  // pending slots per address, none listed at 0
  std::uint64_t next_id_ = 0;
};

}  // namespace orvek::web
