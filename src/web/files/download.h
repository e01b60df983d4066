#pragma once
// GET /api/files/{*name}: a voice recording of the output folder, opened on the blocking pool (or on the
// connection's thread when the kernel's caches hold all the opening needs) and sent from the file in pieces (the
// server reads each on the blocking pool too), never whole in memory. The name goes to the
// application core's opener unchanged: it alone decides what may be read.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/files.h"
#include "base/task.h"
#include "web/http_view.h"

namespace orvek::web {

struct ConsoleState;

// A recording up to this size is read in the opening job and sent as one body: one hand-over to the blocking
// pool instead of two, for the short files a browser fetches most.
inline constexpr std::uint64_t kWholeDownloadLimit = 256 * 1024;

// The opener behind the route; tests put a failing one in its place.
using WavReader = std::function<std::expected<app::files::OpenedFile, std::string>(app::AppState&, std::string_view)>;

// 200 audio/wav with the file as its body; 404 {"error": reason} when the opener refuses; 500
// {"error":"処理が中断しました"} and one log line when the opening breaks off.
Task<Response> get_file(std::shared_ptr<ConsoleState> state, std::string name, BlockingPool& blocking,
                        WavReader reader = {});

// get_file's answer when it needs no wait: the recording opened from the caches and, when short, left open for
// the server to send from the page cache (FileBody::cached) or read whole from it; nothing wherever get_file
// would go to the blocking pool (and give the reason of a refusal).
std::optional<Response> download_from_cache(const ConsoleState& state, std::string_view name);

// {"error": message} as application/json with the status.
Response json_error(int status, std::string_view message);

}  // namespace orvek::web
