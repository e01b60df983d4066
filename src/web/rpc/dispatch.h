#pragma once
// The remote-call dispatcher: one call by method name and body object to exactly one outcome, a reply (200 or
// 422 with its JSON) or an RpcError (404 for a name outside the method table, 400 for unreadable parameters, 500
// for a task that broke off). Everything that can block runs on the blocking pool, one job per call, and at most
// `kRpcTaskLimit` (web/http/router.h) jobs of one console run at once (the rest wait in arrival order). A started job runs to its
// end and keeps its effects even when nobody awaits its result any more (the browser went away).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/files.h"
#include "app_core/preset_results.h"
#include "app_core/soapy_status.h"
#include "app_core/tuning_preview.h"
#include "audio_dsp/denoise.h"
#include "base/json/value.h"
#include "base/task.h"
#include "config/config.h"
#include "config/config_check.h"
#include "config/preset_library.h"
#include "config/preset_validate.h"
#include "engine/states.h"
#include "sdr/device_listing.h"
#include "web/rpc/params.h"
#include "web/rpc/replies.h"
#include "web/rpc/rpc_error.h"

namespace orvek::app {
class AppState;
}
namespace orvek::sdr {
struct SoapyDeviceCaps;
}

namespace orvek::web {

struct ConsoleState;

inline constexpr std::string_view kRpcLogTarget = "orvek_web::rpc";
// The body of every call whose job broke off.
inline constexpr std::string_view kTaskAborted = "処理が中断しました";
inline constexpr std::string_view kNoWebUpdate = "この環境では、web console からの更新は使えません";

// The blocking work behind the methods that run a job: each takes the application state and the method's
// parameter record (moved in) and returns what the method's writer answers. A job that throws has broken off.
// The console holds the program's own (`default_rpc_tasks`); tests put fakes in their place.
struct RpcTasks {
  using App = app::AppState;
  template <class R>
  using Job = std::function<R(App&)>;
  template <class R, class P>
  using JobWith = std::function<R(App&, P)>;
  using Message = std::expected<void, std::string>;

  // Device look-ups behind the operations of the same names.
  Job<sdr::DeviceListing> list_devices;
  JobWith<std::expected<std::vector<float>, std::string>, Serial> rtl_gains;
  Job<app::SoapyStatus> soapy_status;
  JobWith<std::expected<sdr::SoapyDeviceCaps, std::string>, SoapyCaps> soapy_caps;
  // Presets.
  Job<std::expected<config::PresetList, std::string>> get_presets;
  JobWith<std::expected<app::SavedPreset, std::vector<config::PresetError>>, SavePreset> save_preset;
  JobWith<std::expected<config::PresetList, std::string>, Id> delete_preset;
  JobWith<std::expected<app::SavedPreset, app::ImportError>, ImportPresetText> import_preset_text;
  JobWith<std::expected<app::ExportedPreset, std::string>, Id> export_preset_text;
  // The configuration file.
  Job<config::AppConfig> load_config;
  JobWith<std::expected<void, std::vector<config::ConfigErrorEntry>>, Config> save_config;
  // Receivers, voice tuning, paths and output files.
  Job<std::vector<engine::RadioStateEntry>> states;
  Job<audio_dsp::Params> get_voice_tuning;
  JobWith<Message, SetVoiceTuning> set_voice_tuning;
  Job<Message> clear_channel_gains;
  JobWith<std::expected<app::PreviewResult, std::string>, TuningPreview> tuning_preview;
  JobWith<Message, CheckPath> check_path;
  Job<std::vector<app::OutputFile>> list_output_files;
  JobWith<std::expected<app::JsonlChunk, std::string>, ReadJsonl> read_jsonl;
  JobWith<std::vector<app::CallRecord>, ListCalls> list_calls;
};

// The program's jobs. Those whose operation this build does not have yet break off (500) with a log record
// naming the method.
const RpcTasks& default_rpc_tasks();

using RpcOutcome = std::expected<RpcReply, RpcError>;

// What one call runs with: the console (application state, mode, the job gate), the pool its jobs run on and
// the jobs.
struct RpcContext {
  std::shared_ptr<ConsoleState> console;
  BlockingPool& blocking;
  const RpcTasks& tasks;
};

// `params` is the request's body object.
Task<RpcOutcome> dispatch_rpc(const RpcContext& ctx, std::string name, json::Value params);

// A blocking job's id, unique in the process, in the order the jobs were started.
std::uint64_t next_rpc_task_id();
// How the log and a device method's failure describe a job that broke off: "task {id} was cancelled",
// "task {id} panicked" or "task {id} panicked with message {the message as a JSON string}".
std::string rpc_task_failure_text(std::uint64_t id, const TaskFailure& failure);

// True for the exact bytes of one of the 31 method names.
bool is_rpc_method(std::string_view name);

}  // namespace orvek::web
