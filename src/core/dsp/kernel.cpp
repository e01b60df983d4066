#include "core/dsp/kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <functional>

#include "base/invariant.h"

namespace orvek::dsp {
namespace {

using Cf = std::complex<float>;

// Each product of a group is computed with exactly the accumulation sequence of the single product; a group
// only interleaves N independent sequences so that their additions overlap and shared taps load once.

// Portable: blocks of 8 pairs with 8 running pair sums, summed in order 0..7, then the remaining pairs.
Cf dot_portable(const float* a, const float* b, std::size_t pairs) {
  std::array<float, 8> sr{}, si{};
  const std::size_t blocks = pairs / 8;
  for (std::size_t bl = 0; bl < blocks; ++bl) {
    const float* pa = a + 16 * bl;
    const float* pb = b + 16 * bl;
    for (int j = 0; j < 8; ++j) {
      sr[j] += pa[2 * j] * pb[2 * j];
      si[j] += pa[2 * j + 1] * pb[2 * j + 1];
    }
  }
  float re = 0.0f, im = 0.0f;
  for (int j = 0; j < 8; ++j) {
    re += sr[j];
    im += si[j];
  }
  for (std::size_t p = blocks * 8; p < pairs; ++p) {
    re += a[2 * p] * b[2 * p];
    im += a[2 * p + 1] * b[2 * p + 1];
  }
  return {re, im};
}

// SSE2: blocks of 16 floats into four 4-float accumulators (two pairs each).
template <int N>
__attribute__((target("sse2"))) void dot_sse2(const float* const* a, const float* const* b, std::size_t pairs,
                                              Cf* out) {
  __m128 acc[N][4];
  for (int n = 0; n < N; ++n)
    for (int q = 0; q < 4; ++q) acc[n][q] = _mm_setzero_ps();
  const std::size_t blocks = pairs / 8;
  for (std::size_t bl = 0; bl < blocks; ++bl) {
    const std::size_t o = 16 * bl;
    for (int n = 0; n < N; ++n)
      for (int q = 0; q < 4; ++q)
        acc[n][q] = _mm_add_ps(acc[n][q], _mm_mul_ps(_mm_loadu_ps(a[n] + o + 4 * q), _mm_loadu_ps(b[n] + o + 4 * q)));
  }
  float re[N], im[N];
  for (int n = 0; n < N; ++n) {
    const __m128 s = _mm_add_ps(_mm_add_ps(acc[n][0], acc[n][1]), _mm_add_ps(acc[n][2], acc[n][3]));
    alignas(16) float t[4];
    _mm_store_ps(t, s);
    re[n] = t[0] + t[2];
    im[n] = t[1] + t[3];
  }
  for (std::size_t p = blocks * 8; p < pairs; ++p)
    for (int n = 0; n < N; ++n) {
      re[n] += a[n][2 * p] * b[n][2 * p];
      im[n] += a[n][2 * p + 1] * b[n][2 * p + 1];
    }
  for (int n = 0; n < N; ++n) out[n] = {re[n], im[n]};
}

#define DOT256_NS avx
#define DOT256_TARGET __attribute__((target("avx")))
#define DOT256_MADD(acc, x, y) _mm256_add_ps(acc, _mm256_mul_ps(x, y))
#include "core/dsp/kernel_dot256.inc"
#undef DOT256_NS
#undef DOT256_TARGET
#undef DOT256_MADD

// Fused multiply-add: one rounding per step instead of two, so its sums differ from the others in the last bits.
#define DOT256_NS fma
#define DOT256_TARGET __attribute__((target("avx2,fma")))
#define DOT256_MADD(acc, x, y) _mm256_fmadd_ps(x, y, acc)
#include "core/dsp/kernel_dot256.inc"
#undef DOT256_NS
#undef DOT256_TARGET
#undef DOT256_MADD

// Runs a group of 1..4 products of equal length through the kernel's N-way form.
void dot_group(KernelId kernel, const float* const* a, const float* const* b, std::size_t pairs, int count,
               Cf* out) {
  switch (kernel) {
    case KernelId::portable:
      for (int n = 0; n < count; ++n) out[n] = dot_portable(a[n], b[n], pairs);
      return;
    case KernelId::sse2:
      switch (count) {
        case 1: return dot_sse2<1>(a, b, pairs, out);
        case 2: return dot_sse2<2>(a, b, pairs, out);
        case 3: return dot_sse2<3>(a, b, pairs, out);
        default: return dot_sse2<4>(a, b, pairs, out);
      }
    case KernelId::avx:
      switch (count) {
        case 1: return avx::dot<1>(a, b, pairs, out);
        case 2: return avx::dot<2>(a, b, pairs, out);
        case 3: return avx::dot<3>(a, b, pairs, out);
        default: return avx::dot<4>(a, b, pairs, out);
      }
    case KernelId::avx2_fma:
      switch (count) {
        case 1: return fma::dot<1>(a, b, pairs, out);
        case 2: return fma::dot<2>(a, b, pairs, out);
        case 3: return fma::dot<3>(a, b, pairs, out);
        default: return fma::dot<4>(a, b, pairs, out);
      }
  }
  broken_invariant("unknown kernel id");
}

constexpr int kGroup = 4;

// Groups of kGroup windows against shared taps; a last partial group goes through the plain N-way forms.
void dot_shared(KernelId kernel, const float* const* a, const float* taps, std::size_t pairs, std::size_t count,
                Cf* out) {
  std::array<const float*, kGroup> pb{};
  pb.fill(taps);
  for (std::size_t i = 0; i < count; i += kGroup) {
    const int n = static_cast<int>(std::min<std::size_t>(kGroup, count - i));
    if (n == kGroup && kernel == KernelId::avx)
      avx::dot<kGroup, true>(a + i, pb.data(), pairs, out + i);
    else if (n == kGroup && kernel == KernelId::avx2_fma)
      fma::dot<kGroup, true>(a + i, pb.data(), pairs, out + i);
    else
      dot_group(kernel, a + i, pb.data(), pairs, n, out + i);
  }
}

}  // namespace

const char* to_string(KernelId id) {
  switch (id) {
    case KernelId::portable: return "portable";
    case KernelId::sse2: return "sse2";
    case KernelId::avx: return "avx";
    case KernelId::avx2_fma: return "avx2_fma";
  }
  return "?";
}

std::complex<float> kernel_dot(KernelId kernel, std::span<const float> a, std::span<const float> b) {
  if ((kernel == KernelId::avx || kernel == KernelId::avx2_fma) && a.size() != b.size()) broken_invariant("kernel_dot: spans of unequal length");
  const std::size_t pairs = std::min(a.size(), b.size()) / 2;
  const float* pa = a.data();
  const float* pb = b.data();
  Cf out;
  dot_group(kernel, &pa, &pb, pairs, 1, &out);
  return out;
}


void kernel_dot_strided(KernelId kernel, const float* a, std::size_t stride, std::span<const float> taps,
                        std::span<std::complex<float>> out) {
  constexpr std::size_t kPiece = 64;
  std::array<const float*, kPiece> windows{};
  for (std::size_t first = 0; first < out.size(); first += kPiece) {
    const std::size_t count = std::min(kPiece, out.size() - first);
    for (std::size_t i = 0; i < count; ++i) windows[i] = a + (first + i) * stride;
    dot_shared(kernel, windows.data(), taps.data(), taps.size() / 2, count, out.data() + first);
  }
}

void kernel_dot_gather(KernelId kernel, std::span<const float* const> windows, std::span<const float> taps,
                       std::span<std::complex<float>> out) {
  if (out.size() != windows.size()) broken_invariant("kernel_dot_gather: result span of wrong size");
  dot_shared(kernel, windows.data(), taps.data(), taps.size() / 2, windows.size(), out.data());
}

std::vector<KernelId> available_kernels() {
  std::vector<KernelId> ids{KernelId::portable, KernelId::sse2};
  // The runtime's AVX flag includes the check that the OS saves the 256-bit registers (OSXSAVE and XCR0).
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) ids.push_back(KernelId::avx);
  if (__builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    ids.push_back(KernelId::avx2_fma);
  return ids;
}

KernelId best_kernel() {
  static const KernelId best = [] {
    const auto ids = available_kernels();
    if (ids.empty()) broken_invariant("移植用の実装は必ずある");
    return ids.back();
  }();
  return best;
}

}  // namespace orvek::dsp
