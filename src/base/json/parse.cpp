/*
 * Reads JSON text in one forward pass by recursive descent. parse makes a Parser for a single run,
 * which reads one value and then accepts only white space up to the end. The reading methods share
 * the cursor p_ and return false once fail or fail_eof has noted a reason and a position; error
 * works out line and column from that, so a successful parse counts no lines. Finished elements
 * and members wait on deques shared by all nesting levels until their container closes. valid_utf8
 * applies the same sequence check as strings do, without building a value.
 */
#include "base/json/parse.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/json/scan.h"
#include "base/unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvek::json {

namespace {

// Bytes a string can copy without a closer look: not '"', not '\\', not a control character, ASCII.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  // 0x7f stays plain, since JSON bans only the control characters below 0x20 from standing bare in
  // a string.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr auto kPlain = make_plain_table();

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  std::size_t n;
  // The first byte narrows the range of the second: after e0 and f0 the raised lower bound shuts
  // out overlong forms, after f4 the lowered upper bound shuts out code points above U+10FFFF.
  unsigned lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Must come before p[1] is read: a sequence cut off by the end gives 0 instead of a read past
  // it.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Good for one run: the cursor is not reset, and a failed read leaves its entries on the deques.
// It holds pointers into the text, which must outlive it.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {}

  std::expected<Value, ParseError> run() {
    Value v;
    if (!value(v, 0)) return std::unexpected(error());
    skip_ws();
    if (p_ != end_) {
      fail("trailing characters", p_);
      return std::unexpected(error());
    }
    return v;
  }

 private:
  bool fail(const char* reason, const char* at) {
    reason_ = reason;
    at_ = at;
    eof_ = false;
    return false;
  }
  bool fail_eof(const char* reason) {
    reason_ = reason;
    at_ = end_;
    eof_ = true;
    return false;
  }

  ParseError error() const {
    ParseError e;
    // Copied into the error's own string, because reason_ may point into duplicate_, which dies
    // with the parser.
    e.reason = reason_;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at_; ++q) {
      if (*q == '\n') {
        ++e.line;
        line_start = q + 1;
      }
    }
    // A failure at the end has no byte to point at, so it takes the column of the last one: `[1,`
    // fails at offset 3 with column 3, while the bracket at offset 3 of `[1,]` gives column 4.
    e.column = static_cast<std::size_t>(at_ - line_start) + (eof_ ? 0 : 1);
    return e;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  // Moves p_ along as letters match, so a failure points at the first wrong byte. What follows the
  // word is not looked at here: in `nullx` the caller meets the x and refuses it.
  bool literal(const char* word, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (*p_ != word[i]) return fail("expected ident", p_);
      ++p_;
    }
    return true;
  }

  bool value(Value& out, std::size_t depth) {
    skip_ws();
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        if (!literal("null", 4)) return false;
        out = Value();
        return true;
      case 't':
        if (!literal("true", 4)) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        out = Value(false);
        return true;
      case '"': return string(out.emplace_string());
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return fail("expected value", p_);
    }
  }

  // Elements and members gather on shared stacks and move into exactly sized storage when their container
  // closes: one allocation per container instead of one per growth step.
  bool array(Value& out, std::size_t depth) {
    // The outermost container has depth 1, so the 128th nested one is refused before any further
    // recursion, which bounds the use of the call stack.
    if (depth > kMaxDepth) return fail("recursion limit exceeded", p_);
    ++p_;
    // Entries below base belong to containers still open. In `[1,[2,3]]` the outer base is 0 and
    // the inner array's slot is entry 1, so the inner base is 2; closing it takes entries 2 and 3,
    // shrinks the deque back to 2 and fills the slot, leaving the outer array its two entries.
    const std::size_t base = values_.size();
    skip_ws();
    if (p_ == end_) return fail_eof("EOF while parsing a list");
    if (*p_ != ']') {
      for (;;) {
        // A deque keeps references valid while nested containers push above.
        if (!value(values_.emplace_back(), depth)) return false;
        skip_ws();
        if (p_ == end_) return fail_eof("EOF while parsing a list");
        if (*p_ == ']') break;
        if (*p_ != ',') return fail("expected `,` or `]`", p_);
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_eof("EOF while parsing a value");
        if (*p_ == ']') return fail("trailing comma", p_);
      }
    }
    ++p_;
    Array items(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                std::make_move_iterator(values_.end()));
    values_.resize(base);
    out = Value(std::move(items));
    return true;
  }

  bool object(Value& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded", p_);
    ++p_;
    const std::size_t base = members_.size();
    skip_ws();
    if (p_ == end_) return fail_eof("EOF while parsing an object");
    if (*p_ != '}') {
      for (;;) {
        if (*p_ != '"') return fail("key must be a string", p_);
        // Pushed in step with members_, so one index finds both a member and the place of its key.
        // It has to happen before string moves p_ past the key.
        if (options_.refuse_duplicate_keys) key_at_.push_back(p_);
        Member& m = members_.emplace_back();
        if (!string(m.key)) return false;
        skip_ws();
        if (p_ == end_) return fail_eof("EOF while parsing an object");
        if (*p_ != ':') return fail("expected `:`", p_);
        ++p_;
        if (!value(m.value, depth)) return false;
        skip_ws();
        if (p_ == end_) return fail_eof("EOF while parsing an object");
        if (*p_ == '}') break;
        if (*p_ != ',') return fail("expected `,` or `}`", p_);
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_eof("EOF while parsing a value");
        if (*p_ == '}') return fail("trailing comma", p_);
      }
    }
    ++p_;
    // Checked while members_ and key_at_ still line up, before from_range is given the members.
    if (options_.refuse_duplicate_keys) {
      if (!unique_keys(base)) return false;
      key_at_.resize(base);
    }
    Object o = Object::from_range(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
    members_.resize(base);
    out = Value(std::move(o));
    return true;
  }

  // The members from `base` on, each key once; else fails at the first repeat in the text.
  bool unique_keys(std::size_t base) {
    const std::size_t n = members_.size() - base;
    if (n < 2) return true;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Equal keys become neighbours, and stability keeps them in text order, so the later of two
    // equal neighbours is a repeat. Keys b, a, b, a sort to positions 1, 3, 0, 2; the repeats are
    // 3 and 2, and the smaller one, the second b, is reported.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members_[base + a].key < members_[base + b].key; });
    std::size_t first = n;  // the earliest member, in text order, whose key came before it
    for (std::size_t i = 1; i < n; ++i)
      if (members_[base + order[i]].key == members_[base + order[i - 1]].key) first = std::min(first, order[i]);
    if (first == n) return true;
    duplicate_ = fmt::format("duplicate field `{}`", members_[base + first].key);
    return fail(duplicate_.c_str(), key_at_[base + first]);
  }

  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const int h = hex_value(*p_);
      if (h < 0) return fail("invalid escape", p_);
      cp = cp * 16 + static_cast<std::uint32_t>(h);
      ++p_;
    }
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      const char* run = p_;
      // Whatever skip_plain_words leaves, the byte loop after it goes on to the first byte that is
      // not plain, and the whole run is appended at once.
      p_ = detail::skip_plain_words(p_, end_, true);
      while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", p_);
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                            reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return fail("invalid unicode code point", p_);
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // backslash
      ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          // hex4 has stepped past the four digits, so p_ - 1 is the last of them.
          if (cp >= 0xdc00 && cp <= 0xdfff) return fail("lone leading surrogate in hex escape", p_ - 1);
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (p_ == end_) return fail_eof("EOF while parsing a string");
            if (*p_ != '\\') return fail("unexpected end of hex escape", p_);
            ++p_;
            if (p_ == end_) return fail_eof("EOF while parsing a string");
            if (*p_ != 'u') return fail("unexpected end of hex escape", p_);
            ++p_;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xdc00 || lo > 0xdfff) return fail("lone leading surrogate in hex escape", p_ - 1);
            // Each half carries ten bits above 0x10000: d83d and de00 give 0x10000 + 0xf400 +
            // 0x200 = 0x1f600.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape", p_ - 1);
      }
    }
  }

  // Checks the grammar in one scan, then takes the first form that fits: an integer from the
  // gathered digits, a 20-digit u64, a double from one exact operation, or the general conversion.
  bool number(Value& out) {
    const char* start = p_;
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    if (q == end_) return fail_eof("EOF while parsing a value");
    // Significant digits are gathered on the way; up to 19 fit in 64 bits.
    std::uint64_t mantissa = 0;
    int digits = 0;
    // The power of ten that mantissa still has to be scaled by. For `0.0025` the two leading zeros
    // and the digits 2 and 5 each lower it by one, giving mantissa 25 and exp10 -4.
    int exp10 = 0;
    if (*q == '0') {
      ++q;
      if (q < end_ && *q >= '0' && *q <= '9') return fail("invalid number", q);
    } else if (*q >= '1' && *q <= '9') {
      while (q < end_ && *q >= '0' && *q <= '9') {
        if (digits < 19) {
          mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
          ++digits;
        } else {
          // Digits past the 19th are counted but not gathered; the count then keeps the number off
          // the paths that rely on mantissa.
          ++exp10;
          ++digits;
        }
        ++q;
      }
    } else {
      return fail("invalid number", q);
    }
    bool is_float = false;
    if (q < end_ && *q == '.') {
      is_float = true;
      ++q;
      if (q == end_) return fail_eof("EOF while parsing a value");
      if (*q < '0' || *q > '9') return fail("invalid number", q);
      while (q < end_ && *q >= '0' && *q <= '9') {
        if (digits < 19 && !(mantissa == 0 && *q == '0' && digits == 0)) {
          mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
          ++digits;
          --exp10;
        } else if (mantissa == 0 && digits == 0) {
          --exp10;  // leading zeros of a fraction
        } else {
          digits = 20;  // more digits than the fast path can take
        }
        ++q;
      }
    }
    bool has_exp = false;
    int written_exp = 0;
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      is_float = true;
      has_exp = true;
      ++q;
      bool exp_negative = false;
      if (q < end_ && (*q == '+' || *q == '-')) exp_negative = *q++ == '-';
      if (q == end_) return fail_eof("EOF while parsing a value");
      if (*q < '0' || *q > '9') return fail("invalid number", q);
      while (q < end_ && *q >= '0' && *q <= '9') {
        // Growth stops at six digits, so a long exponent cannot overflow the int.
        if (written_exp < 100000) written_exp = written_exp * 10 + (*q - '0');
        ++q;
      }
      if (exp_negative) written_exp = -written_exp;
    }
    p_ = q;
    if (!is_float && digits <= 19) {
      // 19 digits always fit; beyond the range of the sign's kind the number is a float.
      if (!negative) {
        out = Value(mantissa);
        return true;
      }
      // `-0` is left out because an integer would lose its sign; it goes on to the exact path and
      // becomes -0.0. The subtraction wraps in unsigned arithmetic, so a mantissa of 2^63 gives
      // the smallest i64 without signed overflow.
      if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
        out = Value(static_cast<std::int64_t>(0 - mantissa));
        return true;
      }
    }
    // The largest u64, 18446744073709551615, has 20 digits. from_chars refuses anything above it,
    // and the number goes on to become a float.
    if (!is_float && digits == 20 && !negative) {
      std::uint64_t mag;
      auto r = std::from_chars(start, q, mag);
      if (r.ec == std::errc()) {
        out = Value(mag);
        return true;
      }
    }
    // Exact when the digits and the power of ten are both exact doubles: one correctly rounded operation.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // `1.5e3` has mantissa 15 and exp10 -1, so e is 2 and the result is 15 * 100.
    const int e = exp10 + (has_exp ? written_exp : 0);
    if (digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && e >= -22 && e <= 22) {
      double d = static_cast<double>(mantissa);
      // Negative powers divide, because 1e-1 and its like are not exact doubles and multiplying by
      // them would round twice.
      d = e < 0 ? d / kPow10[-e] : d * kPow10[e];
      out = Value(negative ? -d : d);
      return true;
    }
    double d;
    auto r = std::from_chars(start, q, d);
    // from_chars reports overflow and underflow alike and leaves d unset, so strtod, which needs a
    // null-terminated copy, tells them apart: `1e400` becomes infinite and is refused, `1e-400`
    // reads as zero.
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is refused; underflow reads as the nearest value (zero or a subnormal).
      const std::string copy(start, q);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return fail("number out of range", q - 1);
    }
    out = Value(d);
    return true;
  }

  std::deque<Value> values_;
  std::deque<Member> members_;
  std::deque<const char*> key_at_;  // where each gathered member's key starts, when keys must be unique
  const char* begin_;
  const char* p_;
  const char* end_;
  ParseOptions options_;
  std::string duplicate_;  // the text of a duplicate-key failure, which reason_ points into
  const char* reason_ = "";
  const char* at_ = nullptr;
  bool eof_ = false;
};

}  // namespace

std::string ParseError::message() const { return fmt::format("{} at line {} column {}", reason, line, column); }

std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).run();
}

bool valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p < end) {
#if defined(__SSE2__)
    // ASCII runs 16 bytes at a time, up to the next byte with its high bit set (JSON lines are mostly ASCII).
    if (end - p >= 16) {
      const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (high == 0) {
        p += 16;
        continue;
      }
      // Bit i of high stands for byte i, so the lowest set bit is the distance to the first
      // non-ASCII byte: with only byte 2 high the mask is 4 and p moves by 2. Zero had to be dealt
      // with first, as __builtin_ctz is undefined for it.
      p += __builtin_ctz(static_cast<unsigned>(high));
    }
#endif
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace orvek::json
