#pragma once
// The front end's files as the windows load them from the shell's own scheme ("orvek://app/<path>").

#include <optional>
#include <string_view>

#include "desktop/shell/shell.h"
#include "web/ui/embedded.h"

namespace orvek::desktop::shell {

inline constexpr std::string_view kScheme = "orvek";
inline constexpr std::string_view kOrigin = "orvek://app/";

// The file for the path of a request, as the web console serves the same files: leading "/" stripped, the empty
// path is "index.html"; a path with "..", "\" or "%" names nothing; a missing file under "assets/" is missing,
// any other missing path gives "index.html" (a reload of any page address shows the application).
std::optional<Asset> resolve_asset(const AssetLookup& lookup, std::string_view path);

// The headers of the file a request path names, as the web console sends them with it.
std::array<web::ui::FileHeader, 3> asset_headers(std::string_view path);

// A file of the program's embedded front end (the same table the web console serves), with its MIME type.
std::optional<Asset> embedded_asset(std::string_view path);

}  // namespace orvek::desktop::shell
