#include "desktop/shell/assets.h"

#include "web/ui/embedded.h"

namespace orvek::desktop::shell {

std::optional<Asset> embedded_asset(std::string_view path) {
  const web::ui::EmbeddedAsset* file = web::ui::find_embedded_asset(path);
  if (!file) return std::nullopt;
  return Asset{file->content, web::ui::mime_type(file->path)};
}

std::array<web::ui::FileHeader, 3> asset_headers(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return web::ui::file_headers(path == "assets" || path.starts_with("assets/"));
}

std::optional<Asset> resolve_asset(const AssetLookup& lookup, std::string_view path) {
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find('%') != std::string_view::npos)
    return std::nullopt;
  while (path.starts_with('/')) path.remove_prefix(1);
  const AssetLookup& find = lookup ? lookup : AssetLookup(embedded_asset);
  if (path.empty()) return find("index.html");
  if (auto found = find(path)) return found;
  if (path == "assets" || path.starts_with("assets/")) return std::nullopt;
  return find("index.html");
}

}  // namespace orvek::desktop::shell
