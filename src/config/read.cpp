#include "config/read.h"

#include <array>
#include <cstdlib>

#include "base/json/parse.h"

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
  if (rest.is_array() && !rest.element_list().empty())
    return json::invalid_length(rest.element_list().size(), json::elements_in_sequence(0));
  return std::nullopt;
}

// ---- DeviceSelector ----

constexpr std::array<std::string_view, 7> kDeviceNames = {"rtl_sdr", "hack_rf", "airspy",    "cu8",
                                                          "soapy",   "rtl_tcp", "spy_server"};
constexpr json::UnionSpec kDeviceUnion{"DeviceSelector", "type", kDeviceNames, false};

constexpr FieldSpec kSerialOnly[] = {{"serial", true}};
constexpr FieldSpec kCu8Fields[] = {{"path", true}};
constexpr FieldSpec kSoapyDeviceFields[] = {{"driver", true}, {"serial", false}, {"args", false}};
constexpr FieldSpec kRtlTcpFields[] = {{"host", true}, {"port", false}, {"control", false}, {"launch_driver", false}};
constexpr FieldSpec kSpyServerDeviceFields[] = {{"host", true}, {"port", false}};

template <typename D>
ReadResult<DeviceSelector> serial_device(const FieldSource& rest, std::string_view record, const ReadContext& ctx) {
  D d;
  Err err = variant_fields(rest, kSerialOnly, record,
                           [&](std::size_t, const Value& v) { return assign(d.serial, json::read_string(v, ctx)); });
  return done(DeviceSelector{d}, err);
}

// ---- GainConfig and RtlGain ----

constexpr std::array<std::string_view, 6> kGainNames = {"rtl_sdr", "hack_rf", "airspy", "soapy", "spy_server", "none"};
constexpr json::UnionSpec kGainUnion{"GainConfig", "type", kGainNames, false};

constexpr FieldSpec kRtlSdrGainFields[] = {{"gain", true}, {"bias_t", true}, {"direct_sampling", true}};
constexpr FieldSpec kHackRfGainFields[] = {{"amp", true}, {"lna_db", true}, {"vga_db", true}, {"bias_t", true}};
constexpr FieldSpec kBiasTOnly[] = {{"bias_t", true}};
constexpr FieldSpec kAirspyGainFields[] = {
    {"lna", true}, {"mixer", true}, {"vga", true}, {"lna_agc", true}, {"mixer_agc", true}};
constexpr FieldSpec kSoapyGainFields[] = {{"agc", false}, {"elements", false}, {"bias_t", false}};
constexpr FieldSpec kSpyServerGainFields[] = {{"gain", true}};

constexpr std::array<std::string_view, 2> kRtlGainNames = {"auto", "manual_db"};
constexpr json::UnionSpec kRtlGainUnion{"RtlGain", "mode", kRtlGainNames, true};
constexpr FieldSpec kManualDbFields[] = {{"db", true}};

// ---- Cu8Command ----

constexpr std::array<std::string_view, 4> kCu8CommandNames = {"pause", "resume", "seek", "speed"};
constexpr json::UnionSpec kCu8CommandUnion{"Cu8Command", "type", kCu8CommandNames, false};
constexpr FieldSpec kSeekFields[] = {{"samples", true}};
constexpr FieldSpec kSpeedFields[] = {{"speed", true}};

// ---- records ----

constexpr FieldSpec kAppConfigFields[] = {{"radios", false}, {"display", false}, {"output", false}};
constexpr FieldSpec kRadioFields[] = {
    {"id", true},   {"label", false}, {"device", true},    {"center_hz", true}, {"sample_rate", true},
    {"ppm", false}, {"gain", true},   {"gain_auto", false}, {"preset", false},   {"monitored", false}};
constexpr FieldSpec kDisplayFields[] = {{"frame_columns", false}, {"show_frames", false}, {"waterfall_db", false}};
constexpr FieldSpec kOutputFields[] = {{"dir", false},         {"write_frames", false},      {"write_events", false},
                                       {"write_audio", false}, {"day_boundary_hour", false}, {"iq_on_voice", false},
                                       {"tcp", false}};
constexpr FieldSpec kTcpFields[] = {
    {"enabled", false}, {"host", false}, {"port", false}, {"frames", false}, {"events", false}};
constexpr std::array<std::string_view, 2> kFrameColumnNames = {"split", "merged"};

ReadResult<std::array<float, 2>> read_waterfall_range(const Value& v, const ReadContext& ctx) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, kTuple, ctx));
  const json::Array& a = v.as_array();
  std::array<float, 2> out{};
  for (std::size_t i = 0; i < 2 && i < a.size(); ++i)
    if (auto err = assign(out[i], json::read_f32(a[i], ctx))) return std::unexpected(std::move(*err));
  if (a.size() < 2) return std::unexpected(json::invalid_length(a.size(), kTuple));
  if (a.size() > 2) return std::unexpected(json::invalid_length(a.size(), "fewer elements in array"));
  return out;
}

ReadResult<std::vector<std::string>> read_string_list(const Value& v, const ReadContext& ctx) {
  return json::read_list<std::string>(v, ctx, [&](const Value& e) { return json::read_string(e, ctx); });
}

}  // namespace

ReadResult<DeviceSelector> deserialize_device_selector(const Value& v, const ReadContext& ctx) {
  auto tagged = json::read_tag(v, kDeviceUnion, ctx);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const FieldSource& rest = tagged->rest;
  switch (tagged->variant) {
    case 0: return serial_device<DeviceSelector::RtlSdr>(rest, "struct variant DeviceSelector::RtlSdr", ctx);
    case 1: return serial_device<DeviceSelector::HackRf>(rest, "struct variant DeviceSelector::HackRf", ctx);
    case 2: return serial_device<DeviceSelector::Airspy>(rest, "struct variant DeviceSelector::Airspy", ctx);
    case 3: {
      DeviceSelector::Cu8 d;
      Err err = variant_fields(rest, kCu8Fields, "struct variant DeviceSelector::Cu8",
                               [&](std::size_t, const Value& f) { return assign(d.path, json::read_path(f, ctx)); });
      return done(DeviceSelector{d}, err);
    }
    case 4: {
      DeviceSelector::Soapy d;
      Err err = variant_fields(rest, kSoapyDeviceFields, "struct variant DeviceSelector::Soapy",
                               [&](std::size_t i, const Value& f) -> Err {
                                 switch (i) {
                                   case 0: return assign(d.driver, json::read_string(f, ctx));
                                   case 1: return assign(d.serial, json::read_string(f, ctx));
                                   default: return assign(d.args, json::read_string_map(f, ctx));
                                 }
                               });
      return done(DeviceSelector{d}, err);
    }
    case 5: {
      DeviceSelector::RtlTcp d;
      Err err = variant_fields(rest, kRtlTcpFields, "struct variant DeviceSelector::RtlTcp",
                               [&](std::size_t i, const Value& f) -> Err {
                                 switch (i) {
                                   case 0: return assign(d.host, json::read_string(f, ctx));
                                   case 1: return assign(d.port, json::read_u16(f, ctx));
                                   case 2: return assign(d.control, json::read_bool(f, ctx));
                                   default: return assign(d.launch_driver, json::read_bool(f, ctx));
                                 }
                               });
      return done(DeviceSelector{d}, err);
    }
    default: {
      DeviceSelector::SpyServer d;
      Err err = variant_fields(rest, kSpyServerDeviceFields, "struct variant DeviceSelector::SpyServer",
                               [&](std::size_t i, const Value& f) -> Err {
                                 if (i == 0) return assign(d.host, json::read_string(f, ctx));
                                 return assign(d.port, json::read_u16(f, ctx));
                               });
      return done(DeviceSelector{d}, err);
    }
  }
}

ReadResult<std::uint8_t> read_gain_step(const Value& v, const ReadContext& ctx) { return json::read_u8(v, ctx); }

ReadResult<std::map<std::string, double>> read_gain_elements(const Value& v, const ReadContext& ctx) {
  return json::read_map<double>(v, ctx, [&](const Value& e) { return json::read_f64(e, ctx); });
}

ReadResult<RtlGain> deserialize_rtl_gain(const Value& v, const ReadContext& ctx) {
  auto tagged = json::read_tag(v, kRtlGainUnion, ctx);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->variant == 0) return RtlGain{RtlGain::Auto{}};
  RtlGain::ManualDb m;
  Err err = variant_fields(tagged->rest, kManualDbFields, "struct variant RtlGain::ManualDb",
                           [&](std::size_t, const Value& f) { return assign(m.db, json::read_f32(f, ctx)); });
  return done(RtlGain{m}, err);
}

ReadResult<GainConfig> deserialize_gain_config(const Value& v, const ReadContext& ctx) {
  auto tagged = json::read_tag(v, kGainUnion, ctx);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const FieldSource& rest = tagged->rest;
  switch (tagged->variant) {
    case 0: {
      GainConfig::RtlSdr g;
      Err err = variant_fields(rest, kRtlSdrGainFields, "struct variant GainConfig::RtlSdr",
                               [&](std::size_t i, const Value& f) -> Err {
                                 switch (i) {
                                   case 0: return assign(g.gain, deserialize_rtl_gain(f, ctx));
                                   case 1: return assign(g.bias_t, json::read_bool(f, ctx));
                                   default: return assign(g.direct_sampling, json::read_bool(f, ctx));
                                 }
                               });
      return done(GainConfig{g}, err);
    }
    case 1: {
      GainConfig::HackRf g;
      Err err = variant_fields(rest, kHackRfGainFields, "struct variant GainConfig::HackRf",
                               [&](std::size_t i, const Value& f) -> Err {
                                 switch (i) {
                                   case 0: return assign(g.amp, json::read_bool(f, ctx));
                                   case 1: return assign(g.lna_db, read_gain_step(f, ctx));
                                   case 2: return assign(g.vga_db, read_gain_step(f, ctx));
                                   default: return assign(g.bias_t, json::read_bool(f, ctx));
                                 }
                               });
      return done(GainConfig{g}, err);
    }
    case 2: {
      constexpr std::string_view kRecord = "struct variant GainConfig::Airspy";
      // Its gain fields stand flat beside "bias_t", so it has no array form.
      if (rest.is_array()) return std::unexpected(json::invalid_type(v, kRecord, ctx));
      GainConfig::Airspy g;
      // "bias_t" first, its absence included, then the gain fields from what remains.
      Err err = variant_fields(rest, kBiasTOnly, kRecord,
                               [&](std::size_t, const Value& f) { return assign(g.bias_t, json::read_bool(f, ctx)); });
      if (!err)
        err = variant_fields(rest.without("bias_t"), kAirspyGainFields, kRecord,
                             [&](std::size_t i, const Value& f) -> Err {
                               switch (i) {
                                 case 0: return assign(g.gain.lna, read_gain_step(f, ctx));
                                 case 1: return assign(g.gain.mixer, read_gain_step(f, ctx));
                                 case 2: return assign(g.gain.vga, read_gain_step(f, ctx));
                                 case 3: return assign(g.gain.lna_agc, json::read_bool(f, ctx));
                                 default: return assign(g.gain.mixer_agc, json::read_bool(f, ctx));
                               }
                             });
      return done(GainConfig{g}, err);
    }
    case 3: {
      GainConfig::Soapy g;
      Err err = variant_fields(rest, kSoapyGainFields, "struct variant GainConfig::Soapy",
                               [&](std::size_t i, const Value& f) -> Err {
                                 switch (i) {
                                   case 0: return assign(g.agc, json::read_bool(f, ctx));
                                   case 1: return assign(g.elements, read_gain_elements(f, ctx));
                                   default: return assign(g.bias_t, json::read_bool(f, ctx));
                                 }
                               });
      return done(GainConfig{g}, err);
    }
    case 4: {
      GainConfig::SpyServer g;
      Err err = variant_fields(rest, kSpyServerGainFields, "struct variant GainConfig::SpyServer",
                               [&](std::size_t, const Value& f) { return assign(g.gain, json::read_u32(f, ctx)); });
      return done(GainConfig{g}, err);
    }
    default:
      if (auto err = no_elements(rest)) return std::unexpected(std::move(*err));
      return GainConfig{GainConfig::None{}};
  }
}

ReadResult<Cu8Command> deserialize_cu8_command(const Value& v, const ReadContext& ctx) {
  auto tagged = json::read_tag(v, kCu8CommandUnion, ctx);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  switch (tagged->variant) {
    case 0:
    case 1:
      // A variant without fields takes no element after its name (an object's other members are passed over).
      if (auto err = no_elements(tagged->rest)) return std::unexpected(std::move(*err));
      if (tagged->variant == 0) return Cu8Command{Cu8Command::Pause{}};
      return Cu8Command{Cu8Command::Resume{}};
    case 2: {
      Cu8Command::Seek s;
      Err err = variant_fields(tagged->rest, kSeekFields, "struct variant Cu8Command::Seek",
                               [&](std::size_t, const Value& f) { return assign(s.samples, json::read_u64(f, ctx)); });
      return done(Cu8Command{s}, err);
    }
    default: {
      Cu8Command::Speed s;
      Err err = variant_fields(tagged->rest, kSpeedFields, "struct variant Cu8Command::Speed",
                               [&](std::size_t, const Value& f) {
                                 // Beyond the f32 range: an infinity, which the player's speed check refuses.
                                 return assign(s.speed, json::read_f32_or_infinity(f, ctx));
                               });
      return done(Cu8Command{s}, err);
    }
  }
}

ReadResult<TcpSinkConfig> deserialize_tcp_sink_config(const Value& v, const ReadContext& ctx) {
  TcpSinkConfig t;
  Err err = json::read_record(v, "struct TcpSinkConfig", kTcpFields, ctx, [&](std::size_t i, const Value& f) -> Err {
    switch (i) {
      case 0: return assign(t.enabled, json::read_bool(f, ctx));
      case 1: return assign(t.host, json::read_string(f, ctx));
      case 2: return assign(t.port, json::read_u16(f, ctx));
      case 3: return assign(t.frames, json::read_bool(f, ctx));
      default: return assign(t.events, json::read_bool(f, ctx));
    }
  });
  return done(std::move(t), err);
}

ReadResult<OutputConfig> deserialize_output_config(const Value& v, const ReadContext& ctx) {
  OutputConfig o = default_output_dir();
  Err err = json::read_record(v, "struct OutputConfig", kOutputFields, ctx, [&](std::size_t i, const Value& f) -> Err {
    switch (i) {
      case 0: return assign(o.dir, json::read_path(f, ctx));
      case 1: return assign(o.write_frames, json::read_bool(f, ctx));
      case 2: return assign(o.write_events, json::read_bool(f, ctx));
      case 3: return assign(o.write_audio, json::read_bool(f, ctx));
      case 4: return assign(o.day_boundary_hour, json::read_u8(f, ctx));
      case 5: return assign(o.iq_on_voice, json::read_bool(f, ctx));
      default: return assign(o.tcp, deserialize_tcp_sink_config(f, ctx));
    }
  });
  return done(std::move(o), err);
}

ReadResult<DisplayConfig> deserialize_display_config(const Value& v, const ReadContext& ctx) {
  DisplayConfig d;
  Err err = json::read_record(v, "struct DisplayConfig", kDisplayFields, ctx, [&](std::size_t i, const Value& f) -> Err {
    switch (i) {
      case 0: {
        auto n = json::read_name(f, kFrameColumnNames, ctx);
        if (!n) return std::move(n.error());
        d.frame_columns = *n == 0 ? FrameColumns::split : FrameColumns::merged;
        return std::nullopt;
      }
      case 1: return assign(d.show_frames, json::read_bool(f, ctx));
      default: return assign(d.waterfall_db, read_waterfall_range(f, ctx));
    }
  });
  return done(std::move(d), err);
}

ReadResult<RadioConfig> deserialize_radio_config(const Value& v, const ReadContext& ctx) {
  RadioConfig r;
  Err err = json::read_record(v, "struct RadioConfig", kRadioFields, ctx, [&](std::size_t i, const Value& f) -> Err {
    switch (i) {
      case 0: return assign(r.id, json::read_string(f, ctx));
      case 1: return assign(r.label, json::read_string(f, ctx));
      case 2: return assign(r.device, deserialize_device_selector(f, ctx));
      case 3: return assign(r.center_hz, json::read_u64(f, ctx));
      case 4: return assign(r.sample_rate, json::read_u32(f, ctx));
      case 5: return assign(r.ppm, json::read_f64(f, ctx));
      case 6: return assign(r.gain, deserialize_gain_config(f, ctx));
      case 7: return assign(r.gain_auto, json::read_bool(f, ctx));
      case 8: return assign(r.preset, json::read_optional_string(f, ctx));
      default: return assign(r.monitored, read_string_list(f, ctx));
    }
  });
  return done(std::move(r), err);
}

ReadResult<AppConfig> deserialize_app_config(const Value& v, const ReadContext& ctx) {
  AppConfig c;
  Err err = json::read_record(v, "struct AppConfig", kAppConfigFields, ctx, [&](std::size_t i, const Value& f) -> Err {
    switch (i) {
      case 0:
        return assign(c.radios, json::read_list<RadioConfig>(
                                    f, ctx, [&](const Value& e) { return deserialize_radio_config(e, ctx); }));
      case 1: return assign(c.display, deserialize_display_config(f, ctx));
      default: return assign(c.output, deserialize_output_config(f, ctx));
    }
  });
  return done(std::move(c), err);
}

ReadResult<AppConfig> read_app_config_text(std::string_view text, const ReadContext& ctx) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(ReadError{parsed.error().message()});
  return deserialize_app_config(*parsed, ctx);
}

std::string_view to_string(FrameColumns c) {
  switch (c) {
    case FrameColumns::split: return "split";
    case FrameColumns::merged: return "merged";
  }
  return "split";
}

OutputConfig default_output_dir() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  OutputConfig o;
  o.dir = std::filesystem::path(home ? home : ".") / "orvek-captures";
  return o;
}

std::string default_tables() { return "orv-std"; }

}  // namespace orvek::config
