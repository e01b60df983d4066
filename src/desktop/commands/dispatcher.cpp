#include "desktop/commands/dispatcher.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app_core/ops.h"
#include "base/log.h"
#include "desktop/commands/command_bodies.h"

namespace orvek::desktop::commands {

namespace {

constexpr std::string_view kLogTarget = "orvek_app";

// Owns the call for the task's whole life; a body that throws is a broken invariant of its own, but the page
// still gets its one answer: an engine job that broke off with the engine's text, anything else with what was
// thrown.
Task<void> run_task(std::shared_ptr<const CommandContext> ctx, const registry::Command* spec, TaskBody body,
                    shell::Invocation inv) {
  Call call(inv, *spec);
  std::optional<std::string> failure;
  try {
    Task<void> running = body(ctx, call);
    co_await std::move(running);
  } catch (const app::ops::EngineOpPanic&) {
    failure = std::string(app::ops::kEngineOpPanicked);
  } catch (const std::exception& e) {
    failure = std::string(e.what());
  } catch (...) {
    failure = std::string("unknown failure");
  }
  if (failure) log::error(kLogTarget, "コマンド {} のタスクが中断した: {}", spec->name, *failure);
  if (!inv.answered()) inv.reject(json::Value(failure ? *failure : std::string("no answer")));
}

}  // namespace

bool invoke_handler(const std::shared_ptr<const CommandContext>& ctx, shell::Invocation& inv) {
  const registry::Command* spec = find_desktop_command(inv.command());
  if (!spec) return false;
  const CommandBodies::Body* body = ctx->bodies->find(*spec);
  if (!body) return false;
  if (const auto* run = std::get_if<InlineBody>(body)) {
    Call call(inv, *spec);
    (*run)(*ctx, call);
    if (!inv.answered()) {
      log::error(kLogTarget, "コマンド {} が答えなかった", spec->name);
      inv.reject(json::Value("no answer"));
    }
    return true;
  }
  if (!ctx->runtime) {
    inv.reject(json::Value(missing_state_text(spec->name, "runtime")));
    return true;
  }
  const TaskBody& task = std::get<TaskBody>(*body);
  (void)spawn(*ctx->runtime, run_task(ctx, spec, task, std::move(inv)));
  return true;
}

shell::InvokeHandler make_invoke_handler(CommandContext context) {
  if (!context.bodies) context.bodies = std::make_shared<const CommandBodies>(builtin_bodies());
  auto ctx = std::make_shared<const CommandContext>(std::move(context));
  return [ctx](shell::Invocation& inv) { return invoke_handler(ctx, inv); };
}

}  // namespace orvek::desktop::commands
