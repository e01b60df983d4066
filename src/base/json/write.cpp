#include "base/json/write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/json/scan.h"
#include "base/unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvek::json {

namespace {

// The most bytes one float's text takes ("-1.2345678901234567e-308" is 24), with the spare bytes the fixed-size
// copies below touch.
constexpr std::size_t kFloatRoom = 64;

// Writes the float's text at `q`, which has kFloatRoom bytes of room, and returns the end. `lo_exp` and `hi_exp`
// bound the decimal exponents written plainly: lo_exp <= e < hi_exp where the value is d.ddd x 10^e.
template <typename F>
char* put_float(char* q, F v, int lo_exp, int hi_exp) {
  if (!std::isfinite(v)) {
    std::memcpy(q, "null", 4);
    return q + 4;
  }
  if (std::signbit(v)) *q++ = '-';
  if (v == 0) {
    std::memcpy(q, "0.0", 3);
    return q + 3;
  }
  // The shortest digits that read back as the same value of the float's width, the nearest of them when there
  // are several (as std::to_chars picks them); {fmt}'s Dragonbox finds them several times faster than the
  // standard library, which matters for rows of thousands of spectrum bins.
  auto dec = fmt::detail::dragonbox::to_decimal(v);
  while (dec.significand % 10 == 0) {
    dec.significand /= 10;
    ++dec.exponent;
  }
  // Copies of a fixed size compile to a few moves, where copies of the varying length would be library calls.
  char digits[40];
  const int n = static_cast<int>(std::to_chars(digits, digits + 24, dec.significand).ptr - digits);
  const int exp = dec.exponent + n - 1;
  if (exp >= lo_exp && exp < hi_exp) {
    if (exp >= 0) {
      const int int_digits = exp + 1;
      if (n <= int_digits) {
        std::memcpy(q, digits, 24);
        std::memset(q + n, '0', 16);
        q += int_digits;
        std::memcpy(q, ".0", 2);
        return q + 2;
      }
      std::memcpy(q, digits, 16);
      q[int_digits] = '.';
      std::memcpy(q + int_digits + 1, digits + int_digits, 16);
      return q + n + 1;
    }
    // 0.000ddd: at most five zeros after the point before the digits.
    const int zeros = -exp - 1;
    std::memcpy(q, "0.00000", 8);
    std::memcpy(q + 2 + zeros, digits, 24);
    return q + 2 + zeros + n;
  }
  q[0] = digits[0];
  if (n > 1) {
    q[1] = '.';
    std::memcpy(q + 2, digits + 1, 16);
    q += n + 1;
  } else {
    q += 1;
  }
  *q++ = 'e';
  *q++ = exp < 0 ? '-' : '+';
  return std::to_chars(q, q + 4, exp < 0 ? -exp : exp).ptr;
}

template <typename F>
void append_float(std::string& out, F v, int lo_exp, int hi_exp) {
  const std::size_t at = out.size();
  if (out.capacity() < at + kFloatRoom) out.reserve(std::max(at + kFloatRoom, 2 * out.capacity()));
  out.resize_and_overwrite(at + kFloatRoom, [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(put_float(buf + at, v, lo_exp, hi_exp) - buf);
  });
}

// The bytes an escape adds to a byte: 0 for a byte copied as is, 1 for an escape by letter (\" \\ \b \t \n \f \r),
// 5 for the other control characters (\u00xx).
constexpr std::array<std::uint8_t, 256> make_escape_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 5;
  for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) t[c] = 1;
  return t;
}
constexpr auto kEscape = make_escape_table();

void indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(2 * depth, ' ');
}

// A whole value without the writer's per-token bookkeeping; `depth` is the nesting level it stands at.
void emit_value(std::string& out, const Value& v, bool indented, std::size_t depth) {
  switch (v.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Kind::u64: append_u64(out, v.as_u64()); return;
    case Kind::i64: append_i64(out, v.as_i64()); return;
    case Kind::f64: append_f64(out, v.as_f64()); return;
    case Kind::string: append_string(out, v.as_string()); return;
    case Kind::array: {
      const Array& a = v.as_array();
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        if (indented) indent(out, depth + 1);
        emit_value(out, a[i], indented, depth + 1);
      }
      if (indented && !a.empty()) indent(out, depth);
      out += ']';
      return;
    }
    case Kind::object: {
      const Object& o = v.as_object();
      out += '{';
      bool first = true;
      for (const Member& m : o) {
        if (!first) out += ',';
        first = false;
        if (indented) indent(out, depth + 1);
        append_string(out, m.key);
        out += indented ? ": " : ":";
        emit_value(out, m.value, indented, depth + 1);
      }
      if (indented && !o.empty()) indent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v, -5, 16); }
void append_f32(std::string& out, float v) { append_float(out, v, -6, 13); }

std::string f64_text(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

std::string f32_text(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_ascii(std::string& out, std::string_view json_text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto unit = [&](char32_t u) {
    const char e[] = {'\\', 'u', hex[(u >> 12) & 0xf], hex[(u >> 8) & 0xf], hex[(u >> 4) & 0xf], hex[u & 0xf]};
    out.append(e, sizeof e);
  };
  std::size_t i = 0;
  while (i < json_text.size()) {
    const std::size_t run = i;
    while (i < json_text.size() && static_cast<unsigned char>(json_text[i]) < 0x80) ++i;
    out.append(json_text.substr(run, i - run));
    if (i == json_text.size()) break;
    const std::optional<CodePoint> cp = decode_utf8(json_text, i);
    if (!cp) {
      out += json_text[i++];
      continue;
    }
    if (cp->value > 0xFFFF) {
      const char32_t v = cp->value - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(cp->value);
    }
    i += cp->length;
  }
}

namespace {

// Writes the escape of one byte that needs one; returns the position after it.
char* put_escape(char* d, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  *d++ = '\\';
  switch (c) {
    case '"': *d++ = '"'; break;
    case '\\': *d++ = '\\'; break;
    case '\b': *d++ = 'b'; break;
    case '\t': *d++ = 't'; break;
    case '\n': *d++ = 'n'; break;
    case '\f': *d++ = 'f'; break;
    case '\r': *d++ = 'r'; break;
    default:
      *d++ = 'u';
      *d++ = '0';
      *d++ = '0';
      *d++ = hex[c >> 4];
      *d++ = hex[c & 0xf];
  }
  return d;
}

#if defined(__SSE2__)
// Per byte of a 16-byte block: set where the byte is a control character (below 0x20), and where it needs an
// escape at all (a control, '"' or '\\').
struct Specials {
  int controls;
  int any;
};

inline Specials specials(__m128i x) {
  const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x);
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  return {_mm_movemask_epi8(ctl), _mm_movemask_epi8(_mm_or_si128(ctl, _mm_or_si128(quote, slash)))};
}
#endif

}  // namespace

std::size_t escaped_size(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  std::size_t n = s.size() + 2;
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const Specials m = specials(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (m.controls) {
      for (int k = 0; k < 16; ++k) n += kEscape[p[k]];
    } else {
      // A few set bits at most as a rule; the bit count is a library call on the baseline instruction set.
      for (unsigned any = static_cast<unsigned>(m.any); any != 0; any &= any - 1) ++n;
    }
  }
#endif
  for (; p < end; ++p) n += kEscape[*p];
  return n;
}

namespace {

// Writes the escaped text of `s` between quotation marks at `d`, which has room for escaped_size(s) bytes, and
// returns the end.
char* put_string(char* d, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  *d++ = '"';
#if defined(__SSE2__)
  // Whole blocks are stored and the position then advanced past the plain bytes only; the output left is never
  // shorter than the input left, so a 16-byte store stays inside the text.
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
    const int any = specials(x).any;
    if (!any) {
      p += 16;
      d += 16;
      continue;
    }
    const int k = __builtin_ctz(static_cast<unsigned>(any));
    p += k;
    d += k;
    const unsigned char c = *p++;
    // Quotation marks are the escapes of JSON lines, several on every line.
    if (c == '"' || c == '\\') {
      d[0] = '\\';
      d[1] = static_cast<char>(c);
      d += 2;
    } else {
      d = put_escape(d, c);
    }
  }
#endif
  for (; p < end; ++p) {
    if (kEscape[*p]) d = put_escape(d, *p);
    else *d++ = static_cast<char>(*p);
  }
  *d++ = '"';
  return d;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  // The most an escaped text takes (every byte a \u00xx); where the buffer already has that room, as when the
  // caller sized it for many texts, the text is written without sizing it first.
  const std::size_t most = 6 * s.size() + 2;
  if (out.capacity() - at >= most) {
    out.resize_and_overwrite(at + most, [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(put_string(buf + at, s) - buf);
    });
    return;
  }
  // Sized once and written in place: texts with a quotation mark every few bytes (JSON lines) would otherwise
  // spend more on many small appends than on the copying itself.
  const std::size_t n = escaped_size(s);
  if (out.capacity() < at + n) out.reserve(std::max(at + n, 2 * out.capacity()));
  out.resize_and_overwrite(at + n, [&](char* buf, std::size_t len) {
    if (n == s.size() + 2) {
      buf[at] = '"';
      std::memcpy(buf + at + 1, s.data(), s.size());
      buf[len - 1] = '"';
    } else {
      put_string(buf + at, s);
    }
    return len;
  });
}

Writer::Writer(std::string& out, Style style) : out_(out), style_(style) {}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::indented) newline_indent();
}

void Writer::open(char c) {
  before_value();
  out_ += c;
  has_items_.push_back(false);
}

void Writer::close(char c) {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::indented) newline_indent();
  out_ += c;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += style_ == Style::indented ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
  before_value();
  append_u64(out_, v);
}

void Writer::i64(std::int64_t v) {
  before_value();
  append_i64(out_, v);
}

void Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
}

void Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
}

void Writer::f32_array(std::span<const float> values) {
  if (style_ == Style::indented) {
    begin_array();
    for (const float v : values) f32(v);
    end_array();
    return;
  }
  before_value();
  // Sized once for the longest texts and written in place, without the per-value bookkeeping.
  constexpr std::size_t kLongest = 18;  // "-0.00000123456789", and its comma
  const std::size_t at = out_.size();
  const std::size_t room = at + 2 + values.size() * kLongest + kFloatRoom;
  if (out_.capacity() < room) out_.reserve(std::max(room, 2 * out_.capacity()));
  out_.resize_and_overwrite(room, [&](char* buf, std::size_t) {
    char* q = buf + at;
    *q++ = '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) *q++ = ',';
      q = put_float(q, values[i], -6, 13);
    }
    *q++ = ']';
    return static_cast<std::size_t>(q - buf);
  });
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::value(const Value& v) {
  before_value();
  emit_value(out_, v, style_ == Style::indented, has_items_.size());
}

void write_compact(const Value& v, std::string& out) { emit_value(out, v, false, 0); }

namespace {

// About the compact length of a value (escapes not counted, numbers at a typical width): one allocation for
// the text instead of a doubling series, which for large documents costs more than the writing itself.
std::size_t size_hint(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return 4;
    case Kind::boolean: return 5;
    case Kind::u64:
    case Kind::i64: return 8;
    case Kind::f64: return 12;
    case Kind::string: return v.as_string().size() + 2;
    case Kind::array: {
      std::size_t n = 2;
      for (const Value& e : v.as_array()) n += size_hint(e) + 1;
      return n;
    }
    case Kind::object: {
      std::size_t n = 2;
      for (const Member& m : v.as_object()) n += m.key.size() + 4 + size_hint(m.value);
      return n;
    }
  }
  return 0;
}

}  // namespace

std::string write_compact(const Value& v) {
  std::string s;
  s.reserve(size_hint(v) + size_hint(v) / 8);
  write_compact(v, s);
  return s;
}

std::string write_indented(const Value& v) {
  std::string s;
  s.reserve(2 * size_hint(v));
  emit_value(s, v, true, 0);
  return s;
}

}  // namespace orvek::json
