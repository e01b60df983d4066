#pragma once
// The front end's built files, compiled into the program: one table shared by the web console's page route and
// the desktop windows' own scheme. The build generates the table from the front end's output folder (or from
// a one-page placeholder when the front end is not built); see cmake/embed_files.cmake.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvek::web::ui {

struct EmbeddedAsset {
  std::string_view path;                     // relative to the page's root, "/" separators: "index.html"
  std::optional<std::int64_t> last_modified; // seconds since 1970: when the build wrote the file
  std::optional<std::int64_t> created;       // seconds since 1970: the same build time
  std::array<std::uint8_t, 32> digest;       // SHA-256 of the content
  std::string_view content;                  // the bytes as built, never compressed; valid for the program's life
};

// The program's table, sorted by path in byte order.
std::span<const EmbeddedAsset> embedded_table();

// The entry of `path` in `table` (sorted by path): backslashes read as "/", then an exact byte-wise search.
const EmbeddedAsset* find_embedded_asset(std::span<const EmbeddedAsset> table, std::string_view path);
// The same in the program's table.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

// The MIME type of a file name's extension (letter case ignored): "text/html", "text/javascript", "text/css" and
// the common web types; "application/octet-stream" without an extension or for one not in the table.
std::string_view mime_type(std::string_view path);

struct FileHeader {
  std::string_view name;
  std::string_view value;
};
// What every served file of the page carries besides its type, wherever it is served: the files under "assets/"
// (their names change with their content) are cached for good, the rest is asked again; no other page frames it.
std::array<FileHeader, 3> file_headers(bool asset_request);

}  // namespace orvek::web::ui
