#pragma once
// POST /api/rpc/{name}: the remote-call endpoint. It reads the body whole under the request's limit, checks that
// it is declared as JSON and is one JSON object, and hands name and object to the dispatcher; it adds nothing of
// its own to any method. Its refusals before the body is parsed are plain text, every later answer JSON.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/task.h"
#include "web/http_view.h"
#include "web/rpc/rpc_error.h"

namespace orvek {
class BlockingPool;
}
namespace orvek::commands {
struct Reply;
}

namespace orvek::web {

struct ConsoleState;
struct Exchange;

inline constexpr std::string_view kWrongContentType = "Content-Type は application/json にしてください";
inline constexpr std::string_view kBodyNotObject = "本文は JSON のオブジェクトにしてください";

// 400 plain text for a method name that is not UTF-8 once percent-decoded; nothing else is read.
Response rpc_name_not_utf8();

// Exactly one Content-Type field, all of it tab or 32..126, and "application/json" (any letter case) before the
// first ";" once blanks are trimmed.
bool is_json_content_type(const RequestView& request);

// The body as one JSON object, or the 400 that names why it is not.
std::expected<json::Value, RpcError> parse_rpc_body(std::string_view body);

// {"error": message} with its status, as JSON.
Response rpc_error_response(const RpcError& error);
Response rpc_reply_response(commands::Reply reply);

// The handler; `blocking` runs the methods' jobs.
Task<Response> rpc_handler(std::shared_ptr<ConsoleState> state, std::string name, Exchange& exchange,
                           BlockingPool& blocking);

}  // namespace orvek::web
