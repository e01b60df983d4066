#include "desktop/shell/assets.h"

namespace orvek::desktop::shell {

namespace {
constexpr std::string_view kStandIn = R"HTML(<!doctype html>
<html lang="ja"><head><meta charset="utf-8"><title>Orvekタイプ列車無線受信</title>
<style>body{background:#111418;color:#e6e6e6;font:13px system-ui,sans-serif;margin:2em}</style></head>
<body><h1>Orvek Receiver</h1>
<p>ウィンドウ: <span id="label"></span></p>
<p>バージョン: <span id="version">…</span></p>
<p>受信機: <span id="states">…</span></p>
<p>存在しないコマンド: <span id="unknown">…</span></p>
<script>
const bridge = window.__ORVEK__;
document.getElementById("label").textContent = bridge ? bridge.label : "(ブラウザ)";
const show = (id, call, text) => call.then(
  (v) => { document.getElementById(id).textContent = text(v); },
  (e) => { document.getElementById(id).textContent = "失敗: " + (typeof e === "string" ? e : JSON.stringify(e)); });
if (bridge) {
  show("version", bridge.invoke("app_version", {}), String);
  show("states", bridge.invoke("states", {}), JSON.stringify);
  show("unknown", bridge.invoke("no_such_command", {}), JSON.stringify);
}
</script></body></html>
)HTML";
}  // namespace

std::optional<Asset> stand_in_asset(std::string_view path) {
  if (path == "index.html") return Asset{kStandIn, "text/html"};
  return std::nullopt;
}

std::optional<Asset> resolve_asset(const AssetLookup& lookup, std::string_view path) {
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find('%') != std::string_view::npos)
    return std::nullopt;
  while (path.starts_with('/')) path.remove_prefix(1);
  const AssetLookup& find = lookup ? lookup : AssetLookup(stand_in_asset);
  if (path.empty()) return find("index.html");
  if (auto found = find(path)) return found;
  if (path == "assets" || path.starts_with("assets/")) return std::nullopt;
  return find("index.html");
}

}  // namespace orvek::desktop::shell
