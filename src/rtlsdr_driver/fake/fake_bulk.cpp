/*
 * Pairs submitted transfers with scripted outcomes, whichever side comes first. Each operation
 * that can finish a transfer changes the queues under mutex_, collects the finished callbacks in a
 * list and passes it to notify() after unlocking. A callback may therefore call back into the
 * endpoint, for example to resubmit, without deadlocking.
 */
#include "rtlsdr_driver/fake/fake_bulk.h"

#include <algorithm>
#include <cstring>

namespace orvek::rtlsdr::fake {

std::uint64_t FakeBulkEndpoint::submit(std::span<std::uint8_t> buffer, Done done) {
  std::vector<Ready> ready;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    ++submitted_;
    pending_.push_back({id, buffer, std::move(done)});
    ready = match_locked();
  }
  // If an outcome was ready, the callback runs here, before the caller has received the id.
  notify(std::move(ready));
  return id;
}

bool FakeBulkEndpoint::cancel(std::uint64_t id) {
  std::vector<Ready> ready;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(pending_.begin(), pending_.end(), [id](const Pending& p) { return p.id == id; });
    // A finished transfer has left pending_, so its callback cannot be run a second time from
    // here.
    if (it == pending_.end()) return false;
    ++cancelled_;
    ready.push_back({std::move(it->done), std::unexpected(usb::TransferError{usb::TransferErrorKind::cancelled, 0})});
    pending_.erase(it);
  }
  notify(std::move(ready));
  return true;
}

void FakeBulkEndpoint::push(Outcome o) {
  std::vector<Ready> ready;
  {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(o));
    ready = match_locked();
  }
  notify(std::move(ready));
}

void FakeBulkEndpoint::deliver(std::vector<std::uint8_t> bytes) { push(Deliver{std::move(bytes)}); }
void FakeBulkEndpoint::deliver_zero() { push(Deliver{}); }
void FakeBulkEndpoint::stall() { push(Fail{{usb::TransferErrorKind::stall, 0}}); }

void FakeBulkEndpoint::disconnect() {
  std::vector<Ready> ready;
  {
    std::lock_guard lock(mutex_);
    // The flag stays set, but outcomes queued earlier are still handed out first because
    // match_locked() looks at them before it.
    disconnected_ = true;
    ready = match_locked();
  }
  notify(std::move(ready));
}

void FakeBulkEndpoint::stream(std::vector<std::uint8_t> pattern) {
  std::vector<Ready> ready;
  {
    std::lock_guard lock(mutex_);
    streaming_ = true;
    pattern_ = std::move(pattern);
    // Buffers filled earlier hold the old pattern; forgetting them forces a refill with the new
    // one.
    filled_.clear();
    ready = match_locked();
  }
  notify(std::move(ready));
}

FakeBulkEndpoint::Result FakeBulkEndpoint::apply_locked(const Outcome& o, std::span<std::uint8_t> buffer) {
  if (const auto* f = std::get_if<Fail>(&o)) return std::unexpected(f->error);
  const auto& bytes = std::get<Deliver>(o).bytes;
  // Bytes that do not fit are dropped, not kept for the next transfer: 600 bytes into a 512-byte
  // buffer return 512 and lose 88.
  const std::size_t n = std::min(bytes.size(), buffer.size());
  if (n > 0) std::memcpy(buffer.data(), bytes.data(), n);
  return n;
}

// Needs mutex_ held. Queued outcomes win over disconnection, and disconnection over streaming. The
// loop stops at the first transfer that has nothing to take, which keeps completion in submission
// order.
std::vector<FakeBulkEndpoint::Ready> FakeBulkEndpoint::match_locked() {
  std::vector<Ready> ready;
  while (!pending_.empty()) {
    Pending& p = pending_.front();
    Result r;
    if (!outcomes_.empty()) {
      r = apply_locked(outcomes_.front(), p.buffer);
      outcomes_.pop_front();
    } else if (disconnected_) {
      r = std::unexpected(usb::TransferError{usb::TransferErrorKind::disconnected, 0});
    } else if (streaming_ && !pattern_.empty()) {
      // A resubmitted buffer still holds the pattern: the reader only reads it.
      if (std::find(filled_.begin(), filled_.end(), p.buffer.data()) == filled_.end()) {
        // The last copy is cut to fit: a 10-byte buffer and a 4-byte pattern give copies at 0, 4
        // and 8, the last of 2 bytes. An empty pattern would make the step 0 and loop forever,
        // hence the check above.
        for (std::size_t at = 0; at < p.buffer.size(); at += pattern_.size())
          std::memcpy(p.buffer.data() + at, pattern_.data(), std::min(pattern_.size(), p.buffer.size() - at));
        filled_.push_back(p.buffer.data());
      }
      r = p.buffer.size();
    } else {
      break;
    }
    ready.push_back({std::move(p.done), r});
    pending_.pop_front();
  }
  return ready;
}

void FakeBulkEndpoint::notify(std::vector<Ready> ready) {
  for (auto& r : ready) r.done(r.result);
  if (!ready.empty()) {
    std::lock_guard lock(mutex_);  // waiters look at the counts only once the callbacks have run
  }
  changed_.notify_all();
}

std::size_t FakeBulkEndpoint::waiting() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::size_t FakeBulkEndpoint::queued() const {
  std::lock_guard lock(mutex_);
  return outcomes_.size();
}

bool FakeBulkEndpoint::wait_settled(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The result is the condition itself, so running out of time gives false.
  return changed_.wait_for(lock, limit, [&] { return pending_.size() == n && outcomes_.empty(); });
}

std::uint64_t FakeBulkEndpoint::submitted_total() const {
  std::lock_guard lock(mutex_);
  return submitted_;
}

std::uint64_t FakeBulkEndpoint::cancelled_total() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace orvek::rtlsdr::fake
