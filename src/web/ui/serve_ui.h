#pragma once
// The console's page route: every request that no API route takes gets one of the embedded front-end files.

#include <memory>
#include <span>
#include <string_view>

#include "base/task.h"
#include "web/http_view.h"
#include "web/ui/embedded.h"

namespace orvek::web {

struct ConsoleState;

// The answer from `table` for a method and a target path (the query is never read):
// - "/api" and paths below "/api/": 404, whatever the method; a method other than GET or HEAD: 405;
// - a path with "..", "\" or "%": 404 (no escaped name is ever served);
// - leading "/" stripped; the empty path is "index.html"; a file that exists is served; a missing one under
//   "assets" is 404, any other missing path gets "index.html" (a reload of any page address shows the page);
// - a served file: 200, its bytes without a copy, its MIME type, a year's immutable caching for assets and
//   "no-cache" otherwise, no framing. 404 and 405 have an empty body and none of those headers.
// HEAD gets the GET answer; the server leaves the body out.
Response serve_ui_from(std::span<const ui::EmbeddedAsset> table, std::string_view method, std::string_view path);

// serve_ui_from on the program's table.
Task<Response> serve_ui(std::shared_ptr<ConsoleState> state, RequestView request);

}  // namespace orvek::web
