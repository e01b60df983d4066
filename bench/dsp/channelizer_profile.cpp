// A fixed amount of channelizer work for callgrind and perf, so that instruction counts of two builds compare
// exactly (a Google Benchmark run picks its own number of iterations).
//
// usage: orvek_dsp_profile [kernel] [offset_hz] [blocks] [mix|feed]
//   kernel portable | sse2 | avx | avx2_fma (default avx2_fma), offset default 312500, blocks of 20480 samples
//   at 2.048 MS/s (default 200); mix runs the oscillator alone, feed (default) the whole channel.
// Prints the wall-clock ns per input sample (meaningful only outside valgrind).

#include <fmt/format.h>

#include <chrono>
#include <complex>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "core/dsp/channelizer.h"

int main(int argc, char** argv) {
  using namespace orvek::dsp;
  const std::string_view kernel_name = argc > 1 ? argv[1] : "avx2_fma";
  const float offset = argc > 2 ? std::strtof(argv[2], nullptr) : 312500.0f;
  const long blocks = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 200;
  const bool mix_only = argc > 4 && std::string_view(argv[4]) == "mix";
  KernelId kernel = KernelId::portable;
  bool known = false;
  for (KernelId k : available_kernels())
    if (kernel_name == to_string(k)) kernel = k, known = true;
  if (!known || blocks < 1) {
    fmt::print(stderr, "usage: orvek_dsp_profile [kernel] [offset_hz] [blocks] [mix|feed]\n");
    return 2;
  }
  constexpr std::size_t kBlock = 20480;
  std::mt19937 rng(1);
  std::normal_distribution<float> g(0.0f, 0.3f);
  std::vector<std::complex<float>> in(kBlock);
  for (auto& s : in) s = {g(rng), g(rng)};
  auto ch = *build_channelizer(offset, 2048000.0f, kernel);
  ChannelOutput out;
  float sink = 0.0f;
  const auto t0 = std::chrono::steady_clock::now();
  for (long b = 0; b < blocks; ++b) {
    if (mix_only) {
      ch.mixed.clear();
      channelizer_mix(ch, in);
      sink += ch.mixed[1];
    } else {
      out.buffer.clear();
      channelizer_feed(ch, out, in);
      sink += out.buffer.empty() ? 0.0f : out.buffer.back().real();
    }
  }
  const std::chrono::duration<double, std::nano> t = std::chrono::steady_clock::now() - t0;
  fmt::print("{} {} {} x {}: {:.3f} ns per input sample (check {})\n", kernel_name, offset, mix_only ? "mix" : "feed",
             blocks, t.count() / (static_cast<double>(blocks) * kBlock), sink);
}
