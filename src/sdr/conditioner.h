#pragma once
// The converter from a device's rate to the radio's wanted rate, built from a rate plan and run on every block
// the device delivers. Filters are designed in f64 and applied in f32. Block boundaries never change the result:
// one long block or the same samples in any split give identical outputs.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "sdr/filter_kernel.h"
#include "sdr/source.h"
#include "sdr/tune.h"

namespace orvek::sdr {

// `count` low-pass taps with the cut-off `cutoff` (cycles per sample): a windowed sinc (Blackman window), scaled
// to unit gain at 0 Hz, symmetric about the centre tap. A single tap is 1.0; no taps for a count of 0.
std::vector<float> lowpass_taps(std::uint64_t count, double cutoff);

struct IqConditioner {
  struct Passthrough {};
  // Low-pass with 28 n + 1 taps and keep every n-th sample.
  struct Decimator {
    std::vector<float> taps;
    std::vector<Iq> history;  // the last taps - 1 input samples, zeros before the first block
    std::uint64_t factor = 1;
    std::uint64_t offset = 0;
  };
  // Polyphase up/down: only the phase each output needs is computed, never the up-sampled stream.
  struct Resampler {
    std::vector<float> bank;  // up rows of per_phase taps, each reversed and scaled to unit gain at 0 Hz
    std::vector<Iq> history;  // the last per_phase - 1 input samples
    std::uint64_t up = 1;
    std::uint64_t down = 1;
    std::uint64_t per_phase = 1;
    std::uint64_t phase = 0;  // 0 <= phase < up
    std::uint64_t offset = 0;
  };

  std::variant<Passthrough, Decimator, Resampler> kind;
  FilterKernel kernel = FilterKernel::portable;
  // The input of one tile laid out by phase, a tile's window joined from history and input where it reaches
  // into both, and a tile's outputs row by row; they grow to their largest size once and are then reused.
  std::vector<Iq> work;
  std::vector<Iq> edge;
  std::vector<Iq> rows_out;
};

// Builds the converter for `plan` with the best kernel the processor offers (or the one given).
IqConditioner build_conditioner(const RatePlan& plan);
IqConditioner build_conditioner(const RatePlan& plan, FilterKernel kernel);

// Appends the converted samples of `input` to `output` (never clears it) and carries the stream on.
void condition_iq(IqConditioner& conditioner, std::span<const Iq> input, std::vector<Iq>& output);

}  // namespace orvek::sdr
