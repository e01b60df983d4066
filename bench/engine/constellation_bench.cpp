// One constellation measurement per decode pass: the demodulator cloud over half a second and the equaliser cloud
// over the 12 newest slots (up to 36 equaliser runs) of a busy 4-s downlink window made by the test-signal
// generator. Goal: under 5 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "core/tavel/decode.h"
#include "engine/constellation.h"
#include "txgen/cli.h"

namespace {

using namespace orvek::engine;

std::vector<Sample> downlink_window() {
  const auto path = std::filesystem::temp_directory_path() / "orvek-constellation-bench.f32";
  const std::string plan = std::string(orvek::build_paths::source_dir) + "/tools/txgen/plans/sample-plan.toml";
  const std::vector<std::string> args{"--plan", plan, "--out", path.string(), "--seconds", "4", "--snr", "25",
                                      "--baseband", "d1"};
  std::vector<Sample> x;
  if (orvek::txgen::run_txgen(args, stderr) != 0) return x;
  std::ifstream in(path, std::ios::binary);
  Sample s;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) x.push_back(s);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  auto side = path;
  std::filesystem::remove(side.replace_extension(".listing.json"), ec);
  return x;
}

void BM_MeasureConstellation_4s(benchmark::State& state) {
  const std::vector<Sample> window = downlink_window();
  std::vector<BurstView> bursts;
  for (auto& b : orvek::tavel::decode_span(window)) bursts.push_back(BurstView::of(std::move(b)));
  ConstellationChannel ch;
  ch.radio_id = "bench";
  ch.channel_id = "d1";
  ch.samples = window;
  std::size_t points = 0;
  for (auto _ : state) {
    std::uint64_t until = 0;  // every pass measures all 12 slots
    ++ch.passes;
    const Constellation c = measure_constellation(ch, until, window, 0, bursts, SipKey{1, 2});
    points = c.points.size() + c.eq_points.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["bursts"] = static_cast<double>(bursts.size());
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_MeasureConstellation_4s)->Unit(benchmark::kMillisecond);

}  // namespace
