// The two web console commands as the page calls them: "set_web_console" changes the stored settings and brings
// the running console in line, "web_console" reports its state. Both run over the program's console slot; a
// refusal is the message text.

#include <memory>
#include <string>
#include <utility>

#include "base/invariant.h"
#include "commands/console_host.h"
#include "desktop/commands/command_bodies.h"

namespace orvek::desktop::commands {

namespace {

Task<void> set_web_console_body(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->web_console, "console")) co_return;
  json::Value args = call.invocation().args();
  Task<std::expected<std::string, std::string>> setting = ctx->web_console->set_web_console(std::move(args));
  std::expected<std::string, std::string> status = co_await std::move(setting);
  if (status) call.resolve_json(std::move(*status));
  else call.reject_text(status.error());
}

Task<void> web_console_body(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->web_console, "console")) co_return;
  Task<std::string> reading = ctx->web_console->web_console();
  std::string status = co_await std::move(reading);
  call.resolve_json(std::move(status));
}

}  // namespace

void add_web_console_bodies(CommandBodies& b) {
  if (auto added = b.add_task("set_web_console", set_web_console_body); !added) broken_invariant(added.error());
  if (auto added = b.add_task("web_console", web_console_body); !added) broken_invariant(added.error());
}

}  // namespace orvek::desktop::commands
