// Receiver control over remote calls: the states job, and the playback, IQ-recording, stop and restart
// operations, each one engine job under the engine lock.
#include <string>
#include <utility>

#include "app_core/app_state.h"
#include "app_core/ops.h"
#include "web/rpc/dispatch.h"
#include "web/rpc/receiver_tasks.h"

namespace orvek::web {

using app::AppState;

void add_control_tasks(RpcTasks& t) {
  t.states = [](AppState& s) { return app::ops::states(s); };
}

Task<RpcReply> cu8_control_work(std::shared_ptr<AppState> app, BlockingPool& pool, Cu8Control p) {
  Task<std::expected<void, std::string>> op =
      app::ops::cu8_control(std::move(app), pool, std::move(p.radio_id), std::move(p.command));
  std::expected<void, std::string> result = co_await std::move(op);
  co_return reply_unit_or_message(result);
}

Task<RpcReply> set_iq_recording_work(std::shared_ptr<AppState> app, BlockingPool& pool, SetIqRecording p) {
  Task<std::expected<void, std::string>> op =
      app::ops::set_iq_recording(std::move(app), pool, std::move(p.radio_id), p.on);
  std::expected<void, std::string> result = co_await std::move(op);
  co_return reply_unit_or_message(result);
}

Task<RpcReply> stop_all_work(std::shared_ptr<AppState> app, BlockingPool& pool) {
  Task<void> op = app::ops::stop_all(std::move(app), pool);
  co_await std::move(op);
  co_return reply_null();
}

// Stop and start under one hold of the engine lock; a start that fails shows only in the receiver's state.
Task<RpcReply> restart_radio_work(std::shared_ptr<AppState> app, BlockingPool& pool, std::string radio_id) {
  Task<void> op = app::ops::restart_radio(std::move(app), pool, std::move(radio_id));
  co_await std::move(op);
  co_return reply_null();
}

}  // namespace orvek::web
