/*
 * Maps a request path to a file and picks its headers, both after stripping leading slashes so
 * they agree on what lies under "assets/".
 */
#include "desktop/shell/assets.h"

namespace orvek::desktop::shell {

std::vector<AssetHeader> asset_headers(const PageFiles& page, std::string_view path) {
  if (!page.headers) return {};
  while (path.starts_with('/')) path.remove_prefix(1);
  return page.headers(path == "assets" || path.starts_with("assets/"));
}

std::optional<Asset> resolve_asset(const AssetLookup& lookup, std::string_view path) {
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find('%') != std::string_view::npos)
    return std::nullopt;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (!lookup) return std::nullopt;
  if (path.empty()) return lookup("index.html");
  if (auto found = lookup(path)) return found;
  // A missing "assets/x.js" must not arrive as HTML, whereas "trains/5" gets the application page.
  if (path == "assets" || path.starts_with("assets/")) return std::nullopt;
  return lookup("index.html");
}

}  // namespace orvek::desktop::shell
