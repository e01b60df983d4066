// The Airspy source as fast as it goes: the stand-in libairspy's streaming thread hands 65,536-sample float
// transfers at a device rate of 10 MS/s to the source's callback as fast as it takes them; the reader measures,
// decimates by 10 to 1 MS/s and cuts whole blocks. Items are the device's input samples per second of the
// reader thread's CPU time (the library's thread runs on another core, as it does on a receiver).

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/log.h"
#include "sdr/airspy/source.h"
#include "sdr/tests/fake_libairspy/fake_airspy.h"

namespace orvek::sdr {
namespace {

void BM_AirspySource(benchmark::State& state, std::uint32_t wanted_rate) {
  log::set_console(log::Console::None);  // the opening's log line
  auto& fake = testing::FakeAirspy::get();
  fake.reset();
  constexpr std::uint64_t kSerial = 0xa1;
  fake.add(kSerial, {10'000'000, 2'500'000});
  AirspySerials serials;
  AirspyOpenParams p;
  p.serial = "a1";
  p.center_hz = 150'000'000;
  p.sample_rate = wanted_rate;
  auto src = open_airspy(p, fake.library(), serials, real_monotonic_clock());
  if (!src) {
    state.SkipWithError(src.error().message.c_str());
    return;
  }
  fake.generate(kSerial, true);
  IqBlock block;
  block.reserve(kBlockSamples);
  std::uint64_t before = 0;
  {
    auto r = (*src)->read_chunk(block);  // the first block, which also grows every buffer to its size
    before = (*src)->counters().converted;
  }
  for (auto _ : state) {
    auto r = (*src)->read_chunk(block);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>((*src)->counters().converted - before));
  state.counters["dropped"] = static_cast<double>((*src)->dropped_total());
  src->reset();
  fake.reset();
}

BENCHMARK_CAPTURE(BM_AirspySource, rate_10MHz_decimate10, 1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AirspySource, rate_2_5MHz_unconverted, 2'500'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvek::sdr
