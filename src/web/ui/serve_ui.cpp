#include "web/ui/serve_ui.h"

#include <string_view>

#include "web/http/router.h"

namespace orvek::web {

namespace {
constexpr std::string_view kStandIn =
    "<!doctype html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\"><title>Orvek Receiver</title></head>\n"
    "<body><p>Orvek Receiver</p></body></html>\n";
}

Task<Response> serve_ui(std::shared_ptr<ConsoleState> state, RequestView request) {
  (void)state;
  const std::string_view path = request.path();
  if (path == "/api" || path.starts_with("/api/"))
    co_return Response{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not Found"};
  if (request.method != "GET" && request.method != "HEAD") co_return method_not_allowed("GET, HEAD");
  co_return Response{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::string(kStandIn)};
}

}  // namespace orvek::web
