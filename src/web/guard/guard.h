#pragma once
// The console's outermost layer: a request must be addressed by Host (and by its target, when that is an absolute
// URL) to a name the console knows, and the remote calls, downloads, WebSocket upgrades and every unsafe method
// must not come from a page of another origin.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http_view.h"

namespace orvek::web {

// The DNS suffix under which the mesh VPN the user's devices share names its machines; names under it pass
// without a host-list entry.
inline constexpr std::string_view mesh_dns_suffix = ".ts.net";
static_assert(mesh_dns_suffix.size() == 7 && mesh_dns_suffix.front() == '.');

struct AllowedHosts {
  std::vector<std::string> entries;  // trimmed, small letters, one trailing '.' removed
  std::atomic<bool> host_warned{false};
  std::atomic<bool> origin_warned{false};

  // Builds the entries from the console's host list as stored.
  static std::shared_ptr<AllowedHosts> from_list(std::span<const std::string> hosts);
};

// How a header occurs in a request where one value is expected.
struct SingleHeader {
  enum class Kind : std::uint8_t { Absent, One, Invalid };
  Kind kind;
  std::string_view value;  // for One
  bool operator==(const SingleHeader&) const = default;
};
SingleHeader single_header(const std::vector<HeaderField>& headers, std::string_view name);

// ("http" | "https", the rest after "://") of an Origin value whose scheme is either, in any letter case.
std::optional<std::pair<std::string, std::string>> split_origin(std::string_view origin);

// The guard's verdict without the answer; logs each kind of refusal once per AllowedHosts.
bool admit_request(AllowedHosts& allowed, const RequestView& request);

// 403 Forbidden, text/plain; charset=utf-8, "forbidden".
Response forbidden_response();

// The layer itself: the next layer's answer to the unchanged request, or the 403 answer.
Task<Response> guard_request(std::shared_ptr<AllowedHosts> allowed, RequestView request, NextLayer next);

// A header value as a quoted, escaped string for the log: '"' and '\' escaped, \t \r \n, other bytes outside
// 32..126 as \xNN.
std::string escape_quoted(std::string_view value);

}  // namespace orvek::web
