#pragma once
// The connection slots of one console, across its listeners. A connection is pending from its accept until one
// of its requests has passed the guard and the authentication; from then on it is admitted and keeps its slot
// until it ends. Pending connections yield to new ones, so that a client holding many half-open connections (each
// with a partial request, or one trickled a byte at a time), from one address or from hundreds, pushes out only
// its own, never a connection that is served.
//
// Which pending connection yields depends on what it is doing:
//  - first one whose whole header arrived and passed the guard and that waits for its password check, from an
//    address with failed checks on record, the oldest first: a flood of wrong passwords queues up there, and a
//    slot it holds is one a newcomer needs more;
//  - then one still reading its header that has sent no more than its first bytes, the one that has sent
//    nothing for longest (one that has sent nothing counts from its accept): a half-open one sent its piece and
//    went quiet. The server reads a new connection before it accepts many more (server.cpp), so a burst of accepts
//    cannot fill the slots with connections nobody has read and have them outlast one whose header is arriving;
//  - then one reading its header that has sent more since its first bytes, the quietest first: a client whose
//    header is arriving keeps sending, and however many half-open connections a burst of accepts brings, they
//    yield before it;
//  - then one waiting for its check from an address with none whose header was trickled, the oldest first;
//  - last one waiting for its check from an address with none whose header came promptly, the oldest first: its
//    check is the first to run, and the oldest is the closest to the end of its wait.
// A reader heard within kLately yields to no other address: while every reader was, a new connection waits
// until the first of them has been quiet that long, rather than push out a waiter. A backlog of connections
// that piled up while the server was held up can otherwise turn every slot over within the pause between two
// pieces of a header on its way.
// The cap refuses a connection only when every slot is admitted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orvek::web {

// What counts as one client's address for the slots and the password-guess throttle: an IPv4 address as it is
// (one mapped into IPv6 too), and for IPv6 its /64, which one host holds whole.
std::string client_key(std::string_view address);

class ConnectionSlots {
 public:
  using Clock = std::chrono::steady_clock;
  // Closes a connection that has to give up its slot; called without the lock held, on any thread.
  using Evict = std::function<void()>;
  // Whether bytes of the connection have arrived that the server has not read yet; called with the lock held,
  // so it must not come back here.
  using Unread = std::function<bool()>;
  // How many connections with bytes waiting to be read one new connection may pass over before it takes the
  // next one's slot regardless, so that an accept costs a bounded number of looks.
  static constexpr int kMaxPassedOver = 16;
  // Longer than the pause between the pieces of a header on its way; short enough that the slots still turn
  // over 25,000 times a second, twice what a flood of half-open connections opens on loopback.
  static constexpr std::chrono::milliseconds kLately{20};

  // What take() gave: a slot; nothing, every slot being admitted; or the time to ask again, every reader having
  // been heard lately.
  struct Taken {
    std::optional<std::uint64_t> slot;
    std::optional<Clock::time_point> again_at;
  };
  // A slot for a new connection from `address`, reading its header from `now`, when one can be had (Taken). When
  // `address` already holds `per_address` pending connections, one of its own gives up its slot, heard lately or
  // not; when all slots are taken, one of all the pending does (in the order above). One goes even while its
  // header's time still runs (in a flood every pending one is that young): refusing the new connection instead
  // would hand every slot to whoever opens connections fastest, a prompt client included among the refused.
  // A reader whose bytes wait unread (the server busy with a burst of accepts reads them late) is not quiet:
  // it is passed over and counts as heard from `now`.
  Taken take(const std::string& address, Evict evict, std::size_t max, std::size_t per_address,
             Clock::time_point now = Clock::now(), Unread unread = {});
  // Bytes of the connection's header arrived at `now`.
  void heard(std::uint64_t id, Clock::time_point now = Clock::now());
  // The connection reads a next header from `now` (after an answer that did not admit it).
  void reading(std::uint64_t id, Clock::time_point now = Clock::now());
  // The connection's header is whole and passed the guard; its request waits, from `now`, for a password check.
  // `suspect`: its address has failed checks on record; `prompt`: its header came at once, not trickled.
  void waiting(std::uint64_t id, bool suspect, bool prompt, Clock::time_point now = Clock::now());
  // A request of the connection passed the guard and the authentication.
  void admit(std::uint64_t id);
  // The connection has ended (a slot that was evicted is already given back).
  void give_back(std::uint64_t id);

  std::size_t open() const;
  std::size_t pending(const std::string& address) const;

 private:
  // Sending ranks a reader only in the yield order (a slot's state is Reading).
  enum class State : std::uint8_t { Suspect, Reading, Sending, Trickled, Waiting, Admitted };
  struct Slot {
    std::string address;
    State state = State::Reading;
    Clock::time_point heard;  // while reading: when its last bytes came; while waiting: since when
    std::uint32_t reads = 0;   // reads that brought bytes of this header
    Evict evict;
    Unread unread;
  };
  static bool is_reading(State s) { return s == State::Reading; }
  static bool is_waiting_clean(State s) { return s == State::Trickled || s == State::Waiting; }
  // The pending connections in the order they yield (State's order, then the key's).
  using Key = std::pair<State, std::pair<Clock::time_point, std::uint64_t>>;
  static Key key_of(std::uint64_t id, const Slot& slot) {
    if (is_reading(slot.state))
      return {slot.reads >= 2 ? State::Sending : State::Reading, {slot.heard, id}};
    return {slot.state, {slot.heard, id}};
  }
  void unlist(std::uint64_t id, const Slot& slot);  // leaves the pending order; lock held
  // Removes the first pending slot to yield, of `address` when given, and returns its eviction; or, of all the
  // pending, the time when the first reader heard lately will have been quiet for kLately. Lock held.
  struct Yielded {
    Evict evict;
    std::optional<Clock::time_point> again_at;
  };
  Yielded take_yielding(const std::string* address, Clock::time_point now);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Slot> slots_;
  std::set<Key> yield_order_;  // every pending slot
  std::unordered_map<std::string, std::size_t> pending_;  // pending slots per address, none listed at 0
  std::uint64_t next_id_ = 0;
};

}  // namespace orvek::web
