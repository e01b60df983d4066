#pragma once
// Uplink bursts for the tests, as a train's radio sends them: the first slot opens with the preamble and carries
// the outer-coded word, and consecutive slots share the link blocks that straddle them. The slots are modulated
// by the test-signal generator's channel synthesiser (pulse, frequency and timing offsets, mirrored spectrum)
// into silence with a noise floor.

#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "core/tavel/datalink/outer.h"
#include "core/tavel/datalink/symbol_variant.h"
#include "core/tavel/descramble.h"
#include "core/tavel/link_fec.h"
#include "core/tavel/scramble.h"
#include "core/tavel/uplink_sync.h"
#include "txgen/modulator.h"
#include "txgen/render.h"
#include "txgen/slots.h"

namespace orvek::tavel::testing {

// The identifier a first slot's outer word carries: its slot-type field is then 0xB093 on the air.
inline std::uint16_t uplink_identifier() {
  const auto pn = joined_pn9_sequence();
  std::uint16_t w = 0;
  for (std::size_t i = 0; i < 16; ++i) w = static_cast<std::uint16_t>((w << 1) | pn[174 + i]);
  return static_cast<std::uint16_t>(w ^ 0xB093);
}

struct UplinkBurst {
  std::uint64_t position = 0;  // first slot, 4-sample units
  std::array<std::uint8_t, 4> payload{};
  datalink::OuterWord word{};
  std::vector<LinkData> links;                   // links[k] straddles slots k and k + 1
  std::vector<std::array<std::uint8_t, 336>> bits;  // per slot, as transmitted
};

inline UplinkBurst make_uplink_burst(std::uint64_t position, std::size_t slots, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  UplinkBurst b;
  b.position = position;
  for (auto& v : b.payload) v = static_cast<std::uint8_t>(rng());
  b.word = datalink::outer_encode(b.payload, uplink_identifier());
  b.bits.assign(slots, {});
  for (auto& s : b.bits)
    for (auto& bit : s) bit = static_cast<std::uint8_t>(rng() & 1);
  // Slot 0: preamble in bits 0..141, the scrambled outer word in 142..253.
  const auto& pre = uplink_preamble_pattern();
  std::copy(pre.begin(), pre.begin() + 142, b.bits[0].begin());
  const auto joined = joined_pn9_sequence();
  std::vector<std::uint8_t> w(336, 0);
  datalink::store_outer_word(w, b.word);
  for (std::size_t i = 142; i < 254; ++i) b.bits[0][i] = static_cast<std::uint8_t>(w[i] ^ joined[i]);
  for (std::size_t k = 0; k + 1 < slots; ++k) {
    LinkData d;
    for (auto& v : d) v = static_cast<std::uint8_t>(rng());
    const LinkBits air = txgen::link_unit_bits(d);
    std::copy(air.begin(), air.begin() + 82, b.bits[k].begin() + 254);
    std::copy(air.begin() + 82, air.end(), b.bits[k + 1].begin());
    b.links.push_back(d);
  }
  return b;
}

// The burst's symbols with every symbol value mapped through a constellation variant ("id" leaves them).
inline std::vector<std::uint8_t> burst_symbols(const UplinkBurst& b, std::string_view variant) {
  std::vector<std::uint8_t> out;
  for (const auto& bits : b.bits) {
    const auto sym = txgen::slot_symbols(bits);
    for (std::uint8_t v : sym) {
      const std::uint8_t d = symbol_dibit(v);
      const std::uint8_t pair[2] = {static_cast<std::uint8_t>(d >> 1), static_cast<std::uint8_t>(d & 1)};
      const auto m = datalink::apply_symbol_variant(pair, variant);
      out.push_back(dibit_symbol(m[0], m[1]));
    }
  }
  return out;
}

struct UplinkScene {
  std::size_t samples = 38400;
  double snr_db = 40.0;  // Es/N0 of the bursts against the noise floor
  double cfo_hz = 0.0;
  double timing_offset = 0.0;  // channel samples
  bool iq_swap = false;
  std::string_view variant = "id";
  std::uint64_t noise_seed = 1;
};

// The channel samples of the bursts; phasor 0 of a burst sits at sample 4 * position + 16.
inline std::vector<Sample> render_uplink(const std::vector<UplinkBurst>& bursts, const UplinkScene& scene) {
  std::vector<txgen::Transmission> runs;
  for (const UplinkBurst& b : bursts)
    runs.push_back({static_cast<double>(4 * b.position + 16) / txgen::kChannelRate, 0.3, burst_symbols(b, scene.variant)});
  txgen::Impairments imp;
  imp.cfo_hz = scene.cfo_hz;
  imp.timing_offset_s = scene.timing_offset / txgen::kChannelRate;
  imp.iq_swap = scene.iq_swap;
  const txgen::ChannelSynth synth(std::move(runs), imp, txgen::tx_pulse());
  std::vector<Sample> out(scene.samples);
  synth.add_to(txgen::kChannelRate, 0, 0.0, out);
  txgen::Noise(scene.noise_seed).add(out, txgen::noise_variance(txgen::kChannelRate, scene.snr_db));
  return out;
}

}  // namespace orvek::tavel::testing
