/*
 * Keeps one event pump at a time in a mutex-guarded slot, which replace() refills and stop()
 * empties.
 */
#include "desktop/commands/subscription.h"

namespace orvek::desktop::commands {

void Subscription::replace(TaskRuntime& runtime, app::ops::EventReceivers receivers,
                           std::shared_ptr<app::EventChannel> channel, std::string_view window) {
  std::lock_guard lock(mutex_);
  if (pump_) {
    pump_->cancel();
    pump_.reset();
  }
  std::string context = window.empty() ? std::string() : "window " + std::string(window);
  pump_ = app::spawn_engine_event_pump(runtime, std::move(receivers), std::move(channel), std::move(context));
}

void Subscription::stop() {
  // The handle is swapped out under the lock and joined after its release, so other users of the
  // slot don't wait for the pump to end.
  std::optional<app::EventPumpHandle> pump;
  {
    std::lock_guard lock(mutex_);
    pump.swap(pump_);
  }
  if (!pump) return;
  pump->cancel();
  (void)pump->ended.blocking_join();
}

}  // namespace orvek::desktop::commands
