#pragma once
// The script every page of a window gets before its own scripts run: the page bridge `window.__ORVEK__`
// (described in BRIDGE.md beside this file).

#include <string>
#include <string_view>

namespace orvek::desktop::shell {

std::string bridge_script(std::string_view window_label);

}  // namespace orvek::desktop::shell
