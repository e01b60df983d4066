/*
 * Brings host text to one spelling, so that equal hosts compare equal. parse_ipv4() reads strict
 * dotted decimal; canonical_ip() tries it first and then the system's IPv6 parser.
 * validate_host_entry() takes whatever canonical_ip() accepts and holds the rest to the rules for
 * host names.
 */
#include "web/guard/hosts.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "base/unicode.h"
#include "web/http_view.h"

namespace orvek::web {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Each round takes one part, with its leading dot from the second on; text left after the fourth
// part refuses the whole.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    // At most four digits are read, the fourth only to show that the part is too long, so value
    // cannot overflow. "0" passes; "01", "256" and "1000" do not.
    std::size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && is_digit(s[n]) && n < 4) value = value * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}


}  // namespace

std::optional<std::string> canonical_ip(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  // 45 is INET6_ADDRSTRLEN without its terminator. A NUL must be refused here, because inet_pton()
  // would stop at it and accept whatever followed.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(text);
  std::array<std::uint8_t, 16> a{};
  if (::inet_pton(AF_INET6, z.c_str(), a.data()) != 1) return std::nullopt;
  // inet_pton's IPv4 tail takes leading zeros ("::01.2.3.4"); the rule for IPv4 parts forbids them everywhere.
  if (auto colon = z.rfind(':'); z.find('.') != std::string::npos && !parse_ipv4(std::string_view(z).substr(colon + 1)))
    return std::nullopt;
  bool high_zero = true;
  for (int i = 0; i < 12; ++i) high_zero = high_zero && a[i] == 0;
  const bool has_tail_words = a[12] != 0 || a[13] != 0;
  if (high_zero && has_tail_words) {
    // glibc writes this IPv4-compatible form with a dotted tail; RFC 5952 keeps dots for mapped addresses only.
    return fmt::format("::{:x}:{:x}", (a[12] << 8) | a[13], (a[14] << 8) | a[15]);
  }
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, a.data(), buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

bool is_ip_literal(std::string_view text) { return parse_ipv4(text) || canonical_ip(text); }

std::expected<std::string, std::string> validate_host_entry(std::string_view raw) {
  const std::string entry(trim_white_space(raw));
  auto fail = [&] { return std::unexpected(fmt::format("IP アドレスかホスト名を指定してください: {}", entry)); };
  if (auto ip = canonical_ip(entry)) return *ip;
  std::string_view name = entry;
  if (name.empty()) return fail();
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return fail();
  bool digits_and_dots = true;
  for (char c : name) digits_and_dots = digits_and_dots && (is_digit(c) || c == '.');
  if (digits_and_dots) return fail();
  // Checks the name label by label: "my-box.lan" gives "my-box" and "lan". "a..b" fails on its
  // empty label, "-a" on its first character.
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || !is_alnum(label.front()) || !is_alnum(label.back())) return fail();
    for (char c : label)
      if (!is_alnum(c) && c != '-') return fail();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return ascii_lower(name);
}

}  // namespace orvek::web
