#include "desktop/commands/command_call.h"

namespace orvek::desktop::commands {

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, error);
}

std::string missing_state_text(std::string_view command, std::string_view param) {
  return fmt::format("command {} needs `{}`, which is not registered", command, param);
}

std::optional<std::string> Call::text(std::size_t i) {
  return arg(i, [](const json::Value& v) { return json::read_string(v, kCommandRead); });
}

std::optional<std::optional<std::string>> Call::text_or_null(std::size_t i) {
  return arg(i, [](const json::Value& v) { return json::read_optional_string(v, kCommandRead); });
}

std::optional<bool> Call::boolean(std::size_t i) {
  return arg(i, [](const json::Value& v) { return json::read_bool(v, kCommandRead); });
}

std::optional<std::uint64_t> Call::integer(std::size_t i) {
  return arg(i, [](const json::Value& v) { return json::read_u64(v, kCommandRead); });
}

std::optional<std::optional<std::vector<std::string>>> Call::text_list_or_null(std::size_t i) {
  return arg(i, [](const json::Value& v) -> json::ReadResult<std::optional<std::vector<std::string>>> {
    if (v.is_null()) return std::optional<std::vector<std::string>>();
    auto list = json::read_list<std::string>(v, kCommandRead,
                                             [](const json::Value& e) { return json::read_string(e, kCommandRead); });
    if (!list) return std::unexpected(std::move(list.error()));
    return std::optional<std::vector<std::string>>(std::move(*list));
  });
}

std::optional<std::optional<bool>> Call::bool_or_null(std::size_t i) {
  return arg(i, [](const json::Value& v) -> json::ReadResult<std::optional<bool>> {
    if (v.is_null()) return std::optional<bool>();
    auto b = json::read_bool(v, kCommandRead);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::optional<bool>(*b);
  });
}

void answer(Call& call, web::RpcReply reply) {
  if (reply.status == 200) call.resolve_json(std::move(reply.body));
  else call.reject_json(std::move(reply.body));
}

}  // namespace orvek::desktop::commands
