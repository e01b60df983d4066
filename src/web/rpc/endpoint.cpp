#include "web/rpc/endpoint.h"

#include <utility>

#include "web/http/router.h"

namespace orvek::web {

namespace {
Response text_response(int status, std::string text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}
}  // namespace

Task<Response> rpc_handler(std::shared_ptr<ConsoleState> state, std::string name, Exchange& exchange) {
  (void)state;
  std::string body;
  if (exchange.read_body) {
    auto read = exchange.read_body(exchange.body_limit);
    auto got = co_await std::move(read);
    if (!got) {
      if (got.error() == BodyError::TooLarge) co_return text_response(413, "Payload Too Large");
      co_return text_response(400, "Failed to read the request body");
    }
    body = std::move(*got);
  }
  co_return text_response(501, "remote call not served yet: " + name + " (" + std::to_string(body.size()) +
                                   " bytes)");
}

}  // namespace orvek::web
