// Per-block cost of the sources' hot paths on 262,144-sample blocks: the 8-bit conversion with clip and peak
// against VOLK's bare conversion of the same bytes, and each rate converter against liquid-dsp (firdecim_crcf,
// rresamp_crcf) and a loop of VOLK dot products, all with the same taps. Every benchmark counts the heap
// allocations made inside its timed loop (allocs_per_block: 0 for ours). bench/sdr/compare.py runs the set
// with interleaved repetitions and prints medians and ratios.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <liquid/liquid.h>
#include <volk/volk.h>

#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "alloc_count.h"
#include "sdr/chunker.h"
#include "sdr/conditioner.h"

namespace {

using namespace orvek::sdr;
using Cf = std::complex<float>;

constexpr std::size_t kBlock = 262144;
// The core's f32 multiply-add peak with AVX2/FMA (bench/dsp measures it): the arithmetic bound per sample.
constexpr double kPeakMacsPerNs = 56.0;

struct AllocCount {
  std::uint64_t start = heap_allocations();
  void report(benchmark::State& state) const {
    state.counters["allocs_per_block"] =
        static_cast<double>(heap_allocations() - start) / static_cast<double>(state.iterations());
  }
};

void per_sample(benchmark::State& state, std::size_t samples) {
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(samples);
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["ns_per_sample"] =
      benchmark::Counter(n * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- 8-bit conversion ----

const std::vector<std::uint8_t>& u8_block() {
  static const std::vector<std::uint8_t> b = [] {
    std::mt19937 rng(3);
    std::normal_distribution<float> g(127.5f, 40.0f);
    std::vector<std::uint8_t> v(2 * kBlock);
    for (auto& x : v) x = static_cast<std::uint8_t>(std::clamp(g(rng), 0.0f, 255.0f));
    return v;
  }();
  return b;
}

void BM_ConvertU8(benchmark::State& state) {
  const auto& bytes = u8_block();
  std::vector<Cf> out(kBlock);
  AllocCount allocs;
  for (auto _ : state) {
    const ClipPeak r = convert_u8_iq(bytes, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  allocs.report(state);
  per_sample(state, kBlock);
}

// VOLK's bare conversion of the same bytes read as signed (v / 127.5), no clip or peak.
void BM_VolkConvert(benchmark::State& state) {
  const auto& bytes = u8_block();
  std::vector<Cf> out(kBlock);
  AllocCount allocs;
  for (auto _ : state) {
    volk_8i_s32f_convert_32f(reinterpret_cast<float*>(out.data()), reinterpret_cast<const int8_t*>(bytes.data()),
                             127.5f, static_cast<unsigned>(bytes.size()));
    benchmark::DoNotOptimize(out.data());
  }
  allocs.report(state);
  per_sample(state, kBlock);
}

// ---- rate converters ----

struct Case {
  const char* name;
  Conversion conversion;
  std::size_t block;  // input samples per block: a whole number of liquid's blocks, close to 262,144
};
const Case kCases[] = {
    {"Decimate(8)", {Conversion::Decimate{8}}, 262144},
    {"Decimate(10)", {Conversion::Decimate{10}}, 262140},
    {"Rational24:25", {Conversion::Rational{24, 25}}, 262125},
    {"Rational256:375", {Conversion::Rational{256, 375}}, 262125},
    {"Rational1:100", {Conversion::Rational{1, 100}}, 262100},
};

const std::vector<Cf>& iq_block() {
  static const std::vector<Cf> v = [] {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<Cf> x(kBlock);
    for (auto& s : x) s = {g(rng), g(rng)};
    return x;
  }();
  return v;
}

// Rows and their geometry, read from a built conditioner: every peer gets exactly these taps.
struct Rows {
  std::vector<float> taps;  // up rows of k taps, tap 0 against the oldest sample
  std::size_t k = 0;
  std::uint64_t up = 1, down = 1;
};
Rows rows_of(const IqConditioner& c) {
  if (const auto* d = std::get_if<IqConditioner::Decimator>(&c.kind)) return {d->taps, d->taps.size(), 1, d->factor};
  const auto& r = std::get<IqConditioner::Resampler>(c.kind);
  return {r.bank, r.per_phase, r.up, r.down};
}

void converter_counters(benchmark::State& state, const Rows& rows, std::size_t block) {
  per_sample(state, block);
  // Two real multiply-adds per tap per output; up outputs per down inputs.
  const double macs = 2.0 * static_cast<double>(rows.k) * static_cast<double>(rows.up) / static_cast<double>(rows.down);
  state.counters["bound_ns_per_sample"] = macs / kPeakMacsPerNs;
}

void BM_Condition(benchmark::State& state, const Case& c, FilterKernel kernel) {
  IqConditioner cond = build_conditioner({1.0, c.conversion}, kernel);
  const std::span<const Cf> in(iq_block().data(), c.block);
  std::vector<Cf> out;
  condition_iq(cond, in, out);  // warm: buffers reach their size
  AllocCount allocs;
  for (auto _ : state) {
    out.clear();
    condition_iq(cond, in, out);
    benchmark::DoNotOptimize(out.data());
  }
  allocs.report(state);
  converter_counters(state, rows_of(cond), c.block);
}

liquid_float_complex* lc(Cf* p) { return reinterpret_cast<liquid_float_complex*>(p); }

// liquid-dsp with the same taps: firdecim for a decimation; rresamp for a ratio, its prototype rebuilt from our
// rows (phase r's tap j at r + up (k - 1 - j)) and padded with zeros to its 2 up m taps (m = ceil(k / 2)).
void BM_Liquid(benchmark::State& state, const Case& c) {
  const Rows rows = rows_of(build_conditioner({1.0, c.conversion}));
  const std::span<const Cf> in(iq_block().data(), c.block);
  std::vector<Cf> x(in.begin(), in.end());
  std::vector<Cf> out(c.block * rows.up / rows.down + 1);
  if (std::holds_alternative<Conversion::Decimate>(c.conversion.kind)) {
    std::vector<float> h = rows.taps;
    auto* q = firdecim_crcf_create(static_cast<unsigned>(rows.down), h.data(), static_cast<unsigned>(h.size()));
    AllocCount allocs;
    for (auto _ : state) {
      firdecim_crcf_execute_block(q, lc(x.data()), static_cast<unsigned>(c.block / rows.down), lc(out.data()));
      benchmark::DoNotOptimize(out.data());
    }
    allocs.report(state);
    firdecim_crcf_destroy(q);
  } else {
    const unsigned m = static_cast<unsigned>((rows.k + 1) / 2);
    std::vector<float> h(2 * rows.up * m, 0.0f);
    for (std::size_t r = 0; r < rows.up; ++r)
      for (std::size_t j = 0; j < rows.k; ++j) h[r + rows.up * (rows.k - 1 - j)] = rows.taps[r * rows.k + j];
    auto* q = rresamp_crcf_create(static_cast<unsigned>(rows.up), static_cast<unsigned>(rows.down), m, h.data());
    AllocCount allocs;
    for (auto _ : state) {
      rresamp_crcf_execute_block(q, lc(x.data()), static_cast<unsigned>(c.block / rows.down), lc(out.data()));
      benchmark::DoNotOptimize(out.data());
    }
    allocs.report(state);
    rresamp_crcf_destroy(q);
  }
  converter_counters(state, rows, c.block);
}

// One VOLK dot product per output over a contiguous history + block buffer, walking the outputs as our
// converter does; the buffer is joined and its history kept per block, as ours.
void BM_VolkLoop(benchmark::State& state, const Case& c) {
  const Rows rows = rows_of(build_conditioner({1.0, c.conversion}));
  const std::span<const Cf> in(iq_block().data(), c.block);
  const std::size_t h = rows.k - 1;
  std::vector<Cf> w(h + c.block);
  std::vector<Cf> out(c.block * rows.up / rows.down + 2);
  // VOLK 2.5's unaligned dot product still loads the taps with aligned loads: each row on VOLK's alignment.
  const std::size_t align = volk_get_alignment() / sizeof(float);
  const std::size_t row_stride = (rows.k + align - 1) / align * align;
  std::unique_ptr<float, void (*)(void*)> taps(
      static_cast<float*>(volk_malloc(rows.up * row_stride * sizeof(float), volk_get_alignment())), volk_free);
  for (std::size_t r = 0; r < rows.up; ++r)
    std::copy_n(&rows.taps[r * rows.k], rows.k, taps.get() + r * row_stride);
  std::uint64_t phase = 0, offset = 0;
  AllocCount allocs;
  for (auto _ : state) {
    std::copy(in.begin(), in.end(), w.begin() + static_cast<std::ptrdiff_t>(h));
    std::size_t n = 0;
    std::uint64_t e = offset + h;
    while (e < w.size()) {
      volk_32fc_32f_dot_prod_32fc_u(reinterpret_cast<lv_32fc_t*>(&out[n++]),
                                    reinterpret_cast<const lv_32fc_t*>(&w[e - h]), taps.get() + phase * row_stride,
                                    static_cast<unsigned>(rows.k));
      phase += rows.down;
      e += phase / rows.up;
      phase %= rows.up;
    }
    offset = e - w.size();
    std::copy(w.end() - static_cast<std::ptrdiff_t>(h), w.end(), w.begin());
    benchmark::DoNotOptimize(out.data());
  }
  allocs.report(state);
  converter_counters(state, rows, c.block);
}

int register_all() {
  benchmark::RegisterBenchmark("BM_ConvertU8/clip+peak", BM_ConvertU8);
  benchmark::RegisterBenchmark("BM_VolkConvert/8i_s32f", BM_VolkConvert);
  for (const auto& c : kCases) {
    for (FilterKernel k : available_filter_kernels())
      benchmark::RegisterBenchmark(fmt::format("BM_Condition/{}/{}", c.name, to_string(k)).c_str(), BM_Condition, c, k);
    benchmark::RegisterBenchmark(fmt::format("BM_Liquid/{}", c.name).c_str(), BM_Liquid, c);
    benchmark::RegisterBenchmark(fmt::format("BM_VolkLoop/{}", c.name).c_str(), BM_VolkLoop, c);
  }
  return 0;
}
const int registered = register_all();

}  // namespace
