#pragma once
// The console's road for the commands' parameter records (commands/params.h): a failure is status 400 with
// "引数が合いません: " and the reader's English detail; nothing has run yet. Every value is read on the web road
// (a null is named "null").

#include <expected>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "commands/params.h"
#include "web/rpc/rpc_error.h"

namespace orvek::web {

inline constexpr std::string_view kBadParams = "引数が合いません: ";

template <typename R>
std::expected<R, RpcError> read_params(const json::Value& body) {
  json::ReadResult<R> r = commands::read_record<R>(body, commands::kConsoleRead);
  if (!r) return std::unexpected(RpcError{400, std::string(kBadParams) + r.error().message});
  return std::move(*r);
}

// The methods whose body is read into one of the records, and the record as read, written as compact JSON (keys
// as in the request); for the command-line tool and for tests. Nothing for a method that takes no parameter
// record.
bool has_params(std::string_view method);
// The methods whose body is the empty object and is not read.
bool takes_no_params(std::string_view method);
std::expected<std::string, RpcError> read_params_as_json(std::string_view method, const json::Value& body);

}  // namespace orvek::web
