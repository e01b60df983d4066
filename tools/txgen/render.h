#pragma once
// From a plan to samples and files: per-channel slot streams, the 38400 S/s channel baseband, the wideband mix
// at the receiver rate, unsigned 8-bit I/Q with its side file, and the listing of what was sent.

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "modulator.h"
#include "plan.h"
#include "slots.h"

namespace orvek::txgen {

using Sample = std::complex<float>;

// The transmitter's pulse: RRC, beta 0.35, 8 symbols each side.
const PulseTable& tx_pulse();

struct PlacedSlot {
  SentSlot slot;
  std::uint64_t position = 0;  // nominal position in channel units (38400 S/s, no timing impairments)
  double time_s = 0.0;         // instant of the phasor before the slot's symbol 0, impairments included
};

struct ChannelTx {
  const ChannelPlan* plan = nullptr;
  std::vector<PlacedSlot> slots;
  std::vector<SentMessage> messages;  // the traffic sent, when the plan gives traffic
  std::unique_ptr<ChannelSynth> synth;
  // The leading slots whose every symbol lies in the recording. The listing holds only these, and only the
  // units and messages they carry whole: a slot the end cuts, and a link block or voice frame running into it,
  // are not in the file for any receiver.
  std::size_t whole_slots = 0;
};

// Builds what one channel sends during `seconds`; `rng` supplies random payloads and filler bits.
ChannelTx build_channel(const ChannelPlan& plan, double seconds, std::uint64_t seed);

// Complex Gaussian noise with a given variance per complex sample, reproducible from its seed.
class Noise {
 public:
  explicit Noise(std::uint64_t seed);
  // Box-Muller: the noise of channel basebands, which the decoder's condition tables are measured on.
  void add(std::span<Sample> out, double variance);
  // The same distribution from a ziggurat, several times faster: the noise of wideband recordings.
  void add_fast(std::span<Sample> out, double variance);

 private:
  double uniform();
  double normal_slow(std::int32_t draw);  // the ziggurat's rarely taken branches, unit variance
  std::uint64_t fast_draw();  // xoshiro256**: the ziggurat needs a draw per value
  double fast_uniform();
  std::mt19937_64 rng_;
  std::uint64_t fast_[4];
};

// Noise variance per complex sample that gives Es/N0 = snr_db for a unit-power channel at `rate`.
double noise_variance(double rate, double snr_db);

// One channel at 38400 S/s. Es/N0: the channel's snr_db, else the plan's plus the channel's level; none: clean.
std::vector<Sample> render_baseband(const Plan& plan, const ChannelTx& channel, double seconds);

// All channels at their offsets, at the plan's rate, with one noise floor (the plan's snr_db for a channel at
// 0 dB), delivered in chunks; returns the samples made.
std::uint64_t render_wideband(const Plan& plan, std::span<const ChannelTx> channels, double seconds,
                              const std::function<void(std::span<const Sample>)>& sink);

// The scale that puts the mix at an RMS of 0.35 of full scale.
double cu8_scale(const Plan& plan, std::span<const ChannelTx> channels);
// byte = clamp(round(127.5 + 127.5 * scale * x), 0, 255) per component, I first.
void quantize_cu8(std::span<const Sample> in, double scale, std::vector<std::uint8_t>& out);

// The recorder's side file (the player reads sample_rate, center_hz, started_utc, preroll_samples).
std::string sidecar_json(const Plan& plan, std::uint64_t samples);

// Everything that was sent, per channel and slot.
std::string listing_json(const Plan& plan, std::span<const ChannelTx> channels, double seconds,
                         const std::string& output, const std::string& format);

}  // namespace orvek::txgen
