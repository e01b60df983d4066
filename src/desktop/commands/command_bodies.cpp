/*
 * Stores command bodies in slots parallel to the command table, so that a lookup by name and one
 * by row end at the same index. The public add and replace functions wrap the callable in the
 * variant and leave all checks to the private add, which reports a refusal as text for the caller
 * to act on.
 */
#include "desktop/commands/command_bodies.h"

#include <fmt/format.h>

namespace orvek::desktop::commands {

// A row that exists but is not offered on the desktop counts as unknown, so it can neither be
// given a body nor be found by name.
const registry::Command* find_desktop_command(std::string_view name) {
  const registry::Command* c = registry::find_command(name);
  return c && registry::on_desktop(c->offered) ? c : nullptr;
}

std::expected<void, std::string> CommandBodies::add(std::string_view name, Body body, bool replace) {
  const registry::Command* spec = find_desktop_command(name);
  if (!spec) return std::unexpected(fmt::format("no command {} in the table", name));
  // Only inline or not is compared, so a row whose work goes to the pool takes a TaskBody just
  // like a plain task row.
  const bool is_inline = std::holds_alternative<InlineBody>(body);
  if (is_inline != (spec->runs == registry::Runs::inline_call))
    return std::unexpected(fmt::format("command {} runs as {}", name, registry::to_string(spec->runs)));
  // The slot is written only after every check has passed, so a refused call leaves the earlier
  // body in place.
  std::optional<Body>& slot = bodies_[registry::row_index(*spec)];
  if (slot && !replace) return std::unexpected(fmt::format("command {} already has a body", name));
  if (!slot && replace) return std::unexpected(fmt::format("command {} has no body to replace", name));
  slot = std::move(body);
  return {};
}

std::expected<void, std::string> CommandBodies::add_inline(std::string_view name, InlineBody body) {
  return add(name, Body(std::in_place_type<InlineBody>, std::move(body)), false);
}

std::expected<void, std::string> CommandBodies::add_task(std::string_view name, TaskBody body) {
  return add(name, Body(std::in_place_type<TaskBody>, std::move(body)), false);
}

std::expected<void, std::string> CommandBodies::replace_task(std::string_view name, TaskBody body) {
  return add(name, Body(std::in_place_type<TaskBody>, std::move(body)), true);
}

const CommandBodies::Body* CommandBodies::find(std::string_view name) const {
  const registry::Command* spec = find_desktop_command(name);
  return spec ? find(*spec) : nullptr;
}

// The pointer leads into the slot itself: it stays good as long as this object does, and a later
// replacement shows through it. The row has to come from the command table, as its index is used
// unchecked.
const CommandBodies::Body* CommandBodies::find(const registry::Command& row) const {
  const std::optional<Body>& slot = bodies_[registry::row_index(row)];
  return slot ? &*slot : nullptr;
}

}  // namespace orvek::desktop::commands
