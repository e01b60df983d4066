#pragma once
// Uplink bursts for the tests, made by the test-signal generator: the first slot opens with the preamble and
// carries the outer-coded word, and consecutive slots share the link blocks that straddle them. The slots are
// modulated by the generator's channel synthesiser (pulse, frequency and timing offsets, mirrored spectrum) into
// silence with a noise floor (or none), optionally under a constellation variant.

#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "core/tavel/datalink/codes/outer.h"
#include "core/tavel/datalink/codes/symbol_variant.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/codes/link_fec.h"
#include "core/tavel/codes/scramble.h"
#include "core/tavel/uplink/uplink_sync.h"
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

// A burst of `slots` slots from the generator, with random payloads drawn from `seed`.
inline UplinkBurst make_uplink_burst(std::uint64_t position, std::size_t slots, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  txgen::SlotItem item;
  item.kind = txgen::SlotItem::Kind::uplink;
  item.identifier = uplink_identifier();
  item.links.resize(slots - 1);
  const auto sent = txgen::build_uplink_burst(item, 0, rng);
  UplinkBurst b;
  b.position = position;
  std::copy(sent[0].outer_payload.begin(), sent[0].outer_payload.end(), b.payload.begin());
  b.word = datalink::outer_encode(b.payload, item.identifier);
  for (const auto& s : sent) {
    b.bits.push_back(s.bits);
    if (s.unit) {
      LinkData d;
      std::copy(s.unit->payload.begin(), s.unit->payload.end(), d.begin());
      b.links.push_back(d);
    }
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
  bool noise_free = false;  // no noise at all: the gaps are exactly zero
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
  if (!scene.noise_free) txgen::Noise(scene.noise_seed).add(out, txgen::noise_variance(txgen::kChannelRate, scene.snr_db));
  return out;
}

}  // namespace orvek::tavel::testing
