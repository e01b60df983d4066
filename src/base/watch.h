#pragma once
// A value that one side replaces and others look at: each `send` bumps the version; readers borrow the current
// value (shared, immutable) with its version, or wait until the version moves past the one they saw.
// Copies of a `Watch` share one value.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.h"

namespace orvek {

template <class T>
class Watch {
 public:
  struct Borrowed {
    std::shared_ptr<const T> value;
    std::uint64_t version;
  };

  // Version 0 holds `initial`.
  explicit Watch(T initial = T{}) : core_(std::make_shared<Core>()) {
    core_->value = std::make_shared<const T>(std::move(initial));
  }

  void send(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> previous;  // released outside the lock
    {
      std::lock_guard lock(core_->mutex);
      previous = std::exchange(core_->value, std::move(next));
      ++core_->version;
    }
    core_->changed.notify_all();
  }

  Borrowed borrow() const {
    std::lock_guard lock(core_->mutex);
    return {core_->value, core_->version};
  }
  std::uint64_t version() const {
    std::lock_guard lock(core_->mutex);
    return core_->version;
  }

  // The value once its version differs from `seen`; nothing when `deadline` passes first.
  std::optional<Borrowed> changed_until(std::uint64_t seen, SteadyTime deadline) const {
    std::unique_lock lock(core_->mutex);
    if (!core_->changed.wait_until(lock, deadline, [&] { return core_->version != seen; })) return std::nullopt;
    return Borrowed{core_->value, core_->version};
  }

 private:
  struct Core {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const T> value;
    std::uint64_t version = 0;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace orvek
