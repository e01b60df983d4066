#pragma once
// The desktop's one event subscription: whichever page called "subscribe" last receives the engine's events on
// its ordered reply channel. The slot holds the handle of the pump that serves it; a new subscription cancels the
// old pump without waiting for it (it stops at its next wait) and puts its own in its place.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_core/events.h"
#include "app_core/ops.h"
#include "base/task.h"

namespace orvek::desktop::commands {

class Subscription {
 public:
  // Cancels the pump in the slot, if any, starts one over `receivers` and `channel` and keeps its handle. The
  // receivers are taken before this is called, so the new page misses nothing published after its call.
  // `window`: the label of the page's window, named in the pump's lag warnings.
  void replace(TaskRuntime& runtime, app::ops::EventReceivers receivers, std::shared_ptr<app::EventChannel> channel,
               std::string_view window = {});

  // Cancels the pump and waits until it has ended; the slot is empty afterwards. Called from a thread that is no
  // worker of the runtime, before the runtime stops: a pump left waiting would be woken by a runtime that is gone.
  void stop();

  // f(std::optional<app::EventPumpHandle>&) under the slot's lock (tests look at the handle there).
  template <class F>
  decltype(auto) with_slot(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(pump_);
  }

 private:
  std::mutex mutex_;
  std::optional<app::EventPumpHandle> pump_;  // a finished pump stays until the next replace
};

}  // namespace orvek::desktop::commands
