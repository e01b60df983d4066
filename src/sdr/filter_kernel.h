#pragma once
// The inner loop of the rate converters: many outputs of one filter row at once. Each output is summed in f32
// from tap 0 upwards with a multiply and then an add per tap (never fused), so every implementation gives
// exactly the plain in-order sum; vectors run across outputs, not across taps.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvek::sdr {

enum class FilterKernel : std::uint8_t {
  portable = 0,  // plain code for any processor
  avx = 1,       // 256-bit vectors, where the processor and the operating system support AVX
  avx512 = 2,    // 512-bit vectors, where AVX-512F is supported as well
};
std::string_view to_string(FilterKernel kernel);

// In order of preference, best last; portable always first.
std::vector<FilterKernel> available_filter_kernels();
// The last of available_filter_kernels(), computed once.
FilterKernel best_filter_kernel();

// Input laid out by phase: element i of phase q is sample q + i*stride of the window, phase q starting at
// `phases + q*phase_len`. Output mm (0 <= mm < count) of a row whose first tap meets window sample `first` is
//   out[mm * out_stride] = sum over j = 0 .. taps-1 of row[j] * sample(first + j + mm*stride),
// sample(first + j + mm*stride) being element (first+j)/stride + mm of phase (first+j) % stride.
struct PhaseWindow {
  const std::complex<float>* phases = nullptr;
  std::size_t phase_len = 0;
  std::size_t stride = 1;
};

void filter_columns(FilterKernel kernel, const float* row, std::size_t taps, const PhaseWindow& window,
                    std::size_t first, std::size_t count, std::complex<float>* out, std::size_t out_stride);

// Outputs one vector group of `kernel` computes at once; tiles of the converters are multiples of it. A last
// partial group is computed whole and only its wanted outputs stored, so the phases are read up to this many
// elements past `count`: the buffer behind a window holds that much more.
std::size_t filter_group(FilterKernel kernel);

// Lays samples out by phase: dst[q * phase_len + i] = src[i * stride + q] for q < stride, i < phase_len.
void split_phases(FilterKernel kernel, const std::complex<float>* src, std::size_t stride, std::size_t phase_len,
                  std::complex<float>* dst);

}  // namespace orvek::sdr
