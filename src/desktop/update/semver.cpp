/*
 * Parses version texts into three numbers plus pre-release and build identifiers, and orders the
 * results. parse_version validates each part, and the comparisons rely on that: they have no error
 * path. compare_precedence leaves build identifiers out; compare_build uses them only to break a
 * tie. Comparisons return -1, 0 or 1, so a nonzero result can be passed straight on.
 */
#include "desktop/update/semver.h"

#include <charconv>

namespace orvek::desktop::update {

namespace {

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" passes and "01" does not. A value beyond 64 bits, such as 18446744073709551616, is refused
  // by from_chars instead of wrapping.
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers, none empty; pre-release numbers carry no leading zero.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!identifier_char(c)) return std::nullopt;
    if (pre && numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    // After a final dot the rest is empty, so the next round finds an empty identifier and refuses
    // texts such as "rc.".
    s.remove_prefix(dot + 1);
  }
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // By value, of any length: build numbers may carry leading zeros.
    std::string_view x = a, y = b;
    while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
    while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
    // Without leading zeros the longer number is the larger, and equal lengths compare digit by
    // digit, so nothing can overflow: "007" against "10" becomes "7" against "10" and gives -1.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    const int c = x.compare(y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // A numeric identifier ranks below one with letters: "1" comes before "alpha".
  if (na != nb) return na ? -1 : 1;
  // Compared by character code, so capitals come first: "Beta" is below "alpha".
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (int c = compare_identifier(a[i], b[i]); c != 0) return c;
  // When the shared identifiers are equal, the shorter list is lower: alpha comes before alpha.1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int cmp(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The build part is cut off before the dash is looked for, because build identifiers may contain
  // dashes: 1.0.0+a-b has no pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    core = text.substr(0, plus);
  }
  const std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(core.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

int compare_precedence(const Version& a, const Version& b) {
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its own pre-releases: 1.0.0-rc.1 is lower than 1.0.0. This has to be
  // settled here, since compare_lists would put the empty list first.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  return compare_lists(a.pre, b.pre);
}

// Here an empty build list is the lower one: 1.0.0 comes before 1.0.0+1, and that before 1.0.0+2.
int compare_build(const Version& a, const Version& b) {
  if (int c = compare_precedence(a, b)) return c;
  return compare_lists(a.build, b.build);
}

}  // namespace orvek::desktop::update
