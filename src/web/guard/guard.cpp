/*
 * Decides whether a request may go further in. admit_request() settles which host the request
 * names, tests it with host_allowed(), and for the requests needs_same_origin() picks out also
 * weighs Origin, X-Forwarded-Proto and Sec-Fetch-Site. Those headers and Host are judged through
 * single_header(), which tells a repeated or malformed header from a missing one. guard_request()
 * turns the verdict into a layer: the next layer's answer, or the 403. The state changed from one
 * request to the next is the pair of warned flags in AllowedHosts.
 */
#include "web/guard/guard.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/unicode.h"
#include "web/guard/hosts.h"

namespace orvek::web {
namespace {

constexpr std::string_view kTarget = "orvek_web::guard";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }


// Strips spaces and tabs only, the white space HTTP allows around list elements. The result is a
// view into s.
std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// host_text must not be empty, since front() is read without a test; admit_request() sees to that.
// Brackets are settled first, then a port and one trailing dot are cut off, and what is left must
// be an address, localhost, a mesh name or a listed entry.
bool host_allowed(const AllowedHosts& allowed, std::string_view host_text) {
  if (contains_white_space(host_text)) return false;
  const std::string host = ascii_lower(host_text);
  std::string_view h = host;
  if (h.front() == '[') {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    const auto inner = h.substr(1, close - 1);
    // Only an IPv6 literal may stand in brackets ("[1.2.3.4]" is refused).
    if (inner.find(':') == std::string_view::npos || !canonical_ip(inner)) return false;
    const auto after = h.substr(close + 1);
    if (after.empty()) return true;
    // After the bracket comes nothing or a port: "[::1]" and "[::1]:8080" pass, "[::1]:" and
    // "[::1]x" do not.
    return after.front() == ':' && after.size() > 1 && all_digits(after.substr(1));
  }
  std::string_view name = h;
  // Only digits after the last colon count as a port: "box:8080" becomes "box", while "box:" keeps
  // its colon and is looked up as it stands.
  if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    const auto port = h.substr(colon + 1);
    if (!port.empty() && all_digits(port)) name = h.substr(0, colon);
  }
  if (name.empty()) return false;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  // An address passes whichever one it is, so only names need an entry in the list.
  if (is_ip_literal(name)) return true;
  if (name == "localhost") return true;
  // The size must be greater, not equal, so the bare suffix does not pass. "box.tail.ts.net"
  // leaves the head "box.tail"; a head with any other character can still pass through the list
  // below.
  if (name.size() > mesh_dns_suffix.size() && name.ends_with(mesh_dns_suffix)) {
    const auto head = name.substr(0, name.size() - mesh_dns_suffix.size());
    if (std::all_of(head.begin(), head.end(), [](char c) { return is_alnum(c) || c == '-' || c == '.'; }))
      return true;
  }
  return std::find(allowed.entries.begin(), allowed.entries.end(), name) != allowed.entries.end();
}

// A plain GET, HEAD or OPTIONS outside /api/ with no WebSocket upgrade is exempt, so a link on
// another site can still open the console's page.
bool needs_same_origin(const RequestView& r) {
  if (r.path().starts_with("/api/")) return true;
  if (r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS") return true;
  // Upgrade may occur several times, each time with a comma-separated list: "h2c, WebSocket" is
  // cut into "h2c" and "WebSocket", and the second matches because letter case is ignored.
  for (std::string_view v : r.values("Upgrade")) {
    if (!is_visible_ascii(v)) continue;
    for (std::size_t start = 0;;) {
      const auto comma = v.find(',', start);
      const auto token = trim_ascii(v.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (iequals_ascii(token, "websocket")) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

bool origin_acceptable(const RequestView& r, std::string_view host_text) {
  const auto origin = single_header(r.headers, "Origin");
  if (origin.kind == SingleHeader::Kind::Absent) return true;
  if (origin.kind == SingleHeader::Kind::Invalid) return false;
  const auto parts = split_origin(origin.value);
  if (!parts) return false;
  const auto proto = single_header(r.headers, "X-Forwarded-Proto");
  if (proto.kind == SingleHeader::Kind::Invalid) return false;
  if (proto.kind == SingleHeader::Kind::One && !iequals_ascii(trim_ascii(proto.value), parts->first)) return false;
  return !parts->second.empty() && iequals_ascii(parts->second, host_text);
}

// The Some(...) and None forms keep an empty header, Some(""), apart from a missing one in the log
// line. Of a repeated header only the first value is shown.
std::string optional_header(const RequestView& r, std::string_view name) {
  const std::string* v = r.first(name);
  return v ? fmt::format("Some({})", escape_quoted(*v)) : std::string("None");
}

// exchange() lets just one of several simultaneous refusals through. The message is built inside
// the callback, so later refusals cost no formatting.
void warn_once(std::atomic<bool>& flag, auto&& write) {
  if (!flag.exchange(true) && log::should_log(log::Level::Warn)) write();
}

}  // namespace

// Entries get the same lower case and dot removal as the name in host_allowed(), so a plain
// comparison is enough there: " Box.Local." is stored as "box.local". An empty entry is kept but
// matches nothing, as host_allowed() refuses an empty name before the lookup.
std::shared_ptr<AllowedHosts> AllowedHosts::from_list(std::span<const std::string> hosts) {
  auto out = std::make_shared<AllowedHosts>();
  for (const auto& h : hosts) {
    std::string e = ascii_lower(trim_white_space(h));
    if (!e.empty() && e.back() == '.') e.pop_back();
    out->entries.push_back(std::move(e));
  }
  return out;
}

// A second occurrence makes the header Invalid even when both values are the same. The value is a
// view of the field's own text, so the headers must outlive the result.
SingleHeader single_header(const std::vector<HeaderField>& headers, std::string_view name) {
  const HeaderField* found = nullptr;
  for (const auto& h : headers) {
    if (!iequals_ascii(h.name, name)) continue;
    if (found) return {SingleHeader::Kind::Invalid, {}};
    found = &h;
  }
  if (!found) return {SingleHeader::Kind::Absent, {}};
  if (!is_visible_ascii(found->value)) return {SingleHeader::Kind::Invalid, {}};
  return {SingleHeader::Kind::One, found->value};
}

std::optional<std::pair<std::string, std::string>> split_origin(std::string_view origin) {
  for (std::string_view scheme : {std::string_view("http"), std::string_view("https")}) {
    const std::size_t n = scheme.size() + 3;
    if (origin.size() >= n && iequals_ascii(origin.substr(0, scheme.size()), scheme) &&
        origin.substr(scheme.size(), 3) == "://")
      return std::pair{std::string(scheme), std::string(origin.substr(n))};
  }
  return std::nullopt;
}

std::string escape_quoted(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    // Without the unsigned type, bytes from 128 up could be negative and would not format as two
    // hex digits; 0xe3 comes out as \xe3.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 32 || c > 126)
          out += fmt::format("\\x{:02x}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

bool admit_request(AllowedHosts& allowed, const RequestView& r) {
  // Step 1: the host text.
  std::string host_text;
  // The authority stands in only for a missing Host. A Host that is repeated, malformed or empty
  // leaves `have` false, and the request is refused.
  const auto host = single_header(r.headers, "Host");
  bool have = false;
  if (host.kind == SingleHeader::Kind::One && !host.value.empty()) {
    host_text = host.value;
    have = true;
  } else if (host.kind == SingleHeader::Kind::Absent && !r.authority().empty()) {
    host_text = r.authority();
    have = true;
  }
  // An absolute-form target names the host the request is for, whatever Host says: that host must be allowed
  // too.
  const bool target_foreign = have && host.kind == SingleHeader::Kind::One && !r.authority().empty() &&
                              !host_allowed(allowed, r.authority());
  if (!have || target_foreign || !host_allowed(allowed, host_text)) {
    warn_once(allowed.host_warned, [&] {
      std::string shown;
      if (const std::string* first = r.first("Host"))
        shown = escape_quoted(*first);
      else if (!r.authority().empty())
        shown = r.authority();
      else
        shown = "（なし）";
      log::warn(kTarget, "Host が {} の要求を拒否した。この名前で開くなら --allow-host に足す", shown);
    });
    return false;
  }
  if (!needs_same_origin(r)) return true;

  const bool origin_ok = origin_acceptable(r, host_text);
  const auto site = single_header(r.headers, "Sec-Fetch-Site");
  // Older browsers and other clients do not send this header, so its absence passes. "none" marks
  // a navigation the user started; "same-site" and "cross-site" are refused even when Origin is
  // acceptable.
  const bool site_ok = site.kind == SingleHeader::Kind::Absent ||
                       (site.kind == SingleHeader::Kind::One && (site.value == "none" || site.value == "same-origin"));
  if (origin_ok && site_ok) return true;
  warn_once(allowed.origin_warned, [&] {
    log::warn(kTarget,
              "Origin が {}、Sec-Fetch-Site が {}、X-Forwarded-Proto が {}、Host が {} の要求を拒否した。"
              "別のページからの要求か、中継が Host を書き換えている",
              optional_header(r, "Origin"), optional_header(r, "Sec-Fetch-Site"),
              optional_header(r, "X-Forwarded-Proto"), host_text);
  });
  return false;
}

Response forbidden_response() {
  Response out;
  out.status = 403;
  out.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  out.body = "forbidden";
  return out;
}

// The verdict must come before the request is moved into the next layer. The shared pointer is
// taken by value, so the coroutine holds the host list while it is suspended.
Task<Response> guard_request(std::shared_ptr<AllowedHosts> allowed, RequestView request, NextLayer next) {
  if (!admit_request(*allowed, request)) co_return forbidden_response();
  Task<Response> rest = next(std::move(request));
  co_return co_await std::move(rest);
}

}  // namespace orvek::web
