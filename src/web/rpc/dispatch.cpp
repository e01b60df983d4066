#include "web/rpc/dispatch.h"

#include <atomic>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app_core/app_state.h"
#include "app_core/ops.h"
#include "base/json/write.h"
#include "base/log.h"
#include "base/semaphore.h"
#include "base/unicode.h"
#include "base/version.h"
#include "commands/server_info.h"
#include "web/http/router.h"
#include "web/rpc/params.h"

namespace orvek::web {

namespace {

using commands::Command;

std::atomic<std::uint64_t> g_next_task_id{1};

RpcError aborted(std::uint64_t id, const TaskFailure& failure) {
  log::error(kRpcLogTarget, "RPC の処理が中断した: {}", rpc_task_failure_text(id, failure));
  return RpcError{500, std::string(kTaskAborted)};
}

// Waits for a slot of the console's job gate, then runs the job on the blocking pool and awaits it. The slot goes
// with the job, so a job whose caller is gone still holds it until it ends. A job that broke off is the row's
// own failure where it has one, else logged and answered 500.
Task<RpcOutcome> run_job(const RpcContext& ctx, commands::Job job) {
  Task<std::optional<Permit>> acquiring = ctx.console->rpc_gate.acquire();
  std::optional<Permit> permit = co_await std::move(acquiring);
  const std::uint64_t id = next_rpc_task_id();
  std::optional<TaskFailure> failure;
  if (!permit) {
    failure = TaskFailure{TaskFailure::Kind::Cancelled, {}};
  } else {
    JoinHandle<RpcReply> handle = spawn_blocking(
        ctx.blocking, [slot = std::move(*permit), run = std::move(job.run), app = ctx.console->app]() mutable {
          return run(app.get());
        });
    Task<Outcome<RpcReply>> joining = handle.join();
    Outcome<RpcReply> outcome = co_await std::move(joining);
    if (outcome) co_return std::move(*outcome);
    failure = std::move(outcome.error());
  }
  if (job.broke_off) co_return job.broke_off(rpc_task_failure_text(id, *failure));
  co_return std::unexpected(aborted(id, *failure));
}

// Runs an operation of the application core that locks the engine in a job of its own. The job does every step
// of the operation (for apply_config and apply_patch: the engine call, the file write and the notice), so a
// caller that is gone loses only the reply. A job that broke off (the operation's broken invariant) is answered
// like any other: 500 with the log record.
Task<RpcOutcome> guard_engine_op(const RpcContext& ctx, commands::EngineWork work) {
  Task<std::optional<Permit>> acquiring = ctx.console->rpc_gate.acquire();
  std::optional<Permit> permit = co_await std::move(acquiring);
  const std::uint64_t id = next_rpc_task_id();
  if (!permit) co_return std::unexpected(aborted(id, TaskFailure{TaskFailure::Kind::Cancelled, {}}));
  std::optional<TaskFailure> failure;
  try {
    Task<RpcReply> running = work.run(ctx.console->app, ctx.blocking);
    RpcReply reply = co_await std::move(running);
    co_return reply;
  } catch (const app::ops::EngineOpPanic& e) {
    failure = e.failure();
  } catch (const std::exception& e) {
    failure = TaskFailure{TaskFailure::Kind::Panicked, e.what()};
  }
  co_return std::unexpected(aborted(id, *failure));
}

// The console's own answers, for the rows without shared work.
RpcOutcome own_answer(const RpcContext& ctx, std::string_view name) {
  if (name == "server_info") {
    commands::ServerInfo info;
    info.version = std::string(kProgramVersion);
    info.mode = ctx.console->mode == 1 ? "headless" : "desktop";
    info.self_update = false;
    return commands::reply_server_info(info);
  }
  // The updater's commands: this console offers no update.
  return commands::reply_text(kNoWebUpdate, 422);
}

const Command* find_method(std::string_view name) {
  const Command* c = commands::find_command(name);
  return c && commands::on_web(c->offered) ? c : nullptr;
}

}  // namespace

const RpcTasks& default_rpc_tasks() {
  static const RpcTasks none;
  return none;
}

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
  const Command* m = find_method(name);
  if (!m) co_return std::unexpected(RpcError{404, "知らないコマンドです: " + name});
  if (m->needs_state && !ctx.console->app) {
    // A console is always started with its application; a missing one answers like a job that broke off.
    log::error(kRpcLogTarget, "RPC の処理が中断した: {} を動かすアプリケーションの状態が無い", name);
    co_return std::unexpected(RpcError{500, std::string(kTaskAborted)});
  }
  if (!m->prepare) co_return own_answer(ctx, name);
  std::expected<commands::Work, std::string> work = m->prepare(*m, params, commands::Road::web, ctx.tasks);
  if (!work) co_return std::unexpected(RpcError{400, std::string(kBadParams) + work.error()});
  if (auto* engine = std::get_if<commands::EngineWork>(&*work)) {
    Task<RpcOutcome> guarded = guard_engine_op(ctx, std::move(*engine));
    RpcOutcome out = co_await std::move(guarded);
    co_return out;
  }
  commands::Job& job = std::get<commands::Job>(*work);
  if (m->web_in_place) co_return job.run(ctx.console->app.get());
  Task<RpcOutcome> running = run_job(ctx, std::move(job));
  RpcOutcome out = co_await std::move(running);
  co_return out;
}

}  // namespace orvek::web
