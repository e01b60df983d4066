/*
 * Finds embedded files by binary search in a table sorted by path, and derives what a reply needs
 * besides the bytes: a MIME type from the file name and a fixed set of headers. The one-argument
 * lookup hands the program's table to the two-argument one, so both follow the same rules. No
 * state is kept between calls, and what comes back points into the table or at string literals.
 */
#include "web/ui/embedded.h"

#include <algorithm>
#include <string>
#include <utility>

namespace orvek::web::ui {

const EmbeddedAsset* find_embedded_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  std::string slashed;
  if (path.find('\\') != std::string_view::npos) {
    slashed.assign(path);
    std::ranges::replace(slashed, '\\', '/');
    // From here `path` views `slashed`, which is declared outside this block so that it outlives
    // the search.
    path = slashed;
  }
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned: the table's order.
  const auto it = std::ranges::lower_bound(table, path, {}, &EmbeddedAsset::path);
  // The search yields the first entry not less than `path`: "index.htm" lands on "index.html", and
  // the comparison rejects it. The end test has to come first.
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  return find_embedded_asset(embedded_table(), path);
}

namespace {

// mime_type searches this by halves, so keys stay in byte order and in lower case.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"avif", "image/avif"},
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "application/xml"},
};

}  // namespace

std::string_view mime_type(std::string_view path) {
  constexpr std::string_view kUnknown = "application/octet-stream";
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return kUnknown;
  const std::string_view ext = name.substr(dot + 1);
  // 11 is the length of "webmanifest", the longest key; a longer key would need a higher limit.
  if (ext.empty() || ext.size() > 11) return kUnknown;
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  const auto it = std::ranges::lower_bound(kTypes, std::string_view(lower), {},
                                           &std::pair<std::string_view, std::string_view>::first);
  return it != std::end(kTypes) && it->first == lower ? it->second : kUnknown;
}

std::array<FileHeader, 3> file_headers(bool asset_request) {
  return {{{"Cache-Control", asset_request ? "public, max-age=31536000, immutable" : "no-cache"},
           {"X-Frame-Options", "DENY"},
           {"Content-Security-Policy", "frame-ancestors 'none'"}}};
}

}  // namespace orvek::web::ui
