/*
 * Readers of fixed types built on Call::arg, and the step that turns a shared command's reply into
 * the page's answer. Each reader passes kCommandRead, which gives rejections the desktop's
 * wording. Since arg does the rejecting, an empty result tells a body to stop without answering
 * again.
 */
#include "desktop/commands/command_call.h"

namespace orvek::desktop::commands {

std::string missing_state_text(std::string_view command, std::string_view param) {
  return fmt::format("command {} needs `{}`, which is not registered", command, param);
}

std::optional<std::string> Call::text(std::size_t i) {
  return arg(i, [](const json::Value& v) { return json::read_string(v, kCommandRead); });
}

// The outer optional is empty when the call was rejected, the inner one when the page sent null or
// left out a key that takes null.
std::optional<std::optional<std::string>> Call::text_or_null(std::size_t i) {
  return arg(i, [](const json::Value& v) { return json::read_optional_string(v, kCommandRead); });
}

std::optional<bool> Call::boolean(std::size_t i) {
  return arg(i, [](const json::Value& v) { return json::read_bool(v, kCommandRead); });
}

// Gives any unsigned 64-bit value; a narrower limit is for the body to check.
std::optional<std::uint64_t> Call::integer(std::size_t i) {
  return arg(i, [](const json::Value& v) { return json::read_u64(v, kCommandRead); });
}

std::optional<std::optional<std::vector<std::string>>> Call::text_list_or_null(std::size_t i) {
  return arg(i, [](const json::Value& v) { return registry::forms::read_optional_texts(v, kCommandRead); });
}

std::optional<std::optional<bool>> Call::bool_or_null(std::size_t i) {
  return arg(i, [](const json::Value& v) { return registry::forms::read_optional_boolean(v, kCommandRead); });
}

// The body is JSON text already and goes out as it is; reject_text would wrap it in a string once
// more.
void answer(Call& call, registry::Reply reply) {
  if (reply.status == 200) call.resolve_json(std::move(reply.body));
  else call.reject_json(std::move(reply.body));
}

}  // namespace orvek::desktop::commands
