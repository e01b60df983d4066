#include "config/write.h"

#include <type_traits>

#include "base/json/parse.h"

namespace orvek::config {

namespace {

constexpr std::string_view kBadPath = "path contains invalid UTF-8 characters";

bool path_ok(const std::filesystem::path& p) { return json::valid_utf8(p.native()); }

bool paths_ok(const DeviceSelector& d) {
  const auto* cu8 = std::get_if<DeviceSelector::Cu8>(&d.kind);
  return !cu8 || path_ok(cu8->path);
}

bool paths_ok(const RadioConfig& r) { return paths_ok(r.device); }

bool paths_ok(const AppConfig& c) {
  if (!path_ok(c.output.dir)) return false;
  for (const RadioConfig& r : c.radios)
    if (!paths_ok(r)) return false;
  return true;
}

// The sinks (Writer, ValueBuilder) share one call set; every record is described once here. Paths have been
// checked before any of these runs.

template <typename W>
void emit(W& w, const RtlGain& g) {
  w.begin_object();
  w.key("mode");
  if (const auto* m = std::get_if<RtlGain::ManualDb>(&g.mode)) {
    w.string("manual_db");
    w.key("db");
    w.f32(m->db);
  } else {
    w.string("auto");
  }
  w.end_object();
}

template <typename W>
void emit(W& w, const GainConfig& g) {
  w.begin_object();
  w.key("type");
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, GainConfig::RtlSdr>) {
          w.string("rtl_sdr");
          w.key("gain");
          emit(w, v.gain);
          w.key("bias_t");
          w.boolean(v.bias_t);
          w.key("direct_sampling");
          w.boolean(v.direct_sampling);
        } else if constexpr (std::is_same_v<T, GainConfig::HackRf>) {
          w.string("hack_rf");
          w.key("amp");
          w.boolean(v.amp);
          w.key("lna_db");
          w.u64(v.lna_db);
          w.key("vga_db");
          w.u64(v.vga_db);
          w.key("bias_t");
          w.boolean(v.bias_t);
        } else if constexpr (std::is_same_v<T, GainConfig::Airspy>) {
          w.string("airspy");
          w.key("lna");
          w.u64(v.gain.lna);
          w.key("mixer");
          w.u64(v.gain.mixer);
          w.key("vga");
          w.u64(v.gain.vga);
          w.key("lna_agc");
          w.boolean(v.gain.lna_agc);
          w.key("mixer_agc");
          w.boolean(v.gain.mixer_agc);
          w.key("bias_t");
          w.boolean(v.bias_t);
        } else if constexpr (std::is_same_v<T, GainConfig::Soapy>) {
          w.string("soapy");
          w.key("agc");
          w.boolean(v.agc);
          w.key("elements");
          w.begin_object();
          for (const auto& [name, db] : v.elements) {
            w.key(name);
            w.f64(db);
          }
          w.end_object();
          w.key("bias_t");
          w.boolean(v.bias_t);
        } else if constexpr (std::is_same_v<T, GainConfig::SpyServer>) {
          w.string("spy_server");
          w.key("gain");
          w.u64(v.gain);
        } else {
          static_assert(std::is_same_v<T, GainConfig::None>);
          w.string("none");
        }
      },
      g.kind);
  w.end_object();
}

template <typename W>
void emit(W& w, const DeviceSelector& d) {
  w.begin_object();
  w.key("type");
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DeviceSelector::RtlSdr> || std::is_same_v<T, DeviceSelector::HackRf> ||
                      std::is_same_v<T, DeviceSelector::Airspy>) {
          w.string(std::is_same_v<T, DeviceSelector::RtlSdr>   ? "rtl_sdr"
                   : std::is_same_v<T, DeviceSelector::HackRf> ? "hack_rf"
                                                               : "airspy");
          w.key("serial");
          w.string(v.serial);
        } else if constexpr (std::is_same_v<T, DeviceSelector::Cu8>) {
          w.string("cu8");
          w.key("path");
          w.string(v.path.native());
        } else if constexpr (std::is_same_v<T, DeviceSelector::Soapy>) {
          w.string("soapy");
          w.key("driver");
          w.string(v.driver);
          w.key("serial");
          w.string(v.serial);
          w.key("args");
          w.begin_object();
          for (const auto& [k, val] : v.args) {
            w.key(k);
            w.string(val);
          }
          w.end_object();
        } else if constexpr (std::is_same_v<T, DeviceSelector::RtlTcp>) {
          w.string("rtl_tcp");
          w.key("host");
          w.string(v.host);
          w.key("port");
          w.u64(v.port);
          w.key("control");
          w.boolean(v.control);
          // Written only when set, so files of older versions that lack the key read back the same.
          if (v.launch_driver) {
            w.key("launch_driver");
            w.boolean(true);
          }
        } else {
          static_assert(std::is_same_v<T, DeviceSelector::SpyServer>);
          w.string("spy_server");
          w.key("host");
          w.string(v.host);
          w.key("port");
          w.u64(v.port);
        }
      },
      d.kind);
  w.end_object();
}

template <typename W>
void emit(W& w, const RadioConfig& r) {
  w.begin_object();
  w.key("id");
  w.string(r.id);
  w.key("label");
  w.string(r.label);
  w.key("device");
  emit(w, r.device);
  w.key("center_hz");
  w.u64(r.center_hz);
  w.key("sample_rate");
  w.u64(r.sample_rate);
  w.key("ppm");
  w.f64(r.ppm);
  w.key("gain");
  emit(w, r.gain);
  w.key("gain_auto");
  w.boolean(r.gain_auto);
  w.key("preset");
  if (r.preset) w.string(*r.preset);
  else w.null();
  w.key("monitored");
  w.begin_array();
  for (const std::string& m : r.monitored) w.string(m);
  w.end_array();
  w.end_object();
}

template <typename W>
void emit(W& w, const AppConfig& c) {
  w.begin_object();
  w.key("radios");
  w.begin_array();
  for (const RadioConfig& r : c.radios) emit(w, r);
  w.end_array();

  w.key("display");
  w.begin_object();
  w.key("frame_columns");
  w.string(to_string(c.display.frame_columns));
  w.key("show_frames");
  w.boolean(c.display.show_frames);
  w.key("waterfall_db");
  w.begin_array();
  w.f32(c.display.waterfall_db[0]);
  w.f32(c.display.waterfall_db[1]);
  w.end_array();
  w.end_object();

  const OutputConfig& o = c.output;
  w.key("output");
  w.begin_object();
  w.key("dir");
  w.string(o.dir.native());
  w.key("write_frames");
  w.boolean(o.write_frames);
  w.key("write_events");
  w.boolean(o.write_events);
  w.key("write_audio");
  w.boolean(o.write_audio);
  w.key("day_boundary_hour");
  w.u64(o.day_boundary_hour);
  w.key("iq_on_voice");
  w.boolean(o.iq_on_voice);
  w.key("tcp");
  w.begin_object();
  w.key("enabled");
  w.boolean(o.tcp.enabled);
  w.key("host");
  w.string(o.tcp.host);
  w.key("port");
  w.u64(o.tcp.port);
  w.key("frames");
  w.boolean(o.tcp.frames);
  w.key("events");
  w.boolean(o.tcp.events);
  w.end_object();
  w.end_object();

  w.end_object();
}

template <typename W>
void emit(W& w, const Cu8Command& c) {
  w.begin_object();
  w.key("type");
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Cu8Command::Pause>) {
          w.string("pause");
        } else if constexpr (std::is_same_v<T, Cu8Command::Resume>) {
          w.string("resume");
        } else if constexpr (std::is_same_v<T, Cu8Command::Seek>) {
          w.string("seek");
          w.key("samples");
          w.u64(v.samples);
        } else {
          w.string("speed");
          w.key("speed");
          w.f32(v.speed);
        }
      },
      c.kind);
  w.end_object();
}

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

std::expected<std::string, WriteError> to_indented_text(const AppConfig& c) {
  auto v = to_json_value(c);
  if (!v) return std::unexpected(v.error());
  return json::write_indented(*v);
}

}  // namespace orvek::config
