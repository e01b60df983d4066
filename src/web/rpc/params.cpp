/*
 * Answers what a method's body holds by looking at its command row: a row with a `record_json`
 * reader takes parameters, one without takes none.
 */
#include "web/rpc/params.h"

#include "commands/registry.h"

namespace orvek::web {

namespace {

const commands::Command* web_row(std::string_view method) {
  const commands::Command* c = commands::find_command(method);
  return c && commands::on_web(c->offered) ? c : nullptr;
}

}  // namespace

bool has_params(std::string_view method) {
  const commands::Command* c = web_row(method);
  return c && c->record_json;
}

// Not the negation of has_params: a name not offered on the web is false in both.
bool takes_no_params(std::string_view method) {
  const commands::Command* c = web_row(method);
  return c && !c->record_json;
}

std::expected<std::string, RpcError> read_params_as_json(std::string_view method, const json::Value& body) {
  const commands::Command* c = web_row(method);
  // A method that takes no parameters gets the same 404 as an unknown name.
  if (!c || !c->record_json) return std::unexpected(RpcError{404, "知らないコマンドです: " + std::string(method)});
  std::expected<std::string, std::string> r = c->record_json(body);
  if (!r) return std::unexpected(RpcError{400, std::string(kBadParams) + r.error()});
  return std::move(*r);
}

}  // namespace orvek::web
