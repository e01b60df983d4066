#pragma once
// The one inner product behind every channel filter: an element-wise dot product of two interleaved float
// vectors. With b holding each real tap twice (t, t) and a holding complex samples (re, im), the result is the
// real-tap filter output of the samples. Three implementations of increasing speed; the best one the processor
// offers is chosen once and stored by each caller.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvek::dsp {

enum class KernelId : std::uint8_t {
  portable = 0,  // plain code for any processor
  sse2 = 1,      // 128-bit vectors (always present on x86-64)
  avx = 2,       // 256-bit vectors, only when the processor and the operating system support AVX
  avx2_fma = 3,  // 256-bit vectors with fused multiply-add, where AVX2 and FMA are present as well
};

// The name the engine prints for the chosen kernel.
const char* to_string(KernelId id);

// re = sum a[2k]*b[2k], im = sum a[2k+1]*b[2k+1] over the pairs k.
// The portable and SSE2 kernels use the pairs of the shorter span (a trailing odd float is ignored);
// the 256-bit kernels require equal lengths (a broken invariant otherwise: the program stops).
std::complex<float> kernel_dot(KernelId kernel, std::span<const float> a, std::span<const float> b);

// Batched forms for the channelizer's hot loops. Every result is bit for bit the result of kernel_dot on the
// same spans; batching only lets independent products share loads and hide each other's latency.

// out[i] = kernel_dot(kernel, {a + i*stride, taps.size()}, taps) for i < out.size().
void kernel_dot_strided(KernelId kernel, const float* a, std::size_t stride, std::span<const float> taps,
                        std::span<std::complex<float>> out);

// out[i] = kernel_dot(kernel, {windows[i], taps.size()}, taps): many windows against one tap vector (the outputs
// of one polyphase branch); out.size() == windows.size().
void kernel_dot_gather(KernelId kernel, std::span<const float* const> windows, std::span<const float> taps,
                       std::span<std::complex<float>> out);

// In order of preference, best last: [portable, sse2], then avx when the processor reports AVX and the OS saves
// the 256-bit registers, then avx2_fma when AVX2 and FMA are reported as well.
std::vector<KernelId> available_kernels();

// The last of available_kernels(); never portable on x86-64. Computed once.
KernelId best_kernel();

}  // namespace orvek::dsp
