#pragma once
// POST /api/rpc/{name}: the remote-call endpoint. Until its dispatcher exists it reads the body under the
// request's limit, as the endpoint will, and answers that no method is served yet.

#include <memory>
#include <string>

#include "base/task.h"
#include "web/http_view.h"

namespace orvek::web {

struct ConsoleState;
struct Exchange;

// 413 for a body over the exchange's limit, 400 for a broken one; otherwise 501 for now.
Task<Response> rpc_handler(std::shared_ptr<ConsoleState> state, std::string name, Exchange& exchange);

}  // namespace orvek::web
