/*
 * Turns configuration records into JSON, either as text through a Writer or as a value tree
 * through a ValueBuilder. One set of templates serves both: emit picks the form of a value from
 * its type and recurses through the field lists of config/fields.h, so the two outputs share names
 * and order. Records that can hold a path are checked first, and a path that isn't valid UTF-8 is
 * refused before anything reaches the sink.
 */
#include "config/write.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json/parse.h"
#include "config/fields.h"

namespace orvek::config {

namespace {

constexpr std::string_view kBadPath = "path contains invalid UTF-8 characters";

// File names on Linux are arbitrary bytes, while JSON strings must be Unicode text.
bool path_ok(const std::filesystem::path& p) { return json::valid_utf8(p.native()); }

// Only the Cu8 variant is checked here; for any other, get_if gives null and the selector passes.
bool paths_ok(const DeviceSelector& d) {
  const auto* cu8 = std::get_if<DeviceSelector::Cu8>(&d.kind);
  return !cu8 || path_ok(cu8->path);
}

bool paths_ok(const RadioConfig& r) { return paths_ok(r.device); }

// Covers the output folder and the device of each radio. A path field added elsewhere needs its
// own check here, because emit writes the native bytes without looking at them.
bool paths_ok(const AppConfig& c) {
  if (!path_ok(c.output.dir)) return false;
  for (const RadioConfig& r : c.radios)
    if (!paths_ok(r)) return false;
  return true;
}

// The sinks (Writer, ValueBuilder) share one call set; every record is written from its field list. Paths have
// been checked before any of these runs.

template <typename W, typename T>
void emit(W& w, const T& v);

// The fields of a record, in their order, as members of an object the caller has opened.
template <typename W, typename R>
void emit_members(W& w, const R& r) {
  fields::for_each_field(fields::Record<R>::fields, [&]<typename F, typename How>(const fields::Field<R, F, How>& f) {
    // Such a field is left out entirely when unset, key included; without the marker an empty
    // optional string is written as null. The return leaves only the lambda, so the remaining
    // fields still follow.
    if constexpr (std::is_same_v<How, fields::OnlyWhenSet>) {
      if (!(r.*f.member)) return;
    }
    w.key(f.name);
    emit(w, r.*f.member);
  });
}

// A union: its tag, the name of the variant it holds, then that variant's fields.
template <typename W, typename U>
void emit_union(W& w, const U& u) {
  using Spec = fields::Union<U>;
  // The names are indexed by the variant's position, so their order must match the order of its
  // alternatives. Reordering one alone would write wrong tags.
  const auto& held = u.*Spec::member;
  w.begin_object();
  w.key(Spec::spec.tag_key);
  w.string(Spec::names[held.index()]);
  std::visit(
      [&]<typename A>(const A& a) {
        // The fields of the nested gain are written into the same object, ahead of the record's
        // own, instead of under a key. An alternative without a field list writes just its tag.
        if constexpr (std::is_same_v<A, GainConfig::Airspy>) {
          emit_members(w, a.gain);
          emit_members(w, a);
        } else if constexpr (requires { fields::Record<A>::fields; }) {
          emit_members(w, a);
        }
      },
      held);
  w.end_object();
}

// One value by its type.
template <typename W, typename T>
void emit(W& w, const T& v) {
  // bool has to be tested before the integers, since is_integral is true for it as well.
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.u64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    // float has its own call because widening changes the digits: 0.1f as a double is
    // 0.10000000149011612.
    w.f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    w.string(v.native());
  } else if constexpr (std::is_same_v<T, FrameColumns>) {
    w.string(to_string(v));
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (v) w.string(*v);
    else w.null();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<RadioConfig>> ||
                       std::is_same_v<T, std::array<float, 2>>) {
    w.begin_array();
    for (const auto& e : v) emit(w, e);
    w.end_array();
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>> ||
                       std::is_same_v<T, std::map<std::string, double>>) {
    w.begin_object();
    // std::map iterates in key order, so equal maps give the same text.
    for (const auto& [key, e] : v) {
      w.key(key);
      emit(w, e);
    }
    w.end_object();
  } else if constexpr (requires { fields::Union<T>::member; }) {
    emit_union(w, v);
  } else {
    // Whatever matched nothing above is taken to be a record; a type without a field list fails to
    // compile here.
    w.begin_object();
    emit_members(w, v);
    w.end_object();
  }
}

// The check runs before the first emit, so a refusal leaves the sink untouched. The paths_ok
// overload for the record's type decides which paths are looked at.
template <typename W, typename R>
std::expected<void, WriteError> checked(W& w, const R& r) {
  if (!paths_ok(r)) return std::unexpected(WriteError{std::string(kBadPath)});
  emit(w, r);
  return {};
}

}  // namespace

std::expected<void, WriteError> write_json(json::Writer& w, const AppConfig& c) { return checked(w, c); }
std::expected<void, WriteError> write_json(json::ValueBuilder& w, const AppConfig& c) { return checked(w, c); }
std::expected<void, WriteError> write_json(json::Writer& w, const RadioConfig& r) { return checked(w, r); }
std::expected<void, WriteError> write_json(json::ValueBuilder& w, const RadioConfig& r) { return checked(w, r); }
std::expected<void, WriteError> write_json(json::Writer& w, const DeviceSelector& d) { return checked(w, d); }
std::expected<void, WriteError> write_json(json::ValueBuilder& w, const DeviceSelector& d) { return checked(w, d); }
// These types go straight to emit without a path check, so there is no error to return.
void write_json(json::Writer& w, const GainConfig& g) { emit(w, g); }
void write_json(json::ValueBuilder& w, const GainConfig& g) { emit(w, g); }
void write_json(json::Writer& w, const RtlGain& g) { emit(w, g); }
void write_json(json::ValueBuilder& w, const RtlGain& g) { emit(w, g); }
void write_json(json::Writer& w, const Cu8Command& c) { emit(w, c); }
void write_json(json::ValueBuilder& w, const Cu8Command& c) { emit(w, c); }

std::expected<std::string, WriteError> to_json_text(const AppConfig& c) {
  std::string out;
  json::Writer w(out);
  if (auto r = write_json(w, c); !r) return std::unexpected(r.error());
  return out;
}

std::expected<json::Value, WriteError> to_json_value(const AppConfig& c) {
  json::ValueBuilder b;
  if (auto r = write_json(b, c); !r) return std::unexpected(r.error());
  return b.take();
}

// The indented form is made from the value tree, not from the compact text, and passes on the same
// path error.
std::expected<std::string, WriteError> to_indented_text(const AppConfig& c) {
  auto v = to_json_value(c);
  if (!v) return std::unexpected(v.error());
  return json::write_indented(*v);
}

}  // namespace orvek::config
