/*
 * Converts a configured gain into the form a source takes, refuses kinds that do not belong to a
 * back-end, and formats gains as text. source_gain builds the value, and accept_gain_kind then
 * looks it up by back-end and kind before a back-end unpacks it. The refusals are a constant
 * table, so the order of its rows and columns has to follow the two types that index it.
 */
#include "sdr/gain.h"

#include <fmt/format.h>

#include <array>

#include "base/json/write.h"

namespace orvek::sdr {
namespace {

// Joins several lambdas into one overload set, so that std::visit picks the one for the
// alternative held. An alternative without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Rows: GainBackend; columns: GainKind. nullptr: the back-end's own kind.
constexpr const char* kAirspyHere = "このデバイスに Airspy のゲインは渡せない";
constexpr const char* kAirspyOnly = "Airspy には Airspy のゲインを指定する";
// Reordering GainBackend or the alternatives of SourceGain means reordering this table too. Column
// 0 is empty for both rtl_sdr and rtl_tcp, since they share the RTL gain.
constexpr std::array<std::array<const char*, kGainKinds>, kGainBackends> kRefusals{{
    // rtl_sdr
    {nullptr, kAirspyHere, "RTL-SDR に HackRF のゲインは渡せない", "RTL-SDR に SoapySDR のゲインは渡せない",
     "RTL-SDR に SpyServer のゲインは渡せない"},
    // rtl_tcp
    {nullptr, kAirspyHere, "rtl_tcp に HackRF のゲインは渡せない", "rtl_tcp に SoapySDR のゲインは渡せない",
     "rtl_tcp に SpyServer のゲインは渡せない"},
    // hack_rf
    {"HackRF に RTL-SDR のゲインは渡せない", kAirspyHere, nullptr, "HackRF に SoapySDR のゲインは渡せない",
     "HackRF に SpyServer のゲインは渡せない"},
    // soapy
    {"SoapySDR のデバイスに RTL-SDR のゲインは渡せない", kAirspyHere, "SoapySDR のデバイスに HackRF のゲインは渡せない",
     nullptr, "SoapySDR のデバイスに SpyServer のゲインは渡せない"},
    // spy_server
    {"SpyServer に RTL-SDR のゲインは渡せない", "SpyServer に Airspy のゲインは渡せない",
     "SpyServer に HackRF のゲインは渡せない", "SpyServer に SoapySDR のゲインは渡せない", nullptr},
    // airspy
    {kAirspyOnly, nullptr, kAirspyOnly, kAirspyOnly, kAirspyOnly},
}};

}  // namespace

std::optional<SourceGain> source_gain(const config::GainConfig& gain) {
  using G = config::GainConfig;
  // Returning before `out` is created keeps "no change" distinct from a gain with default values.
  if (std::holds_alternative<G::None>(gain.kind)) return std::nullopt;
  // Built in place: the result is one variant, filled once.
  std::optional<SourceGain> out(std::in_place);
  auto& k = out->kind;
  if (const auto* g = std::get_if<G::RtlSdr>(&gain.kind)) {
    k.emplace<SourceGain::Rtl>().gain = g->gain;
  } else if (const auto* h = std::get_if<G::HackRf>(&gain.kind)) {
    k.emplace<SourceGain::HackRf>(SourceGain::HackRf{h->amp, h->lna_db, h->vga_db});
  } else if (const auto* a = std::get_if<G::Airspy>(&gain.kind)) {
    k.emplace<SourceGain::Airspy>(a->gain);
  } else if (const auto* s = std::get_if<G::Soapy>(&gain.kind)) {
    auto& soapy = k.emplace<SourceGain::Soapy>();
    soapy.elements.assign(s->elements.begin(), s->elements.end());  // the map iterates in ascending order of name
    soapy.agc = s->agc;
  } else {
    // Only the SpyServer kind is left here. std::get throws for any other, so a kind added to the
    // configuration needs its own branch above.
    k.emplace<SourceGain::SpyServer>().gain = std::get<G::SpyServer>(gain.kind).gain;
  }
  return out;
}

std::string_view to_string(GainBackend backend) {
  switch (backend) {
    case GainBackend::rtl_sdr: return "rtl_sdr";
    case GainBackend::rtl_tcp: return "rtl_tcp";
    case GainBackend::hack_rf: return "hack_rf";
    case GainBackend::soapy: return "soapy";
    case GainBackend::spy_server: return "spy_server";
    case GainBackend::airspy: return "airspy";
  }
  return "?";
}

IoResult<void> accept_gain_kind(GainBackend backend, const SourceGain& gain) {
  // For example, hack_rf with an RTL gain reads row 2, column 0 and finds a refusal, while row 2,
  // column 2 is empty and accepts.
  const char* text = kRefusals[static_cast<std::size_t>(backend)][gain.kind.index()];
  if (text == nullptr) return {};
  return std::unexpected(IoError{IoErrorKind::invalid_input, text});
}

IoError gain_change_unsupported() {
  return IoError{IoErrorKind::unsupported, "このソースはゲイン変更に対応していない"};
}

std::string to_string(const config::RtlGain& gain) {
  // Only the manual mode is tested for; any other mode is written as Auto.
  if (const auto* m = std::get_if<config::RtlGain::ManualDb>(&gain.mode))
    return fmt::format("ManualDb {{ db: {} }}", json::f32_text(m->db));
  return "Auto";
}

// The outer text comes from the alternative held; an RTL gain nests the text of its mode, giving
// "Rtl(Auto)".
std::string to_string(const SourceGain& gain) {
  return std::visit(
      Overload{
          [](const SourceGain::Rtl& g) { return fmt::format("Rtl({})", to_string(g.gain)); },
          [](const SourceGain::Airspy& g) {
            return fmt::format("Airspy {{ lna: {}, mixer: {}, vga: {}, lna_agc: {}, mixer_agc: {} }}", g.lna, g.mixer,
                               g.vga, g.lna_agc, g.mixer_agc);
          },
          [](const SourceGain::HackRf& g) {
            return fmt::format("HackRf {{ amp: {}, lna_db: {}, vga_db: {} }}", g.amp, g.lna_db, g.vga_db);
          },
          [](const SourceGain::Soapy& g) {
            std::string list;
            for (const auto& [name, db] : g.elements) {
              // The separator goes before each element but the first, so an empty list prints as
              // [].
              if (!list.empty()) list += ", ";
              list += fmt::format("(\"{}\", {})", name, json::f64_text(db));
            }
            return fmt::format("Soapy {{ elements: [{}], agc: {} }}", list, g.agc);
          },
          [](const SourceGain::SpyServer& g) { return fmt::format("SpyServer {{ gain: {} }}", g.gain); },
      },
      gain.kind);
}

}  // namespace orvek::sdr
