#include "sdr/filter_kernel.h"

#include <immintrin.h>

#include <array>

namespace orvek::sdr {
namespace {

using Cf = std::complex<float>;

// Walks the taps' positions in the phase layout: phase (first + j) % stride, element (first + j) / stride.
struct TapCursor {
  std::size_t q, i, stride, phase_len;
  const Cf* base;
  TapCursor(const PhaseWindow& w, std::size_t first)
      : q(first % w.stride), i(first / w.stride), stride(w.stride), phase_len(w.phase_len), base(w.phases) {}
  const float* at(std::size_t mm) const { return reinterpret_cast<const float*>(base + q * phase_len + i + mm); }
  void next() {
    if (++q == stride) {
      q = 0;
      ++i;
    }
  }
};

// Plain in-order sums, kPortableGroup outputs side by side.
constexpr std::size_t kPortableGroup = 8;

template <std::size_t G>
void portable_group(const float* row, std::size_t taps, const PhaseWindow& w, std::size_t first, std::size_t mm0,
                    Cf* out, std::size_t out_stride) {
  std::array<float, G> re{}, im{};
  TapCursor cur(w, first);
  for (std::size_t j = 0; j < taps; ++j, cur.next()) {
    const float t = row[j];
    const float* p = cur.at(mm0);
    for (std::size_t g = 0; g < G; ++g) {
      re[g] = re[g] + t * p[2 * g];
      im[g] = im[g] + t * p[2 * g + 1];
    }
  }
  for (std::size_t g = 0; g < G; ++g) out[(mm0 + g) * out_stride] = {re[g], im[g]};
}

void portable_columns(const float* row, std::size_t taps, const PhaseWindow& w, std::size_t first,
                      std::size_t count, Cf* out, std::size_t out_stride) {
  std::size_t mm = 0;
  for (; mm + kPortableGroup <= count; mm += kPortableGroup)
    portable_group<kPortableGroup>(row, taps, w, first, mm, out, out_stride);
  for (; mm < count; ++mm) portable_group<1>(row, taps, w, first, mm, out, out_stride);
}

// 256 bits: 4 complex outputs per register, R registers per group.
template <int R>
__attribute__((target("avx"))) void avx_group(const float* row, std::size_t taps, const PhaseWindow& w,
                                               std::size_t first, std::size_t mm0, Cf* out, std::size_t out_stride) {
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  TapCursor cur(w, first);
  for (std::size_t j = 0; j < taps; ++j, cur.next()) {
    const __m256 t = _mm256_broadcast_ss(row + j);
    const float* p = cur.at(mm0);
    for (int r = 0; r < R; ++r) acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(_mm256_loadu_ps(p + 8 * r), t));
  }
  if (out_stride == 1) {
    float* o = reinterpret_cast<float*>(out + mm0);
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(o + 8 * r, acc[r]);
    return;
  }
  for (int r = 0; r < R; ++r) {
    const __m128 lo = _mm256_castps256_ps128(acc[r]);
    const __m128 hi = _mm256_extractf128_ps(acc[r], 1);
    Cf* o = out + (mm0 + 4 * r) * out_stride;
    _mm_storel_pi(reinterpret_cast<__m64*>(o), lo);
    _mm_storeh_pi(reinterpret_cast<__m64*>(o + out_stride), lo);
    _mm_storel_pi(reinterpret_cast<__m64*>(o + 2 * out_stride), hi);
    _mm_storeh_pi(reinterpret_cast<__m64*>(o + 3 * out_stride), hi);
  }
}

constexpr int kAvxRegs = 8;

__attribute__((target("avx"))) void avx_columns(const float* row, std::size_t taps, const PhaseWindow& w,
                                                std::size_t first, std::size_t count, Cf* out,
                                                std::size_t out_stride) {
  std::size_t mm = 0;
  for (; mm + 4 * kAvxRegs <= count; mm += 4 * kAvxRegs) avx_group<kAvxRegs>(row, taps, w, first, mm, out, out_stride);
  for (; mm + 4 <= count; mm += 4) avx_group<1>(row, taps, w, first, mm, out, out_stride);
  for (; mm < count; ++mm) portable_group<1>(row, taps, w, first, mm, out, out_stride);
}

// 512 bits: 8 complex outputs per register.
template <int R>
__attribute__((target("avx512f"))) void avx512_group(const float* row, std::size_t taps, const PhaseWindow& w,
                                                     std::size_t first, std::size_t mm0, Cf* out,
                                                     std::size_t out_stride) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  TapCursor cur(w, first);
  for (std::size_t j = 0; j < taps; ++j, cur.next()) {
    const __m512 t = _mm512_set1_ps(row[j]);
    const float* p = cur.at(mm0);
    for (int r = 0; r < R; ++r) acc[r] = _mm512_add_ps(acc[r], _mm512_mul_ps(_mm512_loadu_ps(p + 16 * r), t));
  }
  if (out_stride == 1) {
    float* o = reinterpret_cast<float*>(out + mm0);
    for (int r = 0; r < R; ++r) _mm512_storeu_ps(o + 16 * r, acc[r]);
    return;
  }
  for (int r = 0; r < R; ++r) {
    alignas(64) Cf t[8];
    _mm512_store_ps(reinterpret_cast<float*>(t), acc[r]);
    Cf* o = out + (mm0 + 8 * r) * out_stride;
    for (int l = 0; l < 8; ++l) o[l * out_stride] = t[l];
  }
}

constexpr int kAvx512Regs = 8;

__attribute__((target("avx512f"))) void avx512_columns(const float* row, std::size_t taps, const PhaseWindow& w,
                                                       std::size_t first, std::size_t count, Cf* out,
                                                       std::size_t out_stride) {
  std::size_t mm = 0;
  for (; mm + 8 * kAvx512Regs <= count; mm += 8 * kAvx512Regs)
    avx512_group<kAvx512Regs>(row, taps, w, first, mm, out, out_stride);
  for (; mm + 8 <= count; mm += 8) avx512_group<1>(row, taps, w, first, mm, out, out_stride);
  for (; mm < count; ++mm) portable_group<1>(row, taps, w, first, mm, out, out_stride);
}

}  // namespace

std::string_view to_string(FilterKernel kernel) {
  switch (kernel) {
    case FilterKernel::portable: return "portable";
    case FilterKernel::avx: return "avx";
    case FilterKernel::avx512: return "avx512";
  }
  return "?";
}

std::vector<FilterKernel> available_filter_kernels() {
  std::vector<FilterKernel> ids{FilterKernel::portable};
  // The runtime's feature flags include the check that the OS saves the wide registers.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) ids.push_back(FilterKernel::avx);
  if (__builtin_cpu_supports("avx") && __builtin_cpu_supports("avx512f")) ids.push_back(FilterKernel::avx512);
  return ids;
}

FilterKernel best_filter_kernel() {
  static const FilterKernel best = available_filter_kernels().back();
  return best;
}

std::size_t filter_group(FilterKernel kernel) {
  switch (kernel) {
    case FilterKernel::portable: return kPortableGroup;
    case FilterKernel::avx: return 4 * kAvxRegs;
    case FilterKernel::avx512: return 8 * kAvx512Regs;
  }
  return kPortableGroup;
}

void filter_columns(FilterKernel kernel, const float* row, std::size_t taps, const PhaseWindow& window,
                    std::size_t first, std::size_t count, Cf* out, std::size_t out_stride) {
  switch (kernel) {
    case FilterKernel::portable: return portable_columns(row, taps, window, first, count, out, out_stride);
    case FilterKernel::avx: return avx_columns(row, taps, window, first, count, out, out_stride);
    case FilterKernel::avx512: return avx512_columns(row, taps, window, first, count, out, out_stride);
  }
}

}  // namespace orvek::sdr
