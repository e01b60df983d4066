#pragma once
// The hand-over between libhackrf's callback thread and the reader. libhackrf pushes each USB transfer to a
// callback on its own thread, which must never wait for a slow reader; the reader wants a timed read. The queue
// is a fixed set of slots allocated once: a transfer is copied into free slots, or dropped whole and counted when
// too few are free, so a stalled reader costs counted loss instead of memory.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "sdr/source.h"

namespace orvek::sdr {

// Signed I/Q byte pairs into samples scaled by 1/128 (exact): -128 gives -1.0, 127 gives 0.9921875. As many
// pairs as `out` holds; returns how many were written.
std::size_t convert_s8_iq(std::span<const std::uint8_t> bytes, std::span<Iq> out);

class HackRfRxQueue {
 public:
  // `slots` slots of `slot_bytes` bytes each (both at least 1).
  HackRfRxQueue(std::size_t slots, std::size_t slot_bytes);
  HackRfRxQueue(const HackRfRxQueue&) = delete;
  HackRfRxQueue& operator=(const HackRfRxQueue&) = delete;

  // Producer side (one thread): copies one transfer, or drops it whole when too few slots are free. Holds the
  // lock only to take and hand over slot numbers; allocates nothing.
  void push(std::span<const std::uint8_t> transfer);

  // Consumer side (one thread): converts queued bytes into `out`, oldest first; returns the samples written.
  // A transfer of an odd length leaves its last byte to pair with the next transfer's first.
  std::size_t take(std::span<Iq> out);
  // Waits until bytes are queued or `deadline` has passed; true when bytes are queued.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // take() repeatedly until `out` is full or `more()` returns false (the deadline passed, the stream stopped).
  template <class More>
  std::size_t fill(std::span<Iq> out, More&& more) {
    std::size_t n = 0;
    for (;;) {
      n += take(out.subspan(n));
      if (n == out.size() || !more()) return n;
    }
  }

  std::uint64_t dropped_transfers() const;
  std::uint64_t dropped_bytes() const;
  // Bytes pushed and not yet taken as samples (a half-taken slot counts its rest, a byte waiting for its partner
  // counts too).
  std::uint64_t queued_bytes() const;

 private:
  struct Ring {
    std::vector<std::size_t> items;
    std::size_t head = 0, count = 0;
    void push(std::size_t v) { items[(head + count++) % items.size()] = v; }
    std::size_t pop() {
      const std::size_t v = items[head];
      head = (head + 1) % items.size();
      --count;
      return v;
    }
  };

  const std::size_t slot_bytes_;
  std::vector<std::uint8_t> storage_;
  std::vector<std::size_t> length_;  // valid bytes per slot

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  Ring free_, filled_;
  std::uint64_t dropped_transfers_ = 0, dropped_bytes_ = 0, queued_bytes_ = 0;

  // The reader's own: the slot being taken and where it stands, and a byte waiting for its partner.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t current_ = kNone, pos_ = 0;
  bool carry_ = false;
  std::uint8_t carry_byte_ = 0;
};

}  // namespace orvek::sdr
