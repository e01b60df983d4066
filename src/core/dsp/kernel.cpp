#include "core/dsp/kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace orvek::dsp {
namespace {

[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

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
  for (int n = 0; n < N; ++n) {
    const __m128 s = _mm_add_ps(_mm_add_ps(acc[n][0], acc[n][1]), _mm_add_ps(acc[n][2], acc[n][3]));
    alignas(16) float t[4];
    _mm_store_ps(t, s);
    float re = t[0] + t[2], im = t[1] + t[3];
    for (std::size_t p = blocks * 8; p < pairs; ++p) {
      re += a[n][2 * p] * b[n][2 * p];
      im += a[n][2 * p + 1] * b[n][2 * p + 1];
    }
    out[n] = {re, im};
  }
}

// AVX: blocks of 16 floats into two 8-float accumulators, two blocks per round.
template <int N>
__attribute__((target("avx"))) void dot_avx(const float* const* a, const float* const* b, std::size_t pairs,
                                            Cf* out) {
  __m256 acc0[N], acc1[N];
  for (int n = 0; n < N; ++n) acc0[n] = acc1[n] = _mm256_setzero_ps();
  const std::size_t blocks = pairs / 8;
  std::size_t bl = 0;
  for (; bl + 2 <= blocks; bl += 2) {
    const std::size_t o = 16 * bl;
    for (int n = 0; n < N; ++n) {
      acc0[n] = _mm256_add_ps(acc0[n], _mm256_mul_ps(_mm256_loadu_ps(a[n] + o), _mm256_loadu_ps(b[n] + o)));
      acc1[n] = _mm256_add_ps(acc1[n], _mm256_mul_ps(_mm256_loadu_ps(a[n] + o + 8), _mm256_loadu_ps(b[n] + o + 8)));
    }
    for (int n = 0; n < N; ++n) {
      acc0[n] =
          _mm256_add_ps(acc0[n], _mm256_mul_ps(_mm256_loadu_ps(a[n] + o + 16), _mm256_loadu_ps(b[n] + o + 16)));
      acc1[n] =
          _mm256_add_ps(acc1[n], _mm256_mul_ps(_mm256_loadu_ps(a[n] + o + 24), _mm256_loadu_ps(b[n] + o + 24)));
    }
  }
  if (bl < blocks) {
    const std::size_t o = 16 * bl;
    for (int n = 0; n < N; ++n) {
      acc0[n] = _mm256_add_ps(acc0[n], _mm256_mul_ps(_mm256_loadu_ps(a[n] + o), _mm256_loadu_ps(b[n] + o)));
      acc1[n] = _mm256_add_ps(acc1[n], _mm256_mul_ps(_mm256_loadu_ps(a[n] + o + 8), _mm256_loadu_ps(b[n] + o + 8)));
    }
  }
  for (int n = 0; n < N; ++n) {
    const __m256 s = _mm256_add_ps(acc0[n], acc1[n]);
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    alignas(16) float t[4];
    _mm_store_ps(t, h);
    float re = t[0] + t[2], im = t[1] + t[3];
    for (std::size_t p = blocks * 8; p < pairs; ++p) {
      re += a[n][2 * p] * b[n][2 * p];
      im += a[n][2 * p + 1] * b[n][2 * p + 1];
    }
    out[n] = {re, im};
  }
}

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
        case 1: return dot_avx<1>(a, b, pairs, out);
        case 2: return dot_avx<2>(a, b, pairs, out);
        case 3: return dot_avx<3>(a, b, pairs, out);
        default: return dot_avx<4>(a, b, pairs, out);
      }
  }
  broken_invariant("unknown kernel id");
}

constexpr int kGroup = 4;

}  // namespace

const char* to_string(KernelId id) {
  switch (id) {
    case KernelId::portable: return "portable";
    case KernelId::sse2: return "sse2";
    case KernelId::avx: return "avx";
  }
  return "?";
}

std::complex<float> kernel_dot(KernelId kernel, std::span<const float> a, std::span<const float> b) {
  if (kernel == KernelId::avx && a.size() != b.size()) broken_invariant("kernel_dot: spans of unequal length");
  const std::size_t pairs = std::min(a.size(), b.size()) / 2;
  const float* pa = a.data();
  const float* pb = b.data();
  Cf out;
  dot_group(kernel, &pa, &pb, pairs, 1, &out);
  return out;
}

void kernel_dot_strided(KernelId kernel, const float* a, std::size_t stride, std::span<const float> taps,
                        std::span<std::complex<float>> out) {
  const std::size_t pairs = taps.size() / 2;
  std::array<const float*, kGroup> pa{}, pb{};
  pb.fill(taps.data());
  for (std::size_t i = 0; i < out.size(); i += kGroup) {
    const int count = static_cast<int>(std::min<std::size_t>(kGroup, out.size() - i));
    for (int n = 0; n < count; ++n) pa[n] = a + (i + n) * stride;
    dot_group(kernel, pa.data(), pb.data(), pairs, count, out.data() + i);
  }
}

void kernel_dot_jobs(KernelId kernel, std::span<const DotJob> jobs, std::span<std::complex<float>> out) {
  if (out.size() != jobs.size()) broken_invariant("kernel_dot_jobs: result span of wrong size");
  // Products are grouped by length (a polyphase resampler has at most two branch lengths); each result goes
  // to its own slot, so the grouping changes nothing but speed.
  struct Pending {
    std::size_t len = 0;
    int count = 0;
    std::array<std::size_t, kGroup> idx{};
  };
  std::array<Pending, 2> slots{};
  auto flush = [&](Pending& p) {
    if (p.count == 0) return;
    std::array<const float*, kGroup> pa{}, pb{};
    std::array<Cf, kGroup> r{};
    for (int n = 0; n < p.count; ++n) {
      pa[n] = jobs[p.idx[n]].a;
      pb[n] = jobs[p.idx[n]].b;
    }
    dot_group(kernel, pa.data(), pb.data(), p.len / 2, p.count, r.data());
    for (int n = 0; n < p.count; ++n) out[p.idx[n]] = r[n];
    p.count = 0;
  };
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::size_t len = jobs[i].len;
    Pending* slot = nullptr;
    for (auto& s : slots)
      if (s.count > 0 && s.len == len) slot = &s;
    if (slot == nullptr) {
      for (auto& s : slots)
        if (s.count == 0) slot = &s;
    }
    if (slot == nullptr) {
      flush(slots[0]);
      slot = &slots[0];
    }
    slot->len = len;
    slot->idx[slot->count++] = i;
    if (slot->count == kGroup) flush(*slot);
  }
  for (auto& s : slots) flush(s);
}

std::vector<KernelId> available_kernels() {
  std::vector<KernelId> ids{KernelId::portable, KernelId::sse2};
  // The runtime's AVX flag includes the check that the OS saves the 256-bit registers (OSXSAVE and XCR0).
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) ids.push_back(KernelId::avx);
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
