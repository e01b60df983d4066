#include "web/files/download.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "app_core/files.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "base/log.h"
#include "base/platform/cached_open.h"
#include "web/http/router.h"

namespace orvek::web {

Response json_error(int status, std::string_view message) {
  json::Object o;
  o.set("error", json::Value(message));
  return Response{status, {{"Content-Type", "application/json"}}, json::write_compact(json::Value(std::move(o)))};
}

namespace {

Response wav_answer() { return Response{200, {{"Content-Type", "audio/wav"}}, {}}; }

// Fills `into` from the file's start with preadv2 and `flags`: the bytes read (fewer at the end of the file),
// or -errno. With RWF_NOWAIT a page not in memory gives -EAGAIN.
ssize_t read_from_start(int fd, char* into, std::size_t size, int flags) {
  std::size_t got = 0;
  while (got < size) {
    iovec part{into + got, size - got};
    const ssize_t n = ::preadv2(fd, &part, 1, static_cast<off_t>(got), flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// `body` sized to the bytes read of the file's first `size` (its bytes are not zeroed first); the read's result.
ssize_t read_body(int fd, std::string& body, std::size_t size, int flags) {
  ssize_t got = 0;
  body.resize_and_overwrite(size, [&](char* into, std::size_t n) {
    got = read_from_start(fd, into, n, flags);
    return got < 0 ? std::size_t{0} : static_cast<std::size_t>(got);
  });
  return got;
}

// The answer made on the calling thread without waiting on a disk: the file opened from the caches, and a small
// one read whole from the page cache (RWF_NOWAIT), or, `to_send_at_once`, left in the page cache for the server
// to send from the file when every page of it is there. Nothing when any of it would wait or fails; the
// descriptor is then closed and the blocking pool does it all again, as it would have from the start.
std::optional<Response> answer_from_cache(app::AppState& app, std::string_view name, bool to_send_at_once) {
  auto opened = app::files::open_wav_from_cache(app, name);
  if (!opened) return std::nullopt;
  Response ok = wav_answer();
  if (opened->size > kWholeDownloadLimit) {
    ok.file_body = std::make_shared<const FileBody>(opened->fd, opened->size);
    return ok;
  }
  if (to_send_at_once && platform::in_page_cache(opened->fd, opened->size)) {
    ok.file_body = std::make_shared<const FileBody>(opened->fd, opened->size, true);
    return ok;
  }
  const FileBody file(opened->fd, opened->size);  // closed on the way out
  // A page not cached, the file shorter than its size (the blocking read tells the end from a gap), or a file
  // system without the flag.
  const auto size = static_cast<std::size_t>(file.size);
  if (read_body(file.fd, ok.body, size, RWF_NOWAIT) != static_cast<ssize_t>(size)) return std::nullopt;
  return ok;
}

}  // namespace

std::optional<Response> download_from_cache(const ConsoleState& state, std::string_view name) {
  return answer_from_cache(*state.app, name, true);
}

Task<Response> get_file(std::shared_ptr<ConsoleState> state, std::string name, BlockingPool& blocking,
                        WavReader reader) {
  // A cached recording, the usual download, costs no hand-over to the pool and back. A test's opener stands for
  // the whole opening, so it goes the pool's way alone.
  if (!reader) {
    if (auto answered = answer_from_cache(*state->app, name, false)) co_return std::move(*answered);
  }
  if (!reader) reader = [](app::AppState& s, std::string_view n) { return app::files::open_wav(s, n); };
  // The descriptor is owned from the moment it is opened, even when no one awaits the job any more.
  auto job = spawn_blocking(blocking, [app = state->app, name = std::move(name), reader = std::move(reader)]()
                                          -> std::expected<Response, std::string> {
    auto opened = reader(*app, name);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto file = std::make_shared<const FileBody>(opened->fd, opened->size);
    Response ok = wav_answer();
    if (file->size <= kWholeDownloadLimit) {
      const ssize_t got = read_body(file->fd, ok.body, static_cast<std::size_t>(file->size), 0);
      if (got < 0) return std::unexpected(app::files::read_failure(static_cast<int>(-got)));
    } else {
      ok.file_body = std::move(file);
    }
    return ok;
  });
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto outcome = co_await job.join();
  if (!outcome) {
    log::error("orvek_web::files", "ファイルの読み出しが中断した: {}", outcome.error().description());
    co_return json_error(500, "処理が中断しました");
  }
  if (!*outcome) co_return json_error(404, outcome->error());
  co_return std::move(**outcome);
}

}  // namespace orvek::web
