#pragma once
// Reading records out of a Value by one set of rules on every road: strict kinds and widths, members taken in
// ascending key order, unknown keys passed over, the first problem ending the read with one line of text in the
// fixed forms ("invalid type: {}, expected {}", "invalid value: {}, expected {}", "missing field `{}`",
// "unknown variant `{}`, expected {}", "invalid length {}, expected {}").

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace orvek::json {

struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// The roads differ in one word only: the configuration file and the desktop commands name a null found where
// another kind was expected "unit value", the web console names it "null".
enum class NullName { unit_value, null };

struct ReadContext {
  NullName null_name = NullName::unit_value;
};

// ---- message pieces ----

// The found value as messages show it: "unit value"/"null", "boolean `true`", "integer `-1`",
// "floating point `1.0`", "string \"a\\\"b\"", "sequence", "map".
std::string describe(const Value& v, const ReadContext& ctx = {});
// A float as messages show it: shortest f64 digits, plain from 1e-5 to below 1e16 ("1.0", "0.25"), else the
// exponent form ("1e+20", "1.5e-7"); "inf", "-inf", "NaN" for values that are not finite.
std::string float_text(double v);
// A text as messages quote it: in double quotes, with \" \\ \0 \t \r \n and \u{hex} for characters that do not
// print or that combine with the one before.
std::string quoted_text(std::string_view s);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
// "1 element in sequence", "{n} elements in sequence".
std::string elements_in_sequence(std::size_t n);

ReadError invalid_type(const Value& found, std::string_view expected, const ReadContext& ctx = {});
ReadError invalid_value(const Value& found, std::string_view expected, const ReadContext& ctx = {});
ReadError missing_field(std::string_view name);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names);
ReadError invalid_length(std::size_t n, std::string_view expected);

// Stores a successful read in `dst`, or hands back its error; the glue of field readers.
template <typename T, typename U>
std::optional<ReadError> assign(T& dst, ReadResult<U>&& r) {
  if (!r) return std::move(r.error());
  dst = std::move(*r);
  return std::nullopt;
}

// ---- values ----

ReadResult<bool> read_bool(const Value& v, const ReadContext& ctx = {});
ReadResult<std::string> read_string(const Value& v, const ReadContext& ctx = {});
// Null reads as absent.
ReadResult<std::optional<std::string>> read_optional_string(const Value& v, const ReadContext& ctx = {});
// A string taken as a file-system path as written (expected "path string").
ReadResult<std::filesystem::path> read_path(const Value& v, const ReadContext& ctx = {});

// A JSON integer within the type's range. Out of range or negative: invalid value; written with a fraction or an
// exponent (even when whole) or beyond the 64-bit ranges: invalid type.
template <std::integral T>
ReadResult<T> read_integer(const Value& v, std::string_view expected, const ReadContext& ctx = {}) {
  using L = std::numeric_limits<T>;
  if (v.kind() == Kind::u64) {
    if (v.as_u64() <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(v.as_u64());
    return std::unexpected(invalid_value(v, expected, ctx));
  }
  if (v.kind() == Kind::i64) {
    if constexpr (L::is_signed) {
      if (v.as_i64() >= static_cast<std::int64_t>(L::min())) return static_cast<T>(v.as_i64());
    }
    return std::unexpected(invalid_value(v, expected, ctx));
  }
  return std::unexpected(invalid_type(v, expected, ctx));
}

inline ReadResult<std::uint8_t> read_u8(const Value& v, const ReadContext& ctx = {}) {
  return read_integer<std::uint8_t>(v, "u8", ctx);
}
inline ReadResult<std::uint16_t> read_u16(const Value& v, const ReadContext& ctx = {}) {
  return read_integer<std::uint16_t>(v, "u16", ctx);
}
inline ReadResult<std::uint32_t> read_u32(const Value& v, const ReadContext& ctx = {}) {
  return read_integer<std::uint32_t>(v, "u32", ctx);
}
inline ReadResult<std::uint64_t> read_u64(const Value& v, const ReadContext& ctx = {}) {
  return read_integer<std::uint64_t>(v, "u64", ctx);
}
inline ReadResult<std::int16_t> read_i16(const Value& v, const ReadContext& ctx = {}) {
  return read_integer<std::int16_t>(v, "i16", ctx);
}

// Any JSON number, as the nearest value of the type. A value that is not finite in the type (a number beyond
// the f32 range) is refused as an invalid value: it could only be written back as null, which no reader takes.
ReadResult<double> read_f64(const Value& v, const ReadContext& ctx = {});
ReadResult<float> read_f32(const Value& v, const ReadContext& ctx = {});
// Any JSON number as the nearest f32, where a magnitude beyond the f32 range becomes the infinity of its sign: the
// rule of command parameters (a playback speed, voice-tuning values), whose operations judge the value later.
ReadResult<float> read_f32_or_infinity(const Value& v, const ReadContext& ctx = {});

// An array, each element read in order by `element`; the first failure ends the read.
template <typename T, typename F>
ReadResult<std::vector<T>> read_list(const Value& v, const ReadContext& ctx, F&& element) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence", ctx));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    ReadResult<T> r = element(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// An object whose member values are each read by `member`, keyed by the member's key.
template <typename T, typename F>
ReadResult<std::map<std::string, T>> read_map(const Value& v, const ReadContext& ctx, F&& member) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map", ctx));
  std::map<std::string, T> out;
  for (const Member& m : v.as_object()) {
    ReadResult<T> r = member(m.value);
    if (!r) return std::unexpected(std::move(r.error()));
    out.emplace_hint(out.end(), m.key, std::move(*r));
  }
  return out;
}

ReadResult<std::map<std::string, std::string>> read_string_map(const Value& v, const ReadContext& ctx = {});

// A name of a fixed list: the name as a string, or an object with that name as its single key and null as its
// value. Returns the name's position in `names`.
ReadResult<std::size_t> read_name(const Value& v, std::span<const std::string_view> names,
                                  const ReadContext& ctx = {});

// ---- records ----

struct FieldSpec {
  std::string_view name;
  bool required;
};

// Where a record's fields come from: an object's members (ascending key order, passing over up to two keys that
// were already used, such as a union's tag) or an array's elements in field order.
class FieldSource {
 public:
  static FieldSource members(const Object& o, std::string_view skip1 = {}, std::string_view skip2 = {});
  static FieldSource elements(std::span<const Value> e);

  bool is_array() const { return array_; }
  std::span<const Member> member_list() const { return members_; }
  std::span<const Value> element_list() const { return elements_; }
  bool skipped(std::string_view key) const { return !key.empty() && (key == skip_[0] || key == skip_[1]); }
  // The same members with one more key passed over.
  FieldSource without(std::string_view key) const;

 private:
  bool array_ = false;
  std::span<const Member> members_;
  std::span<const Value> elements_;
  std::array<std::string_view, 2> skip_{};
};

// How an array longer than the record's fields is refused: a record says "fewer elements in array", a union's
// variant "{n} elements in sequence".
enum class ExtraElements { fewer_elements, elements_in_sequence };

// Reads the fields of one record from `src`. `on_field(index, value)` reads field `index` (position in `fields`)
// and returns its error, if any. Object form: members in key order, then the first absent required field in
// declaration order. Array form: elements in field order; a short array fails at the first required field it
// lacks with "invalid length {i}, expected {record} with {N} elements".
template <typename F>
std::optional<ReadError> read_fields(const FieldSource& src, std::span<const FieldSpec> fields,
                                     std::string_view record, ExtraElements extra, F&& on_field);

// A record from a value: an object, an array, or else "invalid type: {found}, expected {record}".
template <typename F>
std::optional<ReadError> read_record(const Value& v, std::string_view record, std::span<const FieldSpec> fields,
                                     const ReadContext& ctx, F&& on_field) {
  if (v.is_object())
    return read_fields(FieldSource::members(v.as_object()), fields, record, ExtraElements::fewer_elements, on_field);
  if (v.is_array())
    return read_fields(FieldSource::elements(v.as_array()), fields, record, ExtraElements::fewer_elements, on_field);
  return invalid_type(v, record, ctx);
}

struct Tagged {
  std::size_t variant;  // position in the variant list
  FieldSource rest;     // the members or elements other than the tag, unread
};

struct UnionSpec {
  std::string_view name;     // "DeviceSelector"
  std::string_view tag_key;  // "type"
  std::span<const std::string_view> variants;
  // A union read from the remaining members of another also takes a variant's position as a non-negative integer.
  bool index_tags = false;
};

// Finds and reads the tag of a tagged union; its variant's fields stay unread in `rest`.
ReadResult<Tagged> read_tag(const Value& v, const UnionSpec& spec, const ReadContext& ctx = {});

// ---- template definitions ----

std::string record_with_elements(std::string_view record, std::size_t n);

template <typename F>
std::optional<ReadError> read_fields(const FieldSource& src, std::span<const FieldSpec> fields,
                                     std::string_view record, ExtraElements extra, F&& on_field) {
  // A record has few fields; presence fits a small bit set.
  std::uint64_t present = 0;
  if (!src.is_array()) {
    for (const Member& m : src.member_list()) {
      if (src.skipped(m.key)) continue;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != m.key) continue;
        if (auto err = on_field(i, m.value)) return err;
        present |= std::uint64_t{1} << i;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !(present & (std::uint64_t{1} << i))) return missing_field(fields[i].name);
    return std::nullopt;
  }
  const auto elems = src.element_list();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < elems.size()) {
      if (auto err = on_field(i, elems[i])) return err;
    } else if (fields[i].required) {
      return invalid_length(i, record_with_elements(record, fields.size()));
    }
  }
  if (elems.size() > fields.size()) {
    return extra == ExtraElements::fewer_elements ? invalid_length(elems.size(), "fewer elements in array")
                                                  : invalid_length(elems.size(), elements_in_sequence(fields.size()));
  }
  return std::nullopt;
}

}  // namespace orvek::json
