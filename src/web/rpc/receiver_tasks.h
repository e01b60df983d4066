#pragma once
// The remote calls that watch and steer the receivers, read and change the configuration and look up devices.
// The jobs the dispatcher runs on the blocking pool are set into the method table's `RpcTasks`; the engine
// methods are whole operations of the application core (engine job, file write and notice), awaited by the
// dispatcher, each ending in its method's writer.

#include <memory>
#include <string>

#include "base/task.h"
#include "config/config.h"
#include "web/rpc/params.h"
#include "web/rpc/replies.h"

namespace orvek::app {
class AppState;
}

namespace orvek::web {

struct RpcTasks;

// states.
void add_control_tasks(RpcTasks& tasks);
// load_config_cmd, save_config_cmd.
void add_config_tasks(RpcTasks& tasks);
// list_devices, rtl_gains, soapy_status, soapy_caps.
void add_device_tasks(RpcTasks& tasks);

// Receiver control: 200 null, or 422 with the engine's refusal for cu8_control and set_iq_recording.
Task<RpcReply> cu8_control_work(std::shared_ptr<app::AppState> app, BlockingPool& pool, Cu8Control p);
Task<RpcReply> set_iq_recording_work(std::shared_ptr<app::AppState> app, BlockingPool& pool, SetIqRecording p);
Task<RpcReply> stop_all_work(std::shared_ptr<app::AppState> app, BlockingPool& pool);
Task<RpcReply> restart_radio_work(std::shared_ptr<app::AppState> app, BlockingPool& pool, std::string radio_id);

// The configuration in the engine: 200 null, or 422 with the configuration error entries.
Task<RpcReply> apply_config_work(std::shared_ptr<app::AppState> app, BlockingPool& pool, config::AppConfig config);
Task<RpcReply> apply_patch_work(std::shared_ptr<app::AppState> app, BlockingPool& pool, ApplyPatch p);

}  // namespace orvek::web
