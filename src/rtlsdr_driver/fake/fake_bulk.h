#pragma once
// The bulk-IN endpoint of the dongle model. Transfers wait in submission order for what the test makes the
// endpoint do next: deliver bytes (a full or a short transfer), deliver nothing (0 bytes), stall, or
// disconnect; or it streams, filling every transfer at once. Safe to drive from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "rtlsdr_driver/usb.h"

namespace orvek::rtlsdr::fake {

class FakeBulkEndpoint {
 public:
  using Result = std::expected<std::size_t, usb::TransferError>;
  using Done = std::move_only_function<void(Result)>;

  // ---- device side ----
  // A transfer into `buffer`; `done` is called exactly once, by whichever thread completes it (possibly
  // inside this call), never with the endpoint's lock held. Returns the transfer's id.
  std::uint64_t submit(std::span<std::uint8_t> buffer, Done done);
  // Completes transfer `id` as cancelled unless it has completed already; whether it had not.
  bool cancel(std::uint64_t id);

  // ---- test side: each outcome goes to the oldest waiting transfer, or to the next one submitted ----
  void deliver(std::vector<std::uint8_t> bytes);  // cut to the transfer's length
  void deliver_zero();
  void stall();
  void disconnect();  // this transfer and every later one fail as disconnected
  // Every transfer, waiting or later, is filled at once with `pattern` repeated (the device as fast as it goes).
  void stream(std::vector<std::uint8_t> pattern);

  // Transfers waiting for an outcome.
  std::size_t waiting() const;
  // Outcomes not yet taken by a transfer.
  std::size_t queued() const;
  // Waits until `n` transfers wait and no outcome is queued: the reader has taken everything and resubmitted.
  bool wait_settled(std::size_t n, std::chrono::milliseconds limit) const;
  std::uint64_t submitted_total() const;
  std::uint64_t cancelled_total() const;

 private:
  struct Deliver {
    std::vector<std::uint8_t> bytes;
  };
  struct Fail {
    usb::TransferError error;
  };
  using Outcome = std::variant<Deliver, Fail>;
  struct Pending {
    std::uint64_t id;
    std::span<std::uint8_t> buffer;
    Done done;
  };
  struct Ready {
    Done done;
    Result result;
  };

  void push(Outcome o);
  // Pairs waiting transfers with outcomes; the callbacks to run once the lock is released.
  std::vector<Ready> match_locked();
  Result apply_locked(const Outcome& o, std::span<std::uint8_t> buffer);
  void notify(std::vector<Ready> ready);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Pending> pending_;
  std::deque<Outcome> outcomes_;
  bool disconnected_ = false;
  bool streaming_ = false;
  std::vector<std::uint8_t> pattern_;
  std::vector<const std::uint8_t*> filled_;  // buffers already holding the pattern
  std::uint64_t next_id_ = 1;
  std::uint64_t submitted_ = 0;
  std::uint64_t cancelled_ = 0;
};

}  // namespace orvek::rtlsdr::fake
