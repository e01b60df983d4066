#pragma once
// GET /api/events: the event feed's WebSocket. Until the feed exists, a WebSocket upgrade takes the connection
// over from the server and holds it, silent, until the console stops; anything else is refused.

#include <memory>

#include "base/task.h"
#include "web/http_view.h"

namespace orvek::web {

struct ConsoleState;
struct Exchange;

Task<Response> events_ws(std::shared_ptr<ConsoleState> state, Exchange& exchange);

}  // namespace orvek::web
