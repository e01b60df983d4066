/*
 * Runs a body on a platform thread and gives back a handle that tells how it ended. Handle and
 * thread each hold a reference to one shared State, so either may let go first. The thread stores
 * a thrown text, drops the body and then sets `done`; join reads the text after the thread has
 * ended.
 */
#include "base/thread.h"

#include <atomic>

namespace orvek {

// Rethrows to sort the value by type; `e` must hold an exception.
std::string panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string(kUnknownPanic);
  } catch (...) {
    return std::string(kUnknownPanic);
  }
}

struct Joinable::State {
  std::move_only_function<void()> body;
  std::string name;
  std::optional<std::string> panic;  // written by the thread before `done`
  std::atomic<bool> done{false};
};

namespace {

void thread_entry(void* arg) {
  // Takes over the heap-held reference that spawn_thread passed, which is then freed here.
  std::shared_ptr<Joinable::State> state = std::move(*static_cast<std::shared_ptr<Joinable::State>*>(arg));
  delete static_cast<std::shared_ptr<Joinable::State>*>(arg);
  if (!state->name.empty()) platform::set_current_thread_name(state->name);
  try {
    state->body();
  } catch (...) {
    state->panic = panic_text(std::current_exception());
  }
  // The captures go with the body, on this thread, before the end is announced.
  state->body = nullptr;
  // Pairs with the acquire load in finished(): whoever sees true also sees `panic` and the
  // released captures.
  state->done.store(true, std::memory_order_release);
}

}  // namespace

std::expected<Joinable, std::string> spawn_thread(std::string_view name, std::move_only_function<void()> body,
                                                  std::size_t stack_size) {
  auto state = std::make_shared<Joinable::State>();
  state->body = std::move(body);
  state->name = std::string(name);
  auto* arg = new std::shared_ptr<Joinable::State>(state);
  auto native = platform::start_thread(thread_entry, arg, stack_size);
  if (!native) {
    // No thread started, so thread_entry will not free it.
    delete arg;
    return std::unexpected(std::move(native.error()));
  }
  Joinable j;
  j.state_ = std::move(state);
  j.native_ = *native;
  return j;
}

Joinable& Joinable::operator=(Joinable&& other) noexcept {
  if (this != &other) {
    // The old thread is waited for first, and its end text is dropped.
    if (joinable()) (void)join();
    state_ = std::move(other.state_);
    native_ = other.native_;
  }
  return *this;
}

Joinable::~Joinable() {
  if (joinable()) (void)join();
}

bool Joinable::finished() const { return state_ && state_->done.load(std::memory_order_acquire); }

ThreadEnd Joinable::join() {
  if (!state_) return {};
  platform::join_thread(native_);
  // Emptying the handle makes a second join return a normal end at once.
  auto state = std::move(state_);
  if (state->panic) return std::unexpected(std::move(*state->panic));
  return {};
}

std::optional<ThreadEnd> Joinable::join_for(std::chrono::nanoseconds limit, MonotonicClock& clock) {
  if (!state_) return ThreadEnd{};
  const auto deadline = clock.now() + limit;
  for (;;) {
    // Looked at before the deadline, so even a zero limit collects a thread that has already
    // finished.
    if (finished()) return join();
    if (clock.now() >= deadline) {
      // The thread's own reference keeps State alive; the emptied handle keeps the destructor from
      // joining. With a limit of 25 ms and exact sleeps, this happens at the look at 30 ms.
      platform::detach_thread(native_);
      state_.reset();
      return std::nullopt;
    }
    clock.sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvek
