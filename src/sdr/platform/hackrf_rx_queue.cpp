/*
 * Carries raw I/Q bytes from the producer thread to the reader and turns them into float samples.
 * Slot numbers circulate: push() takes them from the free ring, fills the slots and appends them
 * to the filled ring; take() converts the slots and gives the numbers back. The mutex guards the
 * rings and counters, while slot contents are touched without it because a slot number has one
 * holder at a time. The reader's position persists between calls, so one slot may serve several
 * reads.
 */
#include "sdr/platform/hackrf_rx_queue.h"

#include <algorithm>
#include <cstring>

namespace orvek::sdr {
namespace {

constexpr float kScale = 1.0f / 128.0f;

// The byte is reread as two's complement: 0x80 becomes -128 and gives -1.0, 0xFF becomes -1 and
// gives -0.0078125.
inline float s8(std::uint8_t b) { return static_cast<float>(static_cast<std::int8_t>(b)) * kScale; }

}  // namespace

std::size_t convert_s8_iq(std::span<const std::uint8_t> bytes, std::span<Iq> out) {
  const std::size_t pairs = std::min(bytes.size() / 2, out.size());
  const std::uint8_t* b = bytes.data();
  // Written as floats so that the compiler vectorises the loop.
  float* o = reinterpret_cast<float*>(out.data());
  for (std::size_t k = 0; k < 2 * pairs; ++k) o[k] = s8(b[k]);
  return pairs;
}

HackRfRxQueue::HackRfRxQueue(std::size_t slots, std::size_t slot_bytes)
    : slot_bytes_(std::max<std::size_t>(slot_bytes, 1)),
      storage_(std::max<std::size_t>(slots, 1) * slot_bytes_),
      length_(std::max<std::size_t>(slots, 1), 0) {
  // Each ring has room for all slot numbers, so its push never overwrites a live entry.
  free_.items.resize(length_.size());
  filled_.items.resize(length_.size());
  for (std::size_t s = 0; s < length_.size(); ++s) free_.push(s);
}

void HackRfRxQueue::push(std::span<const std::uint8_t> transfer) {
  if (transfer.empty()) return;
  // Rounded up: with 4-byte slots, 9 bytes need 3 slots, the last holding 1 byte.
  const std::size_t need = (transfer.size() + slot_bytes_ - 1) / slot_bytes_;
  // At most as many slots as the queue has; taken in one go so that a transfer is queued whole or not at all.
  std::size_t taken[64];
  if (need > std::size(taken)) {
    std::lock_guard lock(mutex_);
    ++dropped_transfers_;
    dropped_bytes_ += transfer.size();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (free_.count < need) {
      ++dropped_transfers_;
      dropped_bytes_ += transfer.size();
      return;
    }
    for (std::size_t k = 0; k < need; ++k) taken[k] = free_.pop();
  }
  // The slots are ours alone until handed over: copy without the lock.
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t at = k * slot_bytes_;
    const std::size_t n = std::min(slot_bytes_, transfer.size() - at);
    std::memcpy(storage_.data() + taken[k] * slot_bytes_, transfer.data() + at, n);
    length_[taken[k]] = n;
  }
  {
    std::lock_guard lock(mutex_);
    // Handing over under the lock also makes the copied bytes and lengths visible to the reader.
    for (std::size_t k = 0; k < need; ++k) filled_.push(taken[k]);
    queued_bytes_ += transfer.size();
  }
  ready_.notify_one();
}

std::size_t HackRfRxQueue::take(std::span<Iq> out) {
  std::size_t n = 0;
  std::uint64_t consumed = 0;
  std::size_t done = kNone;  // a slot taken to its end, handed back with the next lock
  while (n < out.size()) {
    if (current_ == kNone) {
      std::lock_guard lock(mutex_);
      if (done != kNone) {
        free_.push(done);
        done = kNone;
      }
      // Bytes converted since the last lock are settled here, so the lock is taken per slot and
      // not per sample.
      queued_bytes_ -= consumed;
      consumed = 0;
      if (filled_.count == 0) break;
      current_ = filled_.pop();
      pos_ = 0;
    }
    const std::uint8_t* slot = storage_.data() + current_ * slot_bytes_;
    const std::size_t len = length_[current_];
    if (carry_ && pos_ < len) {
      out[n++] = Iq(s8(carry_byte_), s8(slot[pos_++]));
      carry_ = false;
      consumed += 2;
    }
    const std::size_t pairs = convert_s8_iq(std::span(slot + pos_, len - pos_), out.subspan(n));
    n += pairs;
    pos_ += 2 * pairs;
    consumed += 2 * pairs;
    // When `out` is already full the odd byte stays in the slot, and the next call resumes there.
    if (len - pos_ == 1 && n < out.size()) {
      // Still queued until its partner comes.
      carry_byte_ = slot[pos_++];
      carry_ = true;
    }
    if (pos_ == len) {
      done = current_;
      current_ = kNone;
    }
  }
  // Needed when `out` filled up before another lock; after the break above both are already
  // settled.
  if (done != kNone || consumed != 0) {
    std::lock_guard lock(mutex_);
    if (done != kNone) free_.push(done);
    queued_bytes_ -= consumed;
  }
  return n;
}

bool HackRfRxQueue::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups and returns at once if a slot is already filled.
  return ready_.wait_until(lock, deadline, [this] { return filled_.count != 0; });
}

std::uint64_t HackRfRxQueue::dropped_transfers() const {
  std::lock_guard lock(mutex_);
  return dropped_transfers_;
}

std::uint64_t HackRfRxQueue::dropped_bytes() const {
  std::lock_guard lock(mutex_);
  return dropped_bytes_;
}

std::uint64_t HackRfRxQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

}  // namespace orvek::sdr
