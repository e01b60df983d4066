#include "web/rpc/dispatch.h"

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app_core/app_state.h"
#include "app_core/ops.h"
#include "base/json/write.h"
#include "base/log.h"
#include "base/semaphore.h"
#include "base/unicode.h"
#include "base/version.h"
#include "sdr/soapy_caps.h"
#include "web/http/router.h"
#include "web/rpc/receiver_tasks.h"

namespace orvek::web {

namespace {

using app::AppState;

std::atomic<std::uint64_t> g_next_task_id{1};

// A started job's id with how it ended.
template <class T>
struct Ended {
  std::uint64_t id = 0;
  Outcome<T> outcome;
};

// Waits for a slot of the console's job gate, then starts job() on the blocking pool and awaits it. The slot
// goes with the job, so a job whose caller is gone still holds it until it ends.
template <class F>
Task<Ended<std::invoke_result_t<F&>>> run_job(const RpcContext& ctx, F job) {
  using T = std::invoke_result_t<F&>;
  Task<std::optional<Permit>> acquiring = ctx.console->rpc_gate.acquire();
  std::optional<Permit> permit = co_await std::move(acquiring);
  const std::uint64_t id = next_rpc_task_id();
  if (!permit) co_return Ended<T>{id, std::unexpected(TaskFailure{TaskFailure::Kind::Cancelled, {}})};
  JoinHandle<T> handle =
      spawn_blocking(ctx.blocking, [slot = std::move(*permit), job = std::move(job)]() mutable { return job(); });
  Task<Outcome<T>> joining = handle.join();
  Outcome<T> outcome = co_await std::move(joining);
  co_return Ended<T>{id, std::move(outcome)};
}

RpcError aborted(std::uint64_t id, const TaskFailure& failure) {
  log::error(kRpcLogTarget, "RPC の処理が中断した: {}", rpc_task_failure_text(id, failure));
  return RpcError{500, std::string(kTaskAborted)};
}

// A method job that writes its own reply; a job that broke off is logged and answered 500.
template <class F>
Task<RpcOutcome> run_rpc_task(const RpcContext& ctx, F job) {
  Task<Ended<RpcReply>> running = run_job(ctx, std::move(job));
  Ended<RpcReply> ended = co_await std::move(running);
  if (!ended.outcome) co_return std::unexpected(aborted(ended.id, ended.outcome.error()));
  co_return std::move(*ended.outcome);
}

using Row = Task<RpcOutcome> (*)(const RpcContext&, json::Value&);

// ---- methods that run a job of RpcTasks ----

template <auto Member, auto Write>
Task<RpcOutcome> job_row(const RpcContext& ctx, json::Value&) {
  auto job = [fn = ctx.tasks.*Member, app = ctx.console->app]() { return Write(fn(*app)); };
  Task<RpcOutcome> run = run_rpc_task(ctx, std::move(job));
  RpcOutcome out = co_await std::move(run);
  co_return out;
}

template <class P, auto Member, auto Write>
Task<RpcOutcome> job_row_with(const RpcContext& ctx, json::Value& params) {
  std::expected<P, RpcError> read = read_params<P>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto job = [fn = ctx.tasks.*Member, app = ctx.console->app, p = std::move(*read)]() mutable {
    return Write(fn(*app, std::move(p)));
  };
  Task<RpcOutcome> run = run_rpc_task(ctx, std::move(job));
  RpcOutcome out = co_await std::move(run);
  co_return out;
}

// ---- device operations: a job that broke off is a failure value of the method ----

Task<RpcOutcome> list_devices_row(const RpcContext& ctx, json::Value&) {
  auto job = [fn = ctx.tasks.list_devices, app = ctx.console->app]() { return fn(*app); };
  Task<Ended<sdr::DeviceListing>> running = run_job(ctx, std::move(job));
  Ended<sdr::DeviceListing> ended = co_await std::move(running);
  if (!ended.outcome) {
    // No devices, and why, where the per-family failures stand.
    sdr::DeviceListing failed;
    failed.errors.push_back(
        fmt::format(fmt::runtime(app::ops::kListingAborted), rpc_task_failure_text(ended.id, ended.outcome.error())));
    co_return reply_device_list(failed);
  }
  co_return reply_device_list(*ended.outcome);
}

template <class P, class R, auto Member, auto Write>
Task<RpcOutcome> device_row(const RpcContext& ctx, json::Value& params) {
  std::expected<P, RpcError> read = read_params<P>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto job = [fn = ctx.tasks.*Member, app = ctx.console->app, p = std::move(*read)]() mutable {
    return fn(*app, std::move(p));
  };
  Task<Ended<R>> running = run_job(ctx, std::move(job));
  Ended<R> ended = co_await std::move(running);
  if (!ended.outcome) co_return Write(R(std::unexpect, rpc_task_failure_text(ended.id, ended.outcome.error())));
  co_return Write(*ended.outcome);
}

// ---- engine operations ----

// Runs an operation of the application core that locks the engine in a job of its own. The job does every step
// of the operation (for apply_config and apply_patch: the engine call, the file write and the notice), so a
// caller that is gone loses only the reply. A job that broke off (the operation's broken invariant) is answered
// like any other: 500 with the log record.
Task<RpcOutcome> guard_engine_op(const RpcContext& ctx, Task<RpcReply> work) {
  Task<std::optional<Permit>> acquiring = ctx.console->rpc_gate.acquire();
  std::optional<Permit> permit = co_await std::move(acquiring);
  const std::uint64_t id = next_rpc_task_id();
  if (!permit) co_return std::unexpected(aborted(id, TaskFailure{TaskFailure::Kind::Cancelled, {}}));
  std::optional<TaskFailure> failure;
  try {
    RpcReply reply = co_await std::move(work);
    co_return reply;
  } catch (const app::ops::EngineOpPanic& e) {
    failure = e.failure();
  } catch (const std::exception& e) {
    failure = TaskFailure{TaskFailure::Kind::Panicked, e.what()};
  }
  co_return std::unexpected(aborted(id, *failure));
}

template <class P, auto Work>
Task<RpcOutcome> engine_row(const RpcContext& ctx, json::Value& params) {
  std::expected<P, RpcError> read = read_params<P>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  Task<RpcReply> work = Work(ctx.console->app, ctx.blocking, std::move(*read));
  Task<RpcOutcome> guarded = guard_engine_op(ctx, std::move(work));
  RpcOutcome out = co_await std::move(guarded);
  co_return out;
}

Task<RpcOutcome> apply_config_row(const RpcContext& ctx, json::Value& params) {
  std::expected<Config, RpcError> read = read_params<Config>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  Task<RpcReply> work = apply_config_work(ctx.console->app, ctx.blocking, std::move(read->config));
  Task<RpcOutcome> guarded = guard_engine_op(ctx, std::move(work));
  RpcOutcome out = co_await std::move(guarded);
  co_return out;
}

Task<RpcOutcome> restart_radio_row(const RpcContext& ctx, json::Value& params) {
  std::expected<RadioId, RpcError> read = read_params<RadioId>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  Task<RpcReply> work = restart_radio_work(ctx.console->app, ctx.blocking, std::move(read->radio_id));
  Task<RpcOutcome> guarded = guard_engine_op(ctx, std::move(work));
  RpcOutcome out = co_await std::move(guarded);
  co_return out;
}

Task<RpcOutcome> stop_all_row(const RpcContext& ctx, json::Value&) {
  Task<RpcReply> work = stop_all_work(ctx.console->app, ctx.blocking);
  Task<RpcOutcome> guarded = guard_engine_op(ctx, std::move(work));
  RpcOutcome out = co_await std::move(guarded);
  co_return out;
}

// ---- answered in place ----

Task<RpcOutcome> server_info_row(const RpcContext& ctx, json::Value&) {
  ServerInfo info;
  info.version = std::string(kProgramVersion);
  info.mode = ctx.console->mode == 1 ? "headless" : "desktop";
  info.self_update = false;
  co_return reply_server_info(info);
}

Task<RpcOutcome> app_version_row(const RpcContext&, json::Value&) { co_return reply_text(kProgramVersion, 200); }

Task<RpcOutcome> watch_constellation_row(const RpcContext& ctx, json::Value&) {
  app::ops::watch_constellation(*ctx.console->app);
  co_return reply_null();
}

Task<RpcOutcome> no_web_update_row(const RpcContext&, json::Value&) { co_return reply_text(kNoWebUpdate, 422); }

struct Method {
  std::string_view name;
  Row run;
  bool needs_app = true;
};

const Method kMethods[] = {
    {"list_devices", list_devices_row},
    {"rtl_gains", device_row<Serial, std::expected<std::vector<float>, std::string>, &RpcTasks::rtl_gains,
                             reply_rtl_gains>},
    {"soapy_status", job_row<&RpcTasks::soapy_status, reply_soapy_status>},
    {"soapy_caps", device_row<SoapyCaps, std::expected<sdr::SoapyDeviceCaps, std::string>, &RpcTasks::soapy_caps,
                              reply_soapy_caps>},
    {"get_presets", job_row<&RpcTasks::get_presets, reply_presets>},
    {"save_preset", job_row_with<SavePreset, &RpcTasks::save_preset, reply_save_preset>},
    {"delete_preset", job_row_with<Id, &RpcTasks::delete_preset, reply_presets>},
    {"import_preset_text", job_row_with<ImportPresetText, &RpcTasks::import_preset_text, reply_import_preset>},
    {"export_preset_text", job_row_with<Id, &RpcTasks::export_preset_text, reply_export_preset_text>},
    {"load_config_cmd", job_row<&RpcTasks::load_config, reply_config>},
    {"save_config_cmd", job_row_with<Config, &RpcTasks::save_config, reply_config_result>},
    {"apply_config", apply_config_row},
    {"apply_patch", engine_row<ApplyPatch, apply_patch_work>},
    {"restart_radio", restart_radio_row},
    {"stop_all", stop_all_row},
    {"set_iq_recording", engine_row<SetIqRecording, set_iq_recording_work>},
    {"cu8_control", engine_row<Cu8Control, cu8_control_work>},
    {"watch_constellation", watch_constellation_row},
    {"states", job_row<&RpcTasks::states, reply_states>},
    {"get_voice_tuning", job_row<&RpcTasks::get_voice_tuning, reply_voice_tuning>},
    {"set_voice_tuning", job_row_with<SetVoiceTuning, &RpcTasks::set_voice_tuning, reply_unit_or_message>},
    {"clear_channel_gains", job_row<&RpcTasks::clear_channel_gains, reply_unit_or_message>},
    {"tuning_preview", job_row_with<TuningPreview, &RpcTasks::tuning_preview, reply_tuning_preview>},
    {"app_version", app_version_row, false},
    {"server_info", server_info_row, false},
    {"check_path", job_row_with<CheckPath, &RpcTasks::check_path, reply_unit_or_message>},
    {"list_output_files", job_row<&RpcTasks::list_output_files, reply_output_files>},
    {"read_jsonl", job_row_with<ReadJsonl, &RpcTasks::read_jsonl, reply_jsonl_chunk>},
    {"list_calls", job_row_with<ListCalls, &RpcTasks::list_calls, reply_calls>},
    {"update_check", no_web_update_row, false},
    {"update_install", no_web_update_row, false},
};

const Method* find_method(std::string_view name) {
  for (const Method& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

std::uint64_t next_rpc_task_id() { return g_next_task_id.fetch_add(1, std::memory_order_relaxed); }

std::string rpc_task_failure_text(std::uint64_t id, const TaskFailure& failure) {
  switch (failure.kind) {
    case TaskFailure::Kind::Cancelled: return fmt::format("task {} was cancelled", id);
    case TaskFailure::Kind::Panicked: {
      if (failure.message.empty()) return fmt::format("task {} panicked", id);
      std::string quoted;
      json::Writer w(quoted);
      w.string(utf8_lossy(failure.message));
      return fmt::format("task {} panicked with message {}", id, quoted);
    }
  }
  return fmt::format("task {} panicked", id);
}

bool is_rpc_method(std::string_view name) { return find_method(name) != nullptr; }

Task<RpcOutcome> dispatch_rpc(const RpcContext& ctx, std::string name, json::Value params) {
  const Method* m = find_method(name);
  if (!m) co_return std::unexpected(RpcError{404, "知らないコマンドです: " + name});
  if (m->needs_app && !ctx.console->app) {
    // A console is always started with its application; a missing one answers like a job that broke off.
    log::error(kRpcLogTarget, "RPC の処理が中断した: {} を動かすアプリケーションの状態が無い", name);
    co_return std::unexpected(RpcError{500, std::string(kTaskAborted)});
  }
  Task<RpcOutcome> run = m->run(ctx, params);
  RpcOutcome out = co_await std::move(run);
  co_return out;
}

}  // namespace orvek::web
