#pragma once
// The fields of every configuration record, described once: the reader (read.cpp) and the writer (write.cpp)
// both walk these lists, so the order a record is written in, the names it is read by and which fields a read
// needs cannot drift apart. A field's JSON form follows from its member's type; `How` marks the two fields
// whose form differs from their type's.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/read.h"
#include "config/config.h"

namespace orvek::config::fields {

// A field read and written as its type says.
struct Plain {};
// A float beyond the f32 range reads as the infinity of its sign (a command parameter, judged later).
struct InfinityBeyondRange {};
// A flag written only when set, so that files written before it existed read back the same.
struct OnlyWhenSet {};

template <typename Rec, typename T, typename How = Plain>
struct Field {
  std::string_view name;
  bool required;
  T Rec::*member;
};

template <typename How = Plain, typename Rec, typename T>
constexpr Field<Rec, T, How> field(std::string_view name, bool required, T Rec::*member) {
  return {name, required, member};
}

// The names and presence rules of a list, as the generic record reader takes them.
template <typename... F>
constexpr std::array<json::FieldSpec, sizeof...(F)> specs_of(const std::tuple<F...>& fields) {
  return std::apply(
      [](const auto&... f) {
        return std::array<json::FieldSpec, sizeof...(F)>{json::FieldSpec{f.name, f.required}...};
      },
      fields);
}

// Record<T>: `name`, as read errors call it, and `fields`, in the order they are written. A variant of a union
// without fields has none.
template <typename T>
struct Record;

template <>
struct Record<DeviceSelector::RtlSdr> {
  static constexpr std::string_view name = "struct variant DeviceSelector::RtlSdr";
  static constexpr std::tuple fields{field("serial", true, &DeviceSelector::RtlSdr::serial)};
};
template <>
struct Record<DeviceSelector::HackRf> {
  static constexpr std::string_view name = "struct variant DeviceSelector::HackRf";
  static constexpr std::tuple fields{field("serial", true, &DeviceSelector::HackRf::serial)};
};
template <>
struct Record<DeviceSelector::Airspy> {
  static constexpr std::string_view name = "struct variant DeviceSelector::Airspy";
  static constexpr std::tuple fields{field("serial", true, &DeviceSelector::Airspy::serial)};
};
template <>
struct Record<DeviceSelector::Cu8> {
  static constexpr std::string_view name = "struct variant DeviceSelector::Cu8";
  static constexpr std::tuple fields{field("path", true, &DeviceSelector::Cu8::path)};
};
template <>
struct Record<DeviceSelector::Soapy> {
  static constexpr std::string_view name = "struct variant DeviceSelector::Soapy";
  static constexpr std::tuple fields{field("driver", true, &DeviceSelector::Soapy::driver),
                                     field("serial", false, &DeviceSelector::Soapy::serial),
                                     field("args", false, &DeviceSelector::Soapy::args)};
};
template <>
struct Record<DeviceSelector::RtlTcp> {
  static constexpr std::string_view name = "struct variant DeviceSelector::RtlTcp";
  static constexpr std::tuple fields{
      field("host", true, &DeviceSelector::RtlTcp::host),
      field("port", false, &DeviceSelector::RtlTcp::port),
      field("control", false, &DeviceSelector::RtlTcp::control),
      field<OnlyWhenSet>("launch_driver", false, &DeviceSelector::RtlTcp::launch_driver)};
};
template <>
struct Record<DeviceSelector::SpyServer> {
  static constexpr std::string_view name = "struct variant DeviceSelector::SpyServer";
  static constexpr std::tuple fields{field("host", true, &DeviceSelector::SpyServer::host),
                                     field("port", false, &DeviceSelector::SpyServer::port)};
};

template <>
struct Record<RtlGain::ManualDb> {
  static constexpr std::string_view name = "struct variant RtlGain::ManualDb";
  static constexpr std::tuple fields{field("db", true, &RtlGain::ManualDb::db)};
};

template <>
struct Record<GainConfig::RtlSdr> {
  static constexpr std::string_view name = "struct variant GainConfig::RtlSdr";
  static constexpr std::tuple fields{field("gain", true, &GainConfig::RtlSdr::gain),
                                     field("bias_t", true, &GainConfig::RtlSdr::bias_t),
                                     field("direct_sampling", true, &GainConfig::RtlSdr::direct_sampling)};
};
template <>
struct Record<GainConfig::HackRf> {
  static constexpr std::string_view name = "struct variant GainConfig::HackRf";
  static constexpr std::tuple fields{field("amp", true, &GainConfig::HackRf::amp),
                                     field("lna_db", true, &GainConfig::HackRf::lna_db),
                                     field("vga_db", true, &GainConfig::HackRf::vga_db),
                                     field("bias_t", true, &GainConfig::HackRf::bias_t)};
};
// The Airspy variant's gain fields stand flat beside its "bias_t", which is written after them.
template <>
struct Record<AirspyGain> {
  static constexpr std::string_view name = "struct variant GainConfig::Airspy";
  static constexpr std::tuple fields{field("lna", true, &AirspyGain::lna),
                                     field("mixer", true, &AirspyGain::mixer),
                                     field("vga", true, &AirspyGain::vga),
                                     field("lna_agc", true, &AirspyGain::lna_agc),
                                     field("mixer_agc", true, &AirspyGain::mixer_agc)};
};
template <>
struct Record<GainConfig::Airspy> {
  static constexpr std::string_view name = "struct variant GainConfig::Airspy";
  static constexpr std::tuple fields{field("bias_t", true, &GainConfig::Airspy::bias_t)};
};
template <>
struct Record<GainConfig::Soapy> {
  static constexpr std::string_view name = "struct variant GainConfig::Soapy";
  static constexpr std::tuple fields{field("agc", false, &GainConfig::Soapy::agc),
                                     field("elements", false, &GainConfig::Soapy::elements),
                                     field("bias_t", false, &GainConfig::Soapy::bias_t)};
};
template <>
struct Record<GainConfig::SpyServer> {
  static constexpr std::string_view name = "struct variant GainConfig::SpyServer";
  static constexpr std::tuple fields{field("gain", true, &GainConfig::SpyServer::gain)};
};

template <>
struct Record<Cu8Command::Seek> {
  static constexpr std::string_view name = "struct variant Cu8Command::Seek";
  static constexpr std::tuple fields{field("samples", true, &Cu8Command::Seek::samples)};
};
template <>
struct Record<Cu8Command::Speed> {
  static constexpr std::string_view name = "struct variant Cu8Command::Speed";
  static constexpr std::tuple fields{field<InfinityBeyondRange>("speed", true, &Cu8Command::Speed::speed)};
};

template <>
struct Record<RadioConfig> {
  static constexpr std::string_view name = "struct RadioConfig";
  static constexpr std::tuple fields{field("id", true, &RadioConfig::id),
                                     field("label", false, &RadioConfig::label),
                                     field("device", true, &RadioConfig::device),
                                     field("center_hz", true, &RadioConfig::center_hz),
                                     field("sample_rate", true, &RadioConfig::sample_rate),
                                     field("ppm", false, &RadioConfig::ppm),
                                     field("gain", true, &RadioConfig::gain),
                                     field("gain_auto", false, &RadioConfig::gain_auto),
                                     field("preset", false, &RadioConfig::preset),
                                     field("monitored", false, &RadioConfig::monitored)};
};
template <>
struct Record<DisplayConfig> {
  static constexpr std::string_view name = "struct DisplayConfig";
  static constexpr std::tuple fields{field("frame_columns", false, &DisplayConfig::frame_columns),
                                     field("show_frames", false, &DisplayConfig::show_frames),
                                     field("waterfall_db", false, &DisplayConfig::waterfall_db)};
};
template <>
struct Record<TcpSinkConfig> {
  static constexpr std::string_view name = "struct TcpSinkConfig";
  static constexpr std::tuple fields{field("enabled", false, &TcpSinkConfig::enabled),
                                     field("host", false, &TcpSinkConfig::host),
                                     field("port", false, &TcpSinkConfig::port),
                                     field("frames", false, &TcpSinkConfig::frames),
                                     field("events", false, &TcpSinkConfig::events)};
};
template <>
struct Record<OutputConfig> {
  static constexpr std::string_view name = "struct OutputConfig";
  static constexpr std::tuple fields{field("dir", false, &OutputConfig::dir),
                                     field("write_frames", false, &OutputConfig::write_frames),
                                     field("write_events", false, &OutputConfig::write_events),
                                     field("write_audio", false, &OutputConfig::write_audio),
                                     field("day_boundary_hour", false, &OutputConfig::day_boundary_hour),
                                     field("iq_on_voice", false, &OutputConfig::iq_on_voice),
                                     field("tcp", false, &OutputConfig::tcp)};
};
template <>
struct Record<AppConfig> {
  static constexpr std::string_view name = "struct AppConfig";
  static constexpr std::tuple fields{field("radios", false, &AppConfig::radios),
                                     field("display", false, &AppConfig::display),
                                     field("output", false, &AppConfig::output)};
};

// The list as the generic record reader takes it.
template <typename T>
inline constexpr auto kSpecs = specs_of(Record<T>::fields);

// Union<U>: the tag's rule and the variant names, in the order of the alternatives of U's `member`.
template <typename U>
struct Union;

template <>
struct Union<DeviceSelector> {
  static constexpr auto member = &DeviceSelector::kind;
  static constexpr std::array<std::string_view, 7> names = {
      "rtl_sdr", "hack_rf", "airspy", "cu8", "soapy", "rtl_tcp", "spy_server"};
  static constexpr json::UnionSpec spec{"DeviceSelector", "type", names, false};
};
template <>
struct Union<RtlGain> {
  static constexpr auto member = &RtlGain::mode;
  static constexpr std::array<std::string_view, 2> names = {"auto", "manual_db"};
  // Read from the members beside another union's tag, so a position stands for a name too.
  static constexpr json::UnionSpec spec{"RtlGain", "mode", names, true};
};
template <>
struct Union<GainConfig> {
  static constexpr auto member = &GainConfig::kind;
  static constexpr std::array<std::string_view, 6> names = {
      "rtl_sdr", "hack_rf", "airspy", "soapy", "spy_server", "none"};
  static constexpr json::UnionSpec spec{"GainConfig", "type", names, false};
};
template <>
struct Union<Cu8Command> {
  static constexpr auto member = &Cu8Command::kind;
  static constexpr std::array<std::string_view, 4> names = {"pause", "resume", "seek", "speed"};
  static constexpr json::UnionSpec spec{"Cu8Command", "type", names, false};
};

template <typename U>
using Alternatives = std::remove_cvref_t<decltype(std::declval<U&>().*Union<U>::member)>;

template <typename U>
inline constexpr bool names_match_alternatives = Union<U>::names.size() == std::variant_size_v<Alternatives<U>>;
static_assert(names_match_alternatives<DeviceSelector> && names_match_alternatives<RtlGain> &&
              names_match_alternatives<GainConfig> && names_match_alternatives<Cu8Command>);

// Calls `f` with each field of `fields`, in order.
template <typename Fields, typename F>
constexpr void for_each_field(const Fields& fields, F&& f) {
  std::apply([&](const auto&... each) { (f(each), ...); }, fields);
}

// Calls `f` with field number `i` of `fields`; nothing when there is none.
template <typename Fields, typename F>
constexpr void with_field(const Fields& fields, std::size_t i, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (void)((I == i ? (f(std::get<I>(fields)), true) : false) || ...); }
  (std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

}  // namespace orvek::config::fields
