// rpc-params METHOD JSON: reads a remote call's request body into the method's parameter record as the web
// console does, and prints the record as JSON, or the exact message the console answers instead.

#include <cstdio>
#include <cstring>
#include <string>

#include "base/json/parse.h"
#include "web/rpc/params.h"

namespace {

constexpr const char* kUsage =
    "usage: rpc-params METHOD JSON\n"
    "Reads JSON, the body of a call of METHOD, into the method's parameter record and prints the record as\n"
    "compact JSON (exit 0), or the message the web console answers instead (exit 1): for a bad argument\n"
    "\"引数が合いません: ...\" with the reader's detail. A method without parameters prints {}.\n";

int answer(const std::string& text, int code) {
  std::printf("%s\n", text.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string method = argv[1];
  auto body = orvek::json::parse(argv[2]);
  // The endpoint's own refusals come first, as they do for a request.
  if (!body) return answer("本文を JSON として読めません: " + body.error().message(), 1);
  if (!body->is_object()) return answer("本文は JSON のオブジェクトにしてください", 1);
  if (orvek::web::takes_no_params(method)) return answer("{}", 0);
  auto record = orvek::web::read_params_as_json(method, *body);
  if (!record) return answer(record.error().message, 1);
  return answer(*record, 0);
}
