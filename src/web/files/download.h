#pragma once
// GET /api/files/{*name}: a voice recording of the output folder, read whole on the blocking pool. The name
// goes to the application core's reader unchanged: it alone decides what may be read.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/task.h"
#include "web/http_view.h"

namespace orvek::app {
class AppState;
}

namespace orvek::web {

struct ConsoleState;

// The reader behind the route; tests put a failing one in its place.
using WavReader = std::function<std::expected<std::string, std::string>(app::AppState&, std::string_view)>;

// 200 audio/wav with the bytes; 404 {"error": reason} when the reader refuses; 500 {"error":"処理が中断しました"}
// and one log line when the read breaks off.
Task<Response> get_file(std::shared_ptr<ConsoleState> state, std::string name, BlockingPool& blocking,
                        WavReader reader = {});

// {"error": message} as application/json with the status.
Response json_error(int status, std::string_view message);

}  // namespace orvek::web
