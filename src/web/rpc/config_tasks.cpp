// The configuration over remote calls: the stored file read and saved as jobs, and the engine's configuration
// applied or patched as operations that write the file and announce the change.
#include <utility>

#include "app_core/app_state.h"
#include "app_core/ops.h"
#include "web/rpc/dispatch.h"
#include "web/rpc/receiver_tasks.h"

namespace orvek::web {

using app::AppState;

void add_config_tasks(RpcTasks& t) {
  t.load_config = [](AppState& s) { return app::ops::load_config(s); };
  t.save_config = [](AppState& s, Config p) { return app::ops::save_config(s, std::move(p.config)); };
}

Task<RpcReply> apply_config_work(std::shared_ptr<AppState> app, BlockingPool& pool, config::AppConfig config) {
  Task<app::ops::ConfigResult> op = app::ops::apply_config(std::move(app), pool, std::move(config));
  app::ops::ConfigResult result = co_await std::move(op);
  co_return reply_config_result(result);
}

Task<RpcReply> apply_patch_work(std::shared_ptr<AppState> app, BlockingPool& pool, ApplyPatch p) {
  app::RadioPatch patch{std::move(p.monitored), std::move(p.gain), p.gain_auto};
  Task<app::ops::ConfigResult> op = app::ops::apply_patch(std::move(app), pool, std::move(p.radio_id), std::move(patch));
  app::ops::ConfigResult result = co_await std::move(op);
  // The save list when the file could not be written, as the desktop command rejects; the engine keeps the patch.
  co_return reply_config_result(result);
}

}  // namespace orvek::web
