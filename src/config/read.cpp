/*
 * Turns JSON values into configuration records, guided by the field lists in config/fields.h.
 * Records go through read_whole, which starts from a default value and overwrites the fields
 * present; tagged unions go through read_union, which picks the alternative and reads its fields
 * from what the tag left. Both reach read_value for each field, which chooses a reader by the
 * member's type and so recurses into nested records. An error travels back up as a ReadError and
 * the partly filled record is discarded.
 */
#include "config/read.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/parse.h"
#include "config/fields.h"

namespace orvek::config {

using json::assign;
using json::ExtraElements;
using json::FieldSource;
using json::FieldSpec;
using json::ReadContext;
using json::ReadError;
using json::ReadResult;
using json::Value;

namespace {

using Err = std::optional<ReadError>;

// Joins the two halves of a field-by-field read: if an error was recorded, the partly filled value
// is dropped. Callers pass an rvalue, which keeps T a plain type and not a reference.
template <typename T>
ReadResult<T> done(T&& value, Err err) {
  if (err) return std::unexpected(std::move(*err));
  return std::move(value);
}

// Reads the fields of a union's variant from the members or elements left beside the tag.
template <typename F>
Err variant_fields(const FieldSource& rest, std::span<const FieldSpec> fields, std::string_view record, F&& on) {
  return json::read_fields(rest, fields, record, ExtraElements::elements_in_sequence, on);
}

// A union variant without fields read by position: nothing may follow its name.
Err no_elements(const FieldSource& rest) {
  // Only the array form is checked; extra members of an object get through.
  if (rest.is_array() && !rest.element_list().empty())
    return json::invalid_length(rest.element_list().size(), json::elements_in_sequence(0));
  return std::nullopt;
}

// read_frame_columns takes index 0 as split and any other as merged, so the order matters.
constexpr std::array<std::string_view, 2> kFrameColumnNames = {"split", "merged"};

ReadResult<std::array<float, 2>> read_waterfall_range(const Value& v, const ReadContext& ctx) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, kTuple, ctx));
  const json::Array& a = v.as_array();
  std::array<float, 2> out{};
  // Elements are read before the length is judged, so an array holding one string fails on the
  // element's type, while [1] fails on its length. In [1, 2, 3] the third element is never read,
  // only counted.
  for (std::size_t i = 0; i < 2 && i < a.size(); ++i)
    if (auto err = assign(out[i], json::read_f32(a[i], ctx))) return std::unexpected(std::move(*err));
  if (a.size() < 2) return std::unexpected(json::invalid_length(a.size(), kTuple));
  if (a.size() > 2) return std::unexpected(json::invalid_length(a.size(), "fewer elements in array"));
  return out;
}

ReadResult<FrameColumns> read_frame_columns(const Value& v, const ReadContext& ctx) {
  auto n = json::read_name(v, kFrameColumnNames, ctx);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n == 0 ? FrameColumns::split : FrameColumns::merged;
}

// One field's value, by the type of its member.
template <typename T, typename How>
ReadResult<T> read_value(const Value& v, const ReadContext& ctx) {
  // The choice is made at compile time from the member's type alone, except that `How` separates
  // the two ways of reading a float. A std::uint8_t member therefore always goes through
  // read_gain_step; one with another meaning would need its own type or tag.
  if constexpr (std::is_same_v<T, bool>) return json::read_bool(v, ctx);
  else if constexpr (std::is_same_v<T, std::string>) return json::read_string(v, ctx);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return json::read_optional_string(v, ctx);
  else if constexpr (std::is_same_v<T, std::filesystem::path>) return json::read_path(v, ctx);
  else if constexpr (std::is_same_v<T, std::uint8_t>) return read_gain_step(v, ctx);
  else if constexpr (std::is_same_v<T, std::uint16_t>) return json::read_u16(v, ctx);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return json::read_u32(v, ctx);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return json::read_u64(v, ctx);
  else if constexpr (std::is_same_v<T, double>) return json::read_f64(v, ctx);
  else if constexpr (std::is_same_v<T, float> && std::is_same_v<How, fields::InfinityBeyondRange>)
    return json::read_f32_or_infinity(v, ctx);
  else if constexpr (std::is_same_v<T, float>) return json::read_f32(v, ctx);
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return json::read_list<std::string>(v, ctx, [&](const Value& e) { return json::read_string(e, ctx); });
  else if constexpr (std::is_same_v<T, std::vector<RadioConfig>>)
    return json::read_list<RadioConfig>(v, ctx, [&](const Value& e) { return read_radio_config(e, ctx); });
  else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return json::read_string_map(v, ctx);
  else if constexpr (std::is_same_v<T, std::map<std::string, double>>) return read_gain_elements(v, ctx);
  else if constexpr (std::is_same_v<T, std::array<float, 2>>) return read_waterfall_range(v, ctx);
  else if constexpr (std::is_same_v<T, FrameColumns>) return read_frame_columns(v, ctx);
  else if constexpr (std::is_same_v<T, DeviceSelector>) return read_device_selector(v, ctx);
  else if constexpr (std::is_same_v<T, RtlGain>) return read_rtl_gain(v, ctx);
  else if constexpr (std::is_same_v<T, GainConfig>) return read_gain_config(v, ctx);
  else if constexpr (std::is_same_v<T, TcpSinkConfig>) return read_tcp_sink_config(v, ctx);
  else if constexpr (std::is_same_v<T, DisplayConfig>) return read_display_config(v, ctx);
  else {
    // Reached only by types that no branch above handles, so adding a field of a new type stops
    // the build until it gets a reader.
    static_assert(std::is_same_v<T, OutputConfig>, "a field type without a reader");
    return read_output_config(v, ctx);
  }
}

// The reader of field number `i` of `T`'s list, into `out`.
template <typename T>
auto field_reader(T& out, const ReadContext& ctx) {
  // Holds references to `out` and `ctx`, so it must be used up before either goes away; both
  // callers run it within the same function. The index counts positions in the record's field
  // list, and the specs passed to the reading call must follow that same order.
  return [&out, &ctx](std::size_t i, const Value& v) -> Err {
    Err err;
    // Turns the run-time index into a typed field: the template lambda receives the field's member
    // type and its `How`, which select the read_value instance.
    fields::with_field(fields::Record<T>::fields, i, [&]<typename R, typename F, typename How>(
                                                         const fields::Field<R, F, How>& f) {
      err = assign(out.*f.member, read_value<F, How>(v, ctx));
    });
    return err;
  };
}

// A record from an object or an array, its absent fields as in `out`.
template <typename T>
ReadResult<T> read_whole(const Value& v, T out, const ReadContext& ctx) {
  using R = fields::Record<T>;
  Err err = json::read_record(v, R::name, fields::kSpecs<T>, ctx, field_reader(out, ctx));
  return done(std::move(out), err);
}

// A variant's fields from what the tag left.
template <typename A>
ReadResult<A> read_variant(const FieldSource& rest, const ReadContext& ctx) {
  // Fields that are absent and may be absent keep the defaults of the variant's own type.
  A a{};
  Err err = variant_fields(rest, fields::kSpecs<A>, fields::Record<A>::name, field_reader(a, ctx));
  return done(std::move(a), err);
}

// Its gain fields stand flat beside "bias_t", so it has no array form: "bias_t" first, its absence included,
// then the gain fields from what remains.
ReadResult<GainConfig::Airspy> read_airspy_gain(const Value& v, const FieldSource& rest, const ReadContext& ctx) {
  constexpr std::string_view kRecord = fields::Record<GainConfig::Airspy>::name;
  // The error describes the whole value `v` and not what is left beside the tag.
  if (rest.is_array()) return std::unexpected(json::invalid_type(v, kRecord, ctx));
  auto g = read_variant<GainConfig::Airspy>(rest, ctx);
  if (!g) return g;
  // "bias_t" is taken out first, so this second pass sees only the gain's own fields. An error in
  // "bias_t" is returned before the gain fields are looked at.
  auto gain = read_variant<AirspyGain>(rest.without("bias_t"), ctx);
  if (!gain) return std::unexpected(std::move(gain.error()));
  g->gain = *gain;
  return g;
}

// Variant number `K` of `U`, with its fields. A variant without fields takes no element after its name (an
// object's other members are passed over), unless `unit_takes_elements`.
template <typename U, std::size_t K>
ReadResult<U> read_alternative(const Value& v, const FieldSource& rest, const ReadContext& ctx,
                               bool unit_takes_elements) {
  using A = std::variant_alternative_t<K, fields::Alternatives<U>>;
  // Starts out as a successful default A, which is the final result for an alternative without
  // fields, since no branch below assigns to it.
  ReadResult<A> a;
  if constexpr (std::is_same_v<A, GainConfig::Airspy>) {
    a = read_airspy_gain(v, rest, ctx);
  } else if constexpr (requires { fields::Record<A>::fields; }) {
    a = read_variant<A>(rest, ctx);
  } else if (!unit_takes_elements) {
    if (auto err = no_elements(rest)) return std::unexpected(std::move(*err));
  }
  if (!a) return std::unexpected(std::move(a.error()));
  // U is default-constructed and its variant member then replaced through the member pointer, so
  // any other member of U keeps its default.
  U u;
  u.*fields::Union<U>::member = std::move(*a);
  return u;
}

// A union by its tag: the variant it names, in the order of the union's alternatives.
template <typename U>
ReadResult<U> read_union(const Value& v, const ReadContext& ctx, bool unit_takes_elements = false) {
  auto tagged = json::read_tag(v, fields::Union<U>::spec, ctx);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // Bridges the run-time tag index to the compile-time K. For variant 1, K = 0 fails the
  // comparison, K = 1 reads, and || skips the rest. The `true` after the comma ends the fold even
  // when the read failed, leaving that error in `out`. The names in Union<U>::spec must be in the
  // order of Alternatives<U>, and the index must be below their number; otherwise a default U
  // would come back as a success.
  return [&]<std::size_t... K>(std::index_sequence<K...>) {
    ReadResult<U> out;
    (void)((K == tagged->variant && (out = read_alternative<U, K>(v, tagged->rest, ctx, unit_takes_elements), true)) ||
           ...);
    return out;
  }(std::make_index_sequence<std::variant_size_v<fields::Alternatives<U>>>{});
}

}  // namespace

ReadResult<DeviceSelector> read_device_selector(const Value& v, const ReadContext& ctx) {
  return read_union<DeviceSelector>(v, ctx);
}

// Accepts whatever fits in eight bits, 0 to 255; no narrower gain limit is applied here.
ReadResult<std::uint8_t> read_gain_step(const Value& v, const ReadContext& ctx) { return json::read_u8(v, ctx); }

ReadResult<std::map<std::string, double>> read_gain_elements(const Value& v, const ReadContext& ctx) {
  return json::read_map<double>(v, ctx, [&](const Value& e) { return json::read_f64(e, ctx); });
}

// "auto" has never checked for elements after its name.
ReadResult<RtlGain> read_rtl_gain(const Value& v, const ReadContext& ctx) {
  return read_union<RtlGain>(v, ctx, true);
}

ReadResult<GainConfig> read_gain_config(const Value& v, const ReadContext& ctx) {
  return read_union<GainConfig>(v, ctx);
}

ReadResult<Cu8Command> read_cu8_command(const Value& v, const ReadContext& ctx) {
  return read_union<Cu8Command>(v, ctx);
}

ReadResult<TcpSinkConfig> read_tcp_sink_config(const Value& v, const ReadContext& ctx) {
  return read_whole(v, TcpSinkConfig{}, ctx);
}

ReadResult<OutputConfig> read_output_config(const Value& v, const ReadContext& ctx) {
  // Starts from the home-based directory, not an empty OutputConfig, so an output record that
  // omits the directory still gets one.
  return read_whole(v, default_output_dir(), ctx);
}

ReadResult<DisplayConfig> read_display_config(const Value& v, const ReadContext& ctx) {
  return read_whole(v, DisplayConfig{}, ctx);
}

ReadResult<RadioConfig> read_radio_config(const Value& v, const ReadContext& ctx) {
  return read_whole(v, RadioConfig{}, ctx);
}

ReadResult<AppConfig> read_app_config(const Value& v, const ReadContext& ctx) {
  return read_whole(v, AppConfig{}, ctx);
}

ReadResult<AppConfig> read_app_config_text(std::string_view text, const ReadContext& ctx) {
  auto parsed = json::parse(text);
  // Syntax errors are rewrapped as ReadError, so callers handle one error type for bad JSON and
  // bad content alike.
  if (!parsed) return std::unexpected(ReadError{parsed.error().message()});
  return read_app_config(*parsed, ctx);
}

// The names must equal those in kFrameColumnNames, or a written setting could not be read back.
std::string_view to_string(FrameColumns c) {
  switch (c) {
    case FrameColumns::split: return "split";
    case FrameColumns::merged: return "merged";
  }
  return "split";
}

OutputConfig default_output_dir() {
  // HOME wins over USERPROFILE, and with neither set the path is relative to the working
  // directory: "./orvek-captures". With HOME=/home/x it is /home/x/orvek-captures. The path is
  // only composed here; nothing is created on disk.
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  OutputConfig o;
  o.dir = std::filesystem::path(home ? home : ".") / "orvek-captures";
  return o;
}

// read_body fills this in for a preset file without "tables" and the result then goes through
// validate_preset, so the value has to satisfy is_valid_id.
std::string default_tables() { return "orv-std"; }

}  // namespace orvek::config
