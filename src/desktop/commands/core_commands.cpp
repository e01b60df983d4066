// The inline commands: the command table's rows with shared work that the desktop runs on the main thread
// (library status, version, constellation lease, receiver states, presets, the configuration file, voice tuning),
// and the desktop's own fixed answers.

#include <string>
#include <utility>

#include "base/invariant.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/page_commands.h"
#include "desktop/update/commands/update_commands.h"

namespace orvek::desktop::commands {

namespace {

void storage_access(const CommandContext&, Call& call) { call.resolve_json(R"({"needed":false,"granted":true})"); }

void request_storage_access(const CommandContext&, Call& call) { call.resolve_null(); }

// Read and dropped: the page's other platforms raise the audio thread's priority with it.
void audio_priority(const CommandContext&, Call& call) {
  if (!call.boolean(0)) return;
  call.resolve_null();
}

}  // namespace

void add_core_bodies(CommandBodies& b) {
  add_shared_inline_bodies(b);
  const std::pair<std::string_view, InlineBody> rows[] = {
      {"storage_access", storage_access},
      {"request_storage_access", request_storage_access},
      {"audio_priority", audio_priority},
  };
  for (const auto& [name, body] : rows) {
    auto added = b.add_inline(name, body);
    if (!added) broken_invariant(added.error());
  }
}

CommandBodies builtin_bodies() {
  CommandBodies b;
  add_core_bodies(b);
  add_shared_task_bodies(b);
  add_audio_bodies(b);
  add_web_console_bodies(b);
  add_update_bodies(b);
  add_diagnostics_bodies(b);
  add_query_bodies(b);
  add_page_bodies(b);
  return b;
}

}  // namespace orvek::desktop::commands
