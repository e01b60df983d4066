// Prints the voice clean-up chain's output for a fixed set of settings and generated signals (speech-like
// bursts with pauses at three levels, a loud tone, silence with noise), every sample and the chain's
// measurements. A change meant to keep the output must leave this byte for byte as it was.
//
// Usage: voice-dump [OUT]   (standard output without OUT)

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "audio_dsp/denoise.h"

namespace {

using namespace orvek::audio_dsp;

std::vector<std::int16_t> signal(double level, double pause_share, double tone_hz, unsigned seed) {
  std::vector<std::int16_t> v(24000);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.003);
  for (std::size_t n = 0; n < v.size(); ++n) {
    const double t = double(n) / 8000.0;
    double s = 0;
    if (std::fmod(t, 0.8) < 0.8 * (1.0 - pause_share))
      for (int h = 1; h <= 12; ++h) s += std::sin(2 * M_PI * tone_hz * h * t) / h;
    s = level * s * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)) + noise(rng);
    v[n] = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0, 1.0) * 32767));
  }
  return v;
}

std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  std::FILE* f = stdout;
  if (argc > 1 && !(f = std::fopen(argv[1], "w"))) {
    std::perror(argv[1]);
    return 1;
  }
  const std::vector<std::vector<std::int16_t>> signals = {
      signal(0.05, 0.4, 150, 1), signal(0.5, 0.3, 210, 2), signal(0.005, 0.5, 120, 3), signal(0.9, 0.0, 440, 4),
      signal(0.0, 1.0, 150, 5)};
  std::vector<Params> settings(6);
  settings[1].noise_reduction = 60, settings[1].high_cut_hz = 3400, settings[1].presence_db = 4;
  settings[1].compression = 50, settings[1].fixed_gain_db = 3;
  settings[2].compression = 100;
  settings[3].compression = 20, settings[3].auto_ = true;
  settings[4].compression = 70, settings[4].agc_enabled = true, settings[4].fixed_gain_db = -6;
  settings[5].compression = 35, settings[5].noise_reduction = 100, settings[5].low_cut_hz = 300;
  for (std::size_t si = 0; si < settings.size(); ++si) {
    for (std::size_t gi = 0; gi < signals.size(); ++gi) {
      auto vp = new_voice_processor(settings[si]);
      std::vector<std::int16_t> out(160);
      std::fprintf(f, "== settings %zu signal %zu\n", si, gi);
      for (std::size_t at = 0; at + 160 <= signals[gi].size(); at += 160) {
        denoise_process(vp, std::span(signals[gi]).subspan(at, 160), out);
        for (auto s : out) std::fprintf(f, "%04x", static_cast<std::uint16_t>(s));
        std::fprintf(f, " in=%08x out=%08x\n", bits(vp.input_db), bits(vp.output_db));
      }
    }
  }
  if (f != stdout) std::fclose(f);
  return 0;
}
