#pragma once
// Spent IQ block buffers on their way back from the decode thread to the reader. A 2 MiB buffer freed on one
// thread and allocated on another makes the allocator hand memory back to the system and fault it in again on
// every block; handing the buffers back keeps their pages instead. A buffer comes back as it was spent, its
// samples stale: every source's read_chunk empties or overwrites it, and one of the same length is converted
// into as it stands (emptied, the 2 MiB were zero-filled again on every read, about 2 % of a replay's CPU). A
// block still moves through the queue without being copied.

#include <cstddef>
#include <mutex>
#include <vector>

#include "sdr/source.h"

namespace orvek::engine {

class BlockPool {
 public:
  // Keeps at most `limit` buffers; more given back are freed.
  explicit BlockPool(std::size_t limit) : limit_(limit) {}

  // A spent buffer as it was given back, or a new empty one when none is kept.
  sdr::IqBlock take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    sdr::IqBlock b = std::move(kept_.back());
    kept_.pop_back();
    return b;
  }
  // A buffer the decode thread is done with.
  void give(sdr::IqBlock&& block) {
    std::lock_guard lock(mutex_);
    if (kept_.size() < limit_) kept_.push_back(std::move(block));
  }

 private:
  std::mutex mutex_;
  std::vector<sdr::IqBlock> kept_;
  std::size_t limit_;
};

}  // namespace orvek::engine
