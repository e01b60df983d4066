// outer_decode on its worst case (no answer, every position set of up to five tried), on a typical noisy
// word and on a clean word, with libfec's decoder of a Reed-Solomon code of the same size and field
// (14 bytes, 6 check bytes, GF(2^8) mod 0x171) beside it.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "core/tavel/datalink/codes/outer.h"

#ifdef ORVEK_HAVE_LIBFEC
extern "C" {
#include <fec.h>
}
#endif

namespace {

using orvek::datalink::OuterWord;
constexpr std::uint16_t kId = 0x4A5C;

std::vector<std::uint8_t> slot_bits(const OuterWord& w) {
  std::vector<std::uint8_t> bits(336, 0);
  orvek::datalink::store_outer_word(bits, w);
  return bits;
}

OuterWord good_word() { return orvek::datalink::outer_encode(std::array<std::uint8_t, 4>{0x31, 0x07, 0xC2, 0x9E}, kId); }

// Correct identifier bytes (so nothing is known to be wrong) and no valid word within five bytes.
OuterWord worst_word() {
  std::mt19937 rng(5);
  for (;;) {
    OuterWord w = good_word();
    for (int i : {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13}) w[i] = static_cast<std::uint8_t>(rng());
    if (!orvek::datalink::outer_decode(slot_bits(w), kId)) return w;
  }
}

void run_outer(benchmark::State& state, const OuterWord& w, bool expect) {
  const auto bits = slot_bits(w);
  if (orvek::datalink::outer_decode(bits, kId).has_value() != expect) {
    state.SkipWithError("fixture does not decode as intended");
    return;
  }
  for (auto _ : state) {
    auto r = orvek::datalink::outer_decode(bits, kId);
    benchmark::DoNotOptimize(r);
  }
}

void BM_outer_decode_worst(benchmark::State& state) { run_outer(state, worst_word(), false); }

void BM_outer_decode_clean(benchmark::State& state) { run_outer(state, good_word(), true); }

void BM_outer_decode_errors(benchmark::State& state) {
  OuterWord w = good_word();
  // Spread over payload, CRC and check bytes; the identifier stays right.
  constexpr int kWrong[] = {1, 6, 11, 2, 9};
  for (int k = 0; k < state.range(0); ++k) w[kWrong[k]] ^= 0x6D;
  run_outer(state, w, true);
}

void BM_outer_decode_known_bad_id(benchmark::State& state) {
  // Both identifier bytes wrong and nothing else to find: 299 sets.
  OuterWord w = worst_word();
  w[4] ^= 0x11;
  w[5] ^= 0x22;
  run_outer(state, w, false);
}

BENCHMARK(BM_outer_decode_worst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_outer_decode_clean)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_outer_decode_errors)->DenseRange(1, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_outer_decode_known_bad_id)->Unit(benchmark::kMicrosecond);

#ifdef ORVEK_HAVE_LIBFEC
// RS(14, 8) shortened from RS(255, 249): first root alpha^0, primitive element alpha.
struct Fec {
  void* rs = init_rs_char(8, 0x171, 0, 1, 6, 255 - 14);
  ~Fec() { free_rs_char(rs); }
};

std::array<unsigned char, 14> fec_word(Fec& f) {
  std::array<unsigned char, 14> w{};
  const OuterWord g = good_word();
  for (int i = 0; i < 8; ++i) w[i] = g[i];
  encode_rs_char(f.rs, w.data(), w.data() + 8);
  return w;
}

void BM_libfec_rs14_decode(benchmark::State& state) {
  Fec f;
  const auto clean = fec_word(f);
  const int errors = static_cast<int>(state.range(0));
  {
    auto w = clean;
    for (int k = 0; k < errors; ++k) w[k * 4] ^= 0x6D;
    if (decode_rs_char(f.rs, w.data(), nullptr, 0) != errors || w != clean) {
      state.SkipWithError("libfec did not correct the fixture");
      return;
    }
  }
  for (auto _ : state) {
    auto w = clean;
    for (int k = 0; k < errors; ++k) w[k * 4] ^= 0x6D;
    const int r = decode_rs_char(f.rs, w.data(), nullptr, 0);
    benchmark::DoNotOptimize(r);
  }
}

void BM_libfec_rs14_decode_erasures(benchmark::State& state) {
  Fec f;
  const auto clean = fec_word(f);
  const int n = static_cast<int>(state.range(0));
  {
    auto w = clean;
    std::array<int, 6> eras{};
    for (int k = 0; k < n; ++k) {
      eras[k] = k * 2;
      w[k * 2] ^= 0x6D;
    }
    if (decode_rs_char(f.rs, w.data(), eras.data(), n) != n || w != clean) {
      state.SkipWithError("libfec did not correct the fixture");
      return;
    }
  }
  for (auto _ : state) {
    auto w = clean;
    std::array<int, 6> eras{};
    for (int k = 0; k < n; ++k) {
      eras[k] = k * 2;
      w[k * 2] ^= 0x6D;
    }
    const int r = decode_rs_char(f.rs, w.data(), eras.data(), n);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_libfec_rs14_decode)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_libfec_rs14_decode_erasures)->Arg(5)->Arg(6)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
