#pragma once
// Host entries of the web console: IP literals and host names, tested and written in one canonical form.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::web {

// The canonical text of an IP literal: dotted decimal for IPv4 (exactly four parts 0-255, no leading zeros),
// the RFC 5952 form for IPv6 (no brackets, no zone; an embedded IPv4 tail is read, but written dotted only for
// an IPv4-mapped address). Nothing when the text is neither.
std::optional<std::string> canonical_ip(std::string_view text);
// Whether canonical_ip() gives a text, without making it (the guard asks at every request).
bool is_ip_literal(std::string_view text);

// Tests one host entry of the console's list and gives its normalised form, or
// "IP アドレスかホスト名を指定してください: {entry}".
std::expected<std::string, std::string> validate_host_entry(std::string_view entry);

}  // namespace orvek::web
