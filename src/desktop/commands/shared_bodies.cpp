// The bodies of the commands whose work the command table holds: one body per way of running, for every such row.
// Each checks the state, reads the arguments on the desktop's road (the first missing or bad key rejects the call,
// before anything runs) and answers with the row's reply: a 200 resolves, any other status rejects. Inline rows run
// their job on the main thread; task rows run it in the task, task + pool rows on the blocking pool ("処理が中断しました: …"
// when it broke off); a device look-up always runs on the pool and answers a job that broke off as its own
// failure; an engine operation is awaited, and its broken invariant ends the task (the dispatcher answers it).

#include <optional>
#include <utility>
#include <variant>

#include "base/invariant.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/query_bodies.h"

namespace orvek::desktop::commands {

namespace {

const registry::StandIns& stand_ins(const CommandContext& ctx) {
  static const registry::StandIns kNone;
  return ctx.stand_ins ? *ctx.stand_ins : kNone;
}

std::optional<registry::Work> prepared(const CommandContext& ctx, Call& call) {
  const registry::Command& row = call.spec();
  if (row.needs_state && !call.has(ctx.state, "state")) return std::nullopt;
  std::expected<registry::Work, std::string> work =
      row.prepare(row, call.invocation().args(), registry::Road::desktop, stand_ins(ctx));
  if (!work) {
    call.reject_text(work.error());
    return std::nullopt;
  }
  return std::move(*work);
}

void run_inline(const CommandContext& ctx, Call& call) {
  std::optional<registry::Work> work = prepared(ctx, call);
  if (!work) return;
  answer(call, std::get<registry::Job>(*work).run(ctx.state.get()));
}

// Named locals throughout: g++ 12 destroys some temporaries of a co_await expression twice.
Task<void> run_task(std::shared_ptr<const CommandContext> ctx, Call& call) {
  std::optional<registry::Work> work = prepared(*ctx, call);
  if (!work) co_return;
  if (auto* engine = std::get_if<registry::EngineWork>(&*work)) {
    Task<registry::Reply> running = engine->run(ctx->state, ctx->runtime->blocking());
    registry::Reply reply = co_await std::move(running);
    answer(call, std::move(reply));
    co_return;
  }
  registry::Job& job = std::get<registry::Job>(*work);
  auto on_state = [run = job.run, state = ctx->state] { return run(state.get()); };
  if (job.broke_off) {
    JoinHandle<registry::Reply> handle = spawn_blocking(ctx->runtime->blocking(), std::move(on_state));
    Task<Outcome<registry::Reply>> joining = handle.join();
    Outcome<registry::Reply> outcome = co_await std::move(joining);
    answer(call, outcome ? std::move(*outcome) : job.broke_off(outcome.error().description()));
    co_return;
  }
  if (call.spec().runs == registry::Runs::task) {
    answer(call, on_state());
    co_return;
  }
  Task<std::optional<registry::Reply>> running = on_pool_or_aborted(*ctx, call, std::move(on_state));
  std::optional<registry::Reply> reply = co_await std::move(running);
  if (reply) answer(call, std::move(*reply));
}

void add_shared(CommandBodies& b, bool inline_rows) {
  for (const registry::Command& row : registry::command_table()) {
    if (!row.prepare || !registry::on_desktop(row.offered)) continue;
    const bool is_inline = row.runs == registry::Runs::inline_call;
    if (is_inline != inline_rows) continue;
    auto added = is_inline ? b.add_inline(row.name, run_inline) : b.add_task(row.name, run_task);
    if (!added) broken_invariant(added.error());
  }
}

}  // namespace

void add_shared_inline_bodies(CommandBodies& b) { add_shared(b, true); }
void add_shared_task_bodies(CommandBodies& b) { add_shared(b, false); }

}  // namespace orvek::desktop::commands
