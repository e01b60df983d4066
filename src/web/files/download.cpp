#include "web/files/download.h"

#include <utility>

#include "app_core/files.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "base/log.h"
#include "web/http/router.h"

namespace orvek::web {

Response json_error(int status, std::string_view message) {
  json::Object o;
  o.set("error", json::Value(message));
  return Response{status, {{"Content-Type", "application/json"}}, json::write_compact(json::Value(std::move(o)))};
}

Task<Response> get_file(std::shared_ptr<ConsoleState> state, std::string name, BlockingPool& blocking,
                        WavReader reader) {
  if (!reader) reader = [](app::AppState& s, std::string_view n) { return app::files::read_wav(s, n); };
  auto job = spawn_blocking(blocking, [app = state->app, name = std::move(name), reader = std::move(reader)] {
    return reader(*app, name);
  });
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto outcome = co_await job.join();
  if (!outcome) {
    log::error("orvek_web::files", "ファイルの読み出しが中断した: {}", outcome.error().description());
    co_return json_error(500, "処理が中断しました");
  }
  if (!*outcome) co_return json_error(404, outcome->error());
  co_return Response{200, {{"Content-Type", "audio/wav"}}, std::move(**outcome)};
}

}  // namespace orvek::web
