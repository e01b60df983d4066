// The SoapySDR source as fast as it goes: Debian's libSoapySDR with the test device module, whose readStream
// copies 65,536 CF32 samples per call from memory; read_chunk measures every sample, cuts whole blocks (and
// decimates, in the second case). Beside it, in the same run, a bare loop of readStream calls on the same kind of
// device, which is a plain copy: the ratio is the source's cost over the copy. Items are device samples.

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "sdr/soapy/source.h"
#include "sdr/tests/soapy/soapy_module.h"

namespace orvek::sdr {
namespace {

void BM_SoapySource(benchmark::State& state, std::uint32_t wanted_rate) {
  log::set_console(log::Console::None);
  auto& m = testing::SoapyModule::get();
  m.reset("driver=orvektest, serial=B, rates=2400000:2400000\n");
  SoapyOpenParams p;
  std::string driver = "orvektest", serial = "B";
  p.driver = std::move(driver);
  p.serial = std::move(serial);
  p.center_hz = 150e6;
  p.sample_rate = wanted_rate;
  auto src = open_soapy(p, m.library());
  if (!src) {
    state.SkipWithError(src.error().message.c_str());
    return;
  }
  IqBlock block;
  block.reserve(kBlockSamples);
  (void)(*src)->read_chunk(block);
  const std::uint64_t before = (*src)->counters().converted;
  for (auto _ : state) {
    auto r = (*src)->read_chunk(block);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>((*src)->counters().converted - before));
}

void BM_SoapyBareReadStream(benchmark::State& state) {
  auto& m = testing::SoapyModule::get();
  m.reset("driver=orvektest, serial=B, rates=2400000:2400000\n");
  auto ops = soapy_make_device(m.entries(), {{"driver", "orvektest"}, {"serial", "B"}});
  if (!ops || !(*ops)->start_stream()) {
    state.SkipWithError("no device");
    return;
  }
  std::vector<Iq> buf(kSoapyReadSamples);
  std::int64_t samples = 0;
  for (auto _ : state) {
    // As many calls as one block needs.
    for (std::size_t k = 0; k < kBlockSamples / kSoapyReadSamples; ++k) {
      samples += (*ops)->read_stream(buf.data(), buf.size(), kSoapyReadTimeoutUs);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(samples);
}

BENCHMARK_CAPTURE(BM_SoapySource, rate_2_4MHz_unconverted, 2'400'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoapyBareReadStream)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SoapySource, rate_2_4MHz_decimate2, 1'200'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvek::sdr
