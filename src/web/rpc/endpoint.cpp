/*
 * Turns one remote-call request into one HTTP response. The handler reads the body, checks the
 * declared type, parses the text and awaits the dispatcher, leaving at the first step that fails.
 * A failed body read is answered in plain text; from the type check on, errors are JSON objects
 * with an "error" key. The dispatcher's replies keep the status and content type they bring.
 */
#include "web/rpc/endpoint.h"

#include <utility>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "web/http/router.h"
#include "web/rpc/dispatch.h"
#include "commands/registry.h"
#include "commands/replies.h"

namespace orvek::web {

namespace {

constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
constexpr std::string_view kBufferFailed = "Failed to buffer the request body: ";

Response text_response(int status, std::string text) {
  return Response{status, {{"Content-Type", std::string(kTextContentType)}}, std::move(text)};
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Response rpc_name_not_utf8() { return text_response(400, "Invalid URL: Invalid UTF-8 in `name`"); }

bool is_json_content_type(const RequestView& request) {
  const std::string* found = nullptr;
  for (const HeaderField& h : request.headers) {
    if (!iequals_ascii(h.name, "Content-Type")) continue;
    if (found) return false;  // two or more, whatever they say
    found = &h.value;
  }
  // A missing header leaves the pointer null and is refused like a wrong type.
  if (!found || !is_visible_ascii(*found)) return false;
  // Parameters are cut off before the blanks are trimmed, so "Application/JSON ; charset=utf-8"
  // becomes "Application/JSON " and then matches, while "application/json-seq" does not.
  std::string_view essence(*found);
  if (auto semi = essence.find(';'); semi != std::string_view::npos) essence = essence.substr(0, semi);
  while (!essence.empty() && is_blank_byte(essence.front())) essence.remove_prefix(1);
  while (!essence.empty() && is_blank_byte(essence.back())) essence.remove_suffix(1);
  return iequals_ascii(essence, "application/json");
}

std::expected<json::Value, RpcError> parse_rpc_body(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(RpcError{400, "本文を JSON として読めません: " + parsed.error().message()});
  // Valid JSON of another kind, such as [1] or "x", is refused here, so the dispatcher can count
  // on an object.
  if (parsed->kind() != json::Kind::object) return std::unexpected(RpcError{400, std::string(kBodyNotObject)});
  return std::move(*parsed);
}

Response rpc_error_response(const RpcError& error) {
  std::string body;
  body.reserve(commands::kReplyReserve);
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.string(error.message);
  w.end_object();
  return Response{error.status, {{"Content-Type", std::string(commands::kJsonContentType)}}, std::move(body)};
}

Response rpc_reply_response(commands::Reply reply) {
  return Response{reply.status, {{"Content-Type", std::string(reply.content_type)}}, std::move(reply.body)};
}

Task<Response> rpc_handler(std::shared_ptr<ConsoleState> state, std::string name, Exchange& exchange,
                           BlockingPool& blocking) {
  std::string body;
  // Without a reader the body stays empty and goes through the same checks below.
  if (exchange.read_body) {
    auto read = exchange.read_body(exchange.body_limit);
    auto got = co_await std::move(read);
    if (!got) {
      if (got.error() == BodyError::TooLarge)
        co_return text_response(413, std::string(kBufferFailed) + "length limit exceeded");
      co_return text_response(400, std::string(kBufferFailed) + "the connection closed before the body was complete");
    }
    body = std::move(*got);
  }
  // Checked after the read, so a body over the limit is answered 413 even when its type is wrong
  // too.
  if (!is_json_content_type(exchange.request)) co_return rpc_error_response(RpcError{415, std::string(kWrongContentType)});
  std::expected<json::Value, RpcError> params = parse_rpc_body(body);
  if (!params) co_return rpc_error_response(params.error());
  // The text is parsed: only the document travels on.
  std::string().swap(body);

  const RpcTasks& tasks = state->rpc_tasks ? *state->rpc_tasks : default_rpc_tasks();
  // The dispatcher takes the context by reference, so it must live in this coroutine's frame until
  // the await ends; its copy of `state` keeps the console alive meanwhile.
  const RpcContext ctx{state, blocking, tasks};
  Task<RpcOutcome> dispatched = dispatch_rpc(ctx, std::move(name), std::move(*params));
  RpcOutcome out = co_await std::move(dispatched);
  if (!out) co_return rpc_error_response(out.error());
  co_return rpc_reply_response(std::move(*out));
}

}  // namespace orvek::web
