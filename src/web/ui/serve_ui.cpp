/*
 * Turns a method and a path into a finished response through a chain of early exits, followed by a
 * table lookup that can fall back to index.html. The coroutine only supplies the program's table
 * and awaits nothing; the decisions sit in a plain function that works on whatever table it is
 * given.
 */
#include "web/ui/serve_ui.h"

#include "web/http/router.h"

namespace orvek::web {

namespace {

Response not_found() { return Response{404, {}, {}}; }

Response serve_file(const ui::EmbeddedAsset& file, bool asset_request) {
  Response r{200, {{"Content-Type", std::string(ui::mime_type(file.path))}}, {}};
  for (const ui::FileHeader& h : ui::file_headers(asset_request))
    r.headers.push_back({std::string(h.name), std::string(h.value)});
  // The embedded bytes live as long as the program; a non-null view even for an empty file.
  r.fixed_body = file.content.data() ? file.content : std::string_view("", 0);
  return r;
}

}  // namespace

Response serve_ui_from(std::span<const ui::EmbeddedAsset> table, std::string_view method, std::string_view path) {
  // Tested before the method, so a POST to "/api/x" gets 404, not 405. "/apix" is no API path and
  // goes on.
  if (path == "/api" || path.starts_with("/api/")) return not_found();
  if (method != "GET" && method != "HEAD") return method_not_allowed("GET, HEAD");
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find('%') != std::string_view::npos)
    return not_found();
  while (path.starts_with('/')) path.remove_prefix(1);
  const bool asset_request = path == "assets" || path.starts_with("assets/");
  const ui::EmbeddedAsset* file = nullptr;
  if (!path.empty()) {
    file = ui::find_embedded_asset(table, path);
    if (!file && asset_request) return not_found();
  }
  // A missing asset has already returned, so this fallback page is sent with "no-cache", not a
  // year's caching.
  if (!file) {
    file = ui::find_embedded_asset(table, "index.html");
    if (!file) return not_found();
  }
  return serve_file(*file, asset_request);
}

Task<Response> serve_ui(std::shared_ptr<ConsoleState> state, RequestView request) {
  (void)state;
  co_return serve_ui_from(ui::embedded_table(), request.method, request.path());
}

}  // namespace orvek::web
