#pragma once
// Every request no API route takes. Until the page's files are embedded this serves a small stand-in page.

#include <memory>

#include "base/task.h"
#include "web/http_view.h"

namespace orvek::web {

struct ConsoleState;

// 404 for "/api" and paths below "/api/"; the page for GET and HEAD; 405 for other methods.
Task<Response> serve_ui(std::shared_ptr<ConsoleState> state, RequestView request);

}  // namespace orvek::web
