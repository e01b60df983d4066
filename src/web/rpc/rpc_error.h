#pragma once
// The failure of a remote call that has no reply body of its own: an HTTP status and a message, sent by the
// endpoint as {"error": message}. The parameter readers make it with 400, the dispatcher with 404 and 500.

#include <cstdint>
#include <string>

namespace orvek::web {

struct RpcError {
  std::uint16_t status = 400;
  std::string message;
  bool operator==(const RpcError&) const = default;
};

}  // namespace orvek::web
