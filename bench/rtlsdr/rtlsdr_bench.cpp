// read_chunk of the RTL-SDR source with the model's bulk endpoint streaming full transfers as fast as the reader
// takes them (one copy per block in the reader, the conversion in read_chunk), beside convert_u8_iq alone on a
// block's bytes. Samples per second in both; the source's also counts the blocks the reader dropped while the
// consumer was behind.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "rtlsdr_driver/fake/fake_rtl2832.h"
#include "sdr/chunker.h"
#include "sdr/rtlsdr.h"

namespace {

using namespace orvek;

void BM_ConvertU8Iq(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(2 * sdr::kBlockSamples);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  sdr::IqBlock out(sdr::kBlockSamples);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sdr::convert_u8_iq(bytes, out));
    benchmark::ClobberMemory();
  }
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * sdr::kBlockSamples), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertU8Iq)->Unit(benchmark::kMicrosecond);

void BM_RtlSdrReadChunk(benchmark::State& state) {
  log::set_console(log::Console::None);
  auto chip = rtlsdr::fake::FakeRtl2832::create();
  chip->tuner().set_locked(true);
  rtlsdr::fake::FakeBus bus;
  bus.add({0x0bda, 0x2838, 1, 2, "Realtek", "RTL2838UHIDIR", "00000001"}, chip);
  config::RadioConfig radio;
  radio.device.kind = config::DeviceSelector::RtlSdr{"00000001"};
  radio.center_hz = 150'000'000;
  radio.sample_rate = 2'048'000;
  radio.gain.kind = config::GainConfig::RtlSdr{{config::RtlGain::Auto{}}, false, false};
  auto source = sdr::open_rtl_sdr(radio, bus, real_monotonic_clock());
  if (!source) throw std::runtime_error(source.error().message);
  std::vector<std::uint8_t> pattern(4096);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 37 + 11);
  chip->bulk().stream(pattern);
  sdr::IqBlock block;
  const std::uint64_t dropped_before = (*source)->dropped_total();
  for (auto _ : state) {
    auto r = (*source)->read_chunk(block);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * sdr::kBlockSamples), benchmark::Counter::kIsRate);
  state.counters["dropped_per_read"] =
      static_cast<double>((*source)->dropped_total() - dropped_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RtlSdrReadChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
