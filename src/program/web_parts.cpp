/*
 * Connects the web side to the desktop: the page lookup and headers draw on the embedded files,
 * and the console slot is bound to its settings file. add_web_parts has to run before the options
 * are handed to run_app.
 */
#include "program/web_parts.h"

#include <utility>
#include <vector>

#include "web/console/commands.h"
#include "web/console/settings.h"
#include "web/ui/embedded.h"

namespace orvek::program {

desktop::shell::PageFiles embedded_page() {
  desktop::shell::PageFiles page;
  page.find = [](std::string_view path) -> std::optional<desktop::shell::Asset> {
    const web::ui::EmbeddedAsset* file = web::ui::find_embedded_asset(path);
    if (!file) return std::nullopt;
    // Hands on the table's own content; the type follows the path of the file found, not the
    // requested one.
    return desktop::shell::Asset{file->content, web::ui::mime_type(file->path)};
  };
  page.headers = [](bool asset_request) {
    std::vector<desktop::shell::AssetHeader> out;
    for (const web::ui::FileHeader& h : web::ui::file_headers(asset_request)) out.push_back({h.name, h.value});
    return out;
  };
  return page;
}

std::shared_ptr<commands::ConsoleHost> make_web_console(const std::filesystem::path& data_folder,
                                                        std::shared_ptr<app::AppState> state, TaskRuntime& runtime) {
  return std::make_shared<web::WebConsoleHost>(data_folder / web::kWebSettingsFileName, std::move(state), runtime);
}

void add_web_parts(desktop::RunOptions& options) {
  options.page = embedded_page();
  // Stores the function only; no console exists until set-up calls it.
  options.setup.console = make_web_console;
}

}  // namespace orvek::program
