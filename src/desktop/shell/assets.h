#pragma once
// The front end's files as the windows load them from the shell's own scheme ("orvek://app/<path>").

#include <optional>
#include <string_view>

#include <vector>

#include "desktop/shell/shell.h"

namespace orvek::desktop::shell {

inline constexpr std::string_view kScheme = "orvek";
inline constexpr std::string_view kOrigin = "orvek://app/";

// The file for the path of a request, as the web console serves the same files: leading "/" stripped, the empty
// path is "index.html"; a path with "..", "\" or "%" names nothing; a missing file under "assets/" is missing,
// any other missing path gives "index.html" (a reload of any page address shows the application).
std::optional<Asset> resolve_asset(const AssetLookup& lookup, std::string_view path);

// The headers of the file a request path names, as the web console sends them with it.
std::vector<AssetHeader> asset_headers(const PageFiles& page, std::string_view path);

}  // namespace orvek::desktop::shell
