#pragma once
// Spent IQ block buffers on their way back from the decode thread to the reader. A 2 MiB buffer freed on one
// thread and allocated on another makes the allocator hand memory back to the system and fault it in again on
// every block; handing the emptied buffers back keeps their pages instead. The reader still starts every read
// with an empty buffer, and a block still moves through the queue without being copied.

#include <cstddef>
#include <mutex>
#include <vector>

#include "sdr/source.h"

namespace orvek::engine {

class BlockPool {
 public:
  // Keeps at most `limit` buffers; more given back are freed.
  explicit BlockPool(std::size_t limit) : limit_(limit) {}

  // An empty buffer: a spent one with its capacity, or a new one when none is kept.
  sdr::IqBlock take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    sdr::IqBlock b = std::move(kept_.back());
    kept_.pop_back();
    return b;
  }
  // A buffer the decode thread is done with.
  void give(sdr::IqBlock&& block) {
    block.clear();
    std::lock_guard lock(mutex_);
    if (kept_.size() < limit_) kept_.push_back(std::move(block));
  }

 private:
  std::mutex mutex_;
  std::vector<sdr::IqBlock> kept_;
  std::size_t limit_;
};

}  // namespace orvek::engine
