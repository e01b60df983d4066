/*
 * Builds the configuration from constants and the loop index alone, so repeated calls give equal
 * documents and the benchmarks sharing it stay comparable. The index picks device and gain in one
 * switch, which keeps each pair matched. Varying text goes through one helper, and the result is
 * returned by value.
 */
#pragma once
// A configuration of 16 receivers covering every device and gain kind, 12 monitored channels each: the document
// the configuration benchmarks share.

#include <string>

#include "config/config.h"

namespace orvek::bench {

// Written out rather than "text" + std::to_string(n): GCC 12 warns falsely (-Wrestrict) on that form.
inline std::string numbered(std::string_view prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

inline config::AppConfig sixteen_receivers() {
  using D = config::DeviceSelector;
  using G = config::GainConfig;
  config::AppConfig c;
  c.output.dir = "/home/listener/orvek-captures";
  c.output.tcp.enabled = true;
  for (int i = 0; i < 16; ++i) {
    config::RadioConfig r;
    r.id = numbered("radio-", i);
    r.label = numbered("受信機 ", i);
    // Spaced 250 kHz apart, from 280 MHz for index 0 to 283.75 MHz for index 15.
    r.center_hz = 280000000 + 250000ull * i;
    r.sample_rate = 2048000;
    r.ppm = -1.25 * i;
    r.preset = numbered("kanto-", i % 4);
    for (int k = 0; k < 12; ++k) r.monitored.push_back(numbered("ch", 100 + k));
    // Sixteen indexes over seven cases: 0 and 1 come up three times, the rest twice. Index 9 gives
    // 9 % 7 = 2, an Airspy built with "a9"; default takes only 6 and 13.
    switch (i % 7) {
      case 0: r.device.kind = D::RtlSdr{numbered("0000000", i)};
              r.gain.kind = G::RtlSdr{config::RtlGain{config::RtlGain::ManualDb{40.2f}}, false, false}; break;
      case 1: r.device.kind = D::HackRf{numbered("hackrf-", i)}; r.gain.kind = G::HackRf{true, 16, 20, false}; break;
      case 2: r.device.kind = D::Airspy{numbered("a", i)};
              r.gain.kind = G::Airspy{config::AirspyGain{10, 8, 6, false, true}, false}; break;
      case 3: r.device.kind = D::Cu8{"/home/listener/orvek-captures/2024-06-01/rec.cu8"}; r.gain.kind = G::None{}; break;
      case 4: r.device.kind = D::Soapy{"lime", "1D4A", {{"antenna", "LNAW"}, {"clock", "internal"}}};
              r.gain.kind = G::Soapy{false, {{"LNA", 20.0}, {"TIA", 9.0}, {"PGA", 12.5}}, false}; break;
      case 5: r.device.kind = D::RtlTcp{numbered("192.168.1.", i), 1234, true, false};
              r.gain.kind = G::RtlSdr{config::RtlGain{config::RtlGain::Auto{}}, false, false}; break;
      default: r.device.kind = D::SpyServer{"spy.local", 5555}; r.gain.kind = G::SpyServer{12}; break;
    }
    c.radios.push_back(r);
  }
  return c;
}

}  // namespace orvek::bench
