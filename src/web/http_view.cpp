/*
 * Looks up headers and splits request targets without copying, with letter case folded for ASCII
 * alone, whatever the locale. The views and pointers returned refer into the RequestView, so they
 * hold only while it lives unchanged. authority() and path() both rest on authority_start(), which
 * tells an absolute-form target from an origin-form one.
 */
#include "web/http_view.h"

#include <unistd.h>

#include <algorithm>

namespace orvek::web {

FileBody::~FileBody() {
  // A negative descriptor stands for no file.
  if (fd >= 0) ::close(fd);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return low(x) == low(y); });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == 9 || (c >= 32 && c <= 126);
  });
}

std::vector<std::string_view> RequestView::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) out.push_back(h.value);
  return out;
}

const std::string* RequestView::first(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) return &h.value;
  return nullptr;
}

namespace {
// Start of the authority in an absolute-form target, or npos.
std::size_t authority_start(std::string_view t) {
  if (t.empty() || t.front() == '/') return std::string_view::npos;
  auto sep = t.find("://");
  // A separator at position 0 has no scheme before it and is not taken as absolute form.
  if (sep == std::string_view::npos || sep == 0) return std::string_view::npos;
  return sep + 3;
}
}  // namespace

std::string_view RequestView::authority() const {
  std::string_view t = target;
  auto start = authority_start(t);
  if (start == std::string_view::npos) return {};
  auto end = t.find_first_of("/?#", start);
  return t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string_view RequestView::path() const {
  std::string_view t = target;
  if (auto start = authority_start(t); start != std::string_view::npos) {
    auto slash = t.find_first_of("/?#", start);
    t = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
  }
  t = t.substr(0, t.find_first_of("?#"));
  return t.empty() ? std::string_view("/") : t;
}

}  // namespace orvek::web
