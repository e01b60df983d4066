/*
 * Turns parsed values into typed ones, or into a ReadError holding one line of text. The scalar
 * readers test the kind, convert, and on a mismatch pass the found value to invalid_type or
 * invalid_value, which word it through describe; the context travels along to settle how a null is
 * named. For tagged unions, read_tag picks the variant and hands back the remaining fields,
 * unread, as a FieldSource. That source only views the value it came from, so the value must
 * outlive it.
 */
#include "base/json/read.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json/write.h"

namespace orvek::json {

namespace {

// Characters that messages show escaped: those that do not print (controls, format characters, line and
// paragraph separators, private use, non-characters) and those that combine with the character before.
bool shown_escaped(std::uint32_t cp) {
  // Both ends belong to the range, so a single character is written with lo equal to hi.
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0000, 0x001f}, {0x007f, 0x009f}, {0x00ad, 0x00ad}, {0x0300, 0x036f}, {0x0483, 0x0489},
      {0x0591, 0x05bd}, {0x05bf, 0x05bf}, {0x05c1, 0x05c2}, {0x05c4, 0x05c5}, {0x05c7, 0x05c7},
      {0x0600, 0x0605}, {0x0610, 0x061a}, {0x061c, 0x061c}, {0x064b, 0x065f}, {0x0670, 0x0670},
      {0x06d6, 0x06dd}, {0x06df, 0x06e4}, {0x06e7, 0x06e8}, {0x06ea, 0x06ed}, {0x070f, 0x070f},
      {0x0e31, 0x0e31}, {0x0e34, 0x0e3a}, {0x0e47, 0x0e4e}, {0x180b, 0x180f}, {0x1ab0, 0x1aff},
      {0x1dc0, 0x1dff}, {0x200b, 0x200f}, {0x2028, 0x202e}, {0x2060, 0x206f}, {0x20d0, 0x20ff},
      {0x302a, 0x302f}, {0x3099, 0x309a}, {0xd800, 0xf8ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f},
      {0xfeff, 0xfeff}, {0xfff0, 0xfffb}, {0xfffe, 0xffff}, {0x1d165, 0x1d169}, {0x1d16d, 0x1d182},
      {0xe0000, 0xe0fff}, {0xf0000, 0x10ffff},
  };
  for (const Range& r : kRanges)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

// Decodes one character of well-formed UTF-8 (the parser has checked it); returns its length.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3f); };
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c < 0xe0 && i + 1 < s.size()) {
    // The first byte gives the upper bits and each following byte six more: c3 a9 becomes 0x03 <<
    // 6 | 0x29 = 0xe9.
    cp = ((c & 0x1fu) << 6) | cont(1);
    return 2;
  }
  if (c < 0xf0 && i + 2 < s.size()) {
    cp = ((c & 0x0fu) << 12) | (cont(1) << 6) | cont(2);
    return 3;
  }
  if (i + 3 < s.size()) {
    cp = ((c & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    return 4;
  }
  // A sequence cut off by the end of the text fails every length test above, since the later ones
  // ask for still more bytes. It reads as U+FFFD with length 1, so the loop in quoted_text still
  // moves forward.
  cp = 0xfffd;
  return 1;
}

}  // namespace

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return f64_text(v);
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    const std::size_t n = decode_utf8(s, i, cp);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (shown_escaped(cp)) out += fmt::format("\\u{{{:x}}}", cp);
        else out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// Scalars are shown with their content, while arrays and objects are only named, so a message does
// not grow with the size of a container.
std::string describe(const Value& v, const ReadContext& ctx) {
  switch (v.kind()) {
    case Kind::null: return ctx.null_name == NullName::null ? "null" : "unit value";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::u64: return fmt::format("integer `{}`", v.as_u64());
    case Kind::i64: return fmt::format("integer `{}`", v.as_i64());
    case Kind::f64: return fmt::format("floating point `{}`", float_text(v.as_f64()));
    case Kind::string: return "string " + quoted_text(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return {};
}

std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", n);
}

std::string record_with_elements(std::string_view record, std::size_t n) {
  return n == 1 ? fmt::format("{} with 1 element", record) : fmt::format("{} with {} elements", record, n);
}

ReadError invalid_type(const Value& found, std::string_view expected, const ReadContext& ctx) {
  return {fmt::format("invalid type: {}, expected {}", describe(found, ctx), expected)};
}

ReadError invalid_value(const Value& found, std::string_view expected, const ReadContext& ctx) {
  return {fmt::format("invalid value: {}, expected {}", describe(found, ctx), expected)};
}

ReadError missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name)}; }

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return {fmt::format("unknown variant `{}`, expected {}", name, name_list(names))};
}

ReadError invalid_length(std::size_t n, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", n, expected)};
}

ReadResult<bool> read_bool(const Value& v, const ReadContext& ctx) {
  if (v.is_bool()) return v.as_bool();
  return std::unexpected(invalid_type(v, "a boolean", ctx));
}

ReadResult<std::string> read_string(const Value& v, const ReadContext& ctx) {
  if (v.is_string()) return v.as_string();
  return std::unexpected(invalid_type(v, "a string", ctx));
}

ReadResult<std::optional<std::string>> read_optional_string(const Value& v, const ReadContext& ctx) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.as_string());
  return std::unexpected(invalid_type(v, "a string", ctx));
}

ReadResult<std::filesystem::path> read_path(const Value& v, const ReadContext& ctx) {
  if (v.is_string()) return std::filesystem::path(v.as_string());
  return std::unexpected(invalid_type(v, "path string", ctx));
}

ReadResult<double> read_f64(const Value& v, const ReadContext& ctx) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64", ctx));
  const double d = v.to_f64();
  if (!std::isfinite(d)) return std::unexpected(invalid_value(v, "f64", ctx));
  return d;
}

ReadResult<float> read_f32(const Value& v, const ReadContext& ctx) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32", ctx));
  // The test below is a negated less-than, so NaN, which compares false with everything, is
  // refused too. 3.4e38 passes and 1e39 does not. The midpoint itself is out because a tie rounds
  // to the even neighbour, here the infinity.
  const double d = v.to_f64();
  // From the midpoint between the largest float and 2^128 on, the nearest float is an infinity (and the
  // conversion itself would be undefined).
  if (!(std::fabs(d) < 0x1.ffffffp127)) return std::unexpected(invalid_value(v, "f32", ctx));
  return static_cast<float>(d);
}

ReadResult<float> read_f32_or_infinity(const Value& v, const ReadContext& ctx) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32", ctx));
  // 1e39 gives the infinity and -1e39 its negative, where read_f32 would refuse both.
  const double d = v.to_f64();
  // From the midpoint between the largest float and 2^128 on, the nearest float is the infinity.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (!(std::fabs(d) < 0x1.ffffffp127)) return d > 0 ? kInf : -kInf;
  return static_cast<float>(d);
}

ReadResult<std::map<std::string, std::string>> read_string_map(const Value& v, const ReadContext& ctx) {
  return read_map<std::string>(v, ctx, [&](const Value& m) { return read_string(m, ctx); });
}

ReadResult<std::size_t> read_name(const Value& v, std::span<const std::string_view> names, const ReadContext& ctx) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object()) {
    const Object& o = v.as_object();
    // Exactly one member is required before begin() is dereferenced below; an empty object is
    // refused here with the same message as one with several keys.
    if (o.size() != 1) return std::unexpected(ReadError{"invalid value: map, expected map with a single key"});
    name = &o.begin()->key;
    // The name is looked up before its value is judged, so an unknown name with a value other than
    // null is reported as an unknown variant, and only a known name can fail for its value.
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == *name) {
        if (!o.begin()->value.is_null()) return std::unexpected(invalid_type(o.begin()->value, "unit", ctx));
        return i;
      }
    return std::unexpected(unknown_variant(*name, names));
  } else {
    return std::unexpected(invalid_type(v, "string or map", ctx));
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) return i;
  return std::unexpected(unknown_variant(*name, names));
}

FieldSource FieldSource::members(const Object& o, std::string_view skip1, std::string_view skip2) {
  FieldSource s;
  // The members stay in the span and are passed over while reading. An empty skip key means none,
  // because skipped ignores empty keys. The skip keys are held as views, so their text must live
  // as long as the source.
  s.members_ = o.members();
  s.skip_ = {skip1, skip2};
  return s;
}

FieldSource FieldSource::elements(std::span<const Value> e) {
  FieldSource s;
  s.array_ = true;
  s.elements_ = e;
  return s;
}

// Works on a copy, so the source it is called on still shows the key. The first free slot takes
// it; there are only two, and a further key would replace the second.
FieldSource FieldSource::without(std::string_view key) const {
  FieldSource s = *this;
  if (s.skip_[0].empty()) s.skip_[0] = key;
  else s.skip_[1] = key;
  return s;
}

ReadResult<Tagged> read_tag(const Value& v, const UnionSpec& spec, const ReadContext& ctx) {
  const Value* tag = nullptr;
  FieldSource rest;
  if (v.is_object()) {
    tag = v.as_object().find(spec.tag_key);
    if (!tag) return std::unexpected(missing_field(spec.tag_key));
    // The tag's member is still in the list but marked as skipped, so a variant's fields are read
    // as if it were not there.
    rest = FieldSource::members(v.as_object(), spec.tag_key);
  } else if (v.is_array()) {
    const Array& a = v.as_array();
    if (a.empty()) return std::unexpected(missing_field(spec.tag_key));
    tag = &a.front();
    // The tag is cut off the front, so element 0 of the rest is the variant's first field.
    rest = FieldSource::elements(std::span<const Value>(a).subspan(1));
  } else {
    return std::unexpected(invalid_type(v, fmt::format("internally tagged enum {}", spec.name), ctx));
  }
  if (tag->is_string()) {
    // With variants `a` and `b`, a tag of `b` gives variant 1; the comparison is exact, including
    // case.
    for (std::size_t i = 0; i < spec.variants.size(); ++i)
      if (spec.variants[i] == tag->as_string()) return Tagged{i, rest};
    return std::unexpected(unknown_variant(tag->as_string(), spec.variants));
  }
  // Kind u64 already means a non-negative integer, so only the upper bound is left to check: with
  // two variants, 1 picks the second and 2 is refused. Without index_tags a number falls through
  // to the invalid type below.
  if (spec.index_tags && tag->kind() == Kind::u64) {
    if (tag->as_u64() < spec.variants.size()) return Tagged{static_cast<std::size_t>(tag->as_u64()), rest};
    return std::unexpected(
        invalid_value(*tag, fmt::format("variant index 0 <= i < {}", spec.variants.size()), ctx));
  }
  return std::unexpected(invalid_type(*tag, "variant identifier", ctx));
}

}  // namespace orvek::json
