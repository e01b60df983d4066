// rpc-params METHOD JSON: reads a remote call's request body into the method's parameter record as the web
// console does, and prints the record as JSON, or the exact message the console answers instead.

#include <cstdio>
#include <string>

#include "base/json/parse.h"
#include "tool_args.h"
#include "web/rpc/params.h"

namespace {

constexpr const char* kUsage =
    "usage: rpc-params METHOD JSON\n"
    "  Reads JSON, the body of a call of METHOD, into the method's parameter record and prints the record as\n"
    "  compact JSON (exit 0), or the message the web console answers instead (exit 1): for a bad argument\n"
    "  \"引数が合いません: ...\" with the reader's detail. A method without parameters prints {}.\n";

int answer(const std::string& text, int code) {
  std::printf("%s\n", text.c_str());
  return code;
}

int run(const orvek::tools::Args& args) {
  const std::string& method = args.positional()[0];
  auto body = orvek::json::parse(args.positional()[1]);
  // The endpoint's own refusals come first, as they do for a request.
  if (!body) return answer("本文を JSON として読めません: " + body.error().message(), orvek::tools::kExitFailure);
  if (!body->is_object()) return answer("本文は JSON のオブジェクトにしてください", orvek::tools::kExitFailure);
  if (orvek::web::takes_no_params(method)) return answer("{}", orvek::tools::kExitOk);
  auto record = orvek::web::read_params_as_json(method, *body);
  if (!record) return answer(record.error().message, orvek::tools::kExitFailure);
  return answer(*record, orvek::tools::kExitOk);
}

}  // namespace

int main(int argc, char** argv) { return orvek::tools::run_tool("rpc-params", kUsage, argc, argv, {}, 2, 2, run); }
