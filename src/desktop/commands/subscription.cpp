#include "desktop/commands/subscription.h"

namespace orvek::desktop::commands {

void Subscription::replace(TaskRuntime& runtime, app::ops::EventReceivers receivers,
                           std::shared_ptr<app::EventChannel> channel) {
  std::lock_guard lock(mutex_);
  if (pump_) {
    pump_->cancel();
    pump_.reset();
  }
  pump_ = app::spawn_engine_event_pump(runtime, std::move(receivers), std::move(channel));
}

void Subscription::stop() {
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
