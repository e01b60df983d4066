/*
 * Checks a URL in stages, cheapest first: raw bytes, then GLib's parser, then scheme and host. The
 * accepted text is returned unchanged, not rebuilt from its parsed parts.
 */
#include "desktop/shell/opener.h"

#include <glib.h>

#include <fmt/format.h>

namespace orvek::desktop::shell {

std::expected<std::string, std::string> check_open_url(std::string_view url) {
  // Unsigned, so UTF-8 bytes from 0x80 up pass; a NUL is refused here, before c_str() could cut
  // the text short.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::unexpected(std::string("URL に空白や制御文字が含まれている"));
  const std::string text(url);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    std::string reason = fmt::format("URL として読めない: {}", error->message);
    g_error_free(error);
    return std::unexpected(std::move(reason));
  }
  const std::string scheme = g_uri_get_scheme(uri);  // lower-cased by the parser
  const char* host = g_uri_get_host(uri);
  // Worked out before the unref, because host points into uri.
  const bool has_host = host && *host;
  g_uri_unref(uri);
  if (scheme != "http" && scheme != "https")
    return std::unexpected(fmt::format("開けるのは http と https の URL だけ（{}: は開かない）", scheme));
  if (!has_host) return std::unexpected(std::string("URL にホストがない"));
  return text;
}

}  // namespace orvek::desktop::shell
