#include "desktop/update/settings.h"

#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/json/parse.h"
#include "base/os_error.h"
#include "base/read_file.h"

namespace orvek::desktop::update {

std::string save_failed_text(std::string_view error) { return fmt::format("更新の設定を保存できません: {}", error); }

bool load_update_settings(const std::filesystem::path& path) {
  std::expected<std::string, std::string> text = read_text_file(path);
  if (!text) return false;
  std::expected<json::Value, json::ParseError> v = json::parse_strict(*text);
  if (!v || !v->is_object()) return false;
  const json::Value* beta = v->find("beta");
  if (!beta) return false;
  return beta->is_bool() && beta->as_bool();
}

std::expected<void, std::string> save_update_settings(const std::filesystem::path& path, bool beta) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  }
  // Written through a unique temporary file that is synced and renamed over the target, so a reader or a
  // concurrent writer never sees half a file.
  return write_file_atomic(path, beta ? R"({"beta":true})" : R"({"beta":false})");
}

bool updater_config(const json::Value& updater) {
  if (!updater.is_object()) return false;
  const json::Value* endpoints = updater.find("endpoints");
  return endpoints && endpoints->is_array() && !endpoints->as_array().empty();
}

}  // namespace orvek::desktop::update
