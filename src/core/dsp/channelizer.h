#pragma once
// One channel of a receiver: mix the channel to 0 Hz, low-pass and decimate by a power of two B (255-tap FIR),
// then resample by L/M (polyphase) to exactly 38400 S/s. Every index counts from construction, so the output
// does not depend on how the input is cut into blocks.

#include <complex>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "core/dsp/handover.h"
#include "core/dsp/kernel.h"

namespace orvek::dsp {

inline constexpr std::size_t kStage1Taps = 255;
// The largest polyphase prototype (L * M) built: the 250 kS/s plan (L = 384, M = 625), about 45 MB of taps.
// Rates whose reduced ratio is larger would need gigabytes and are refused.
inline constexpr std::uint64_t kMaxInterpDecimProduct = 384 * 625;

struct ChannelizerError {
  enum class Code : std::uint8_t {
    invalid_rate,      // not a finite rate of at least 1 S/s (or absurdly large)
    invalid_offset,    // not a finite frequency
    unsupported_rate,  // the rational ratio to 38400 S/s needs too large a filter
  };
  Code code;
  std::string message;  // shown to the user
};

const char* to_string(ChannelizerError::Code code);

// Sample buffers: growing leaves the new floats uninitialised (they are written right after, and zeroing them
// first costs a pass over every input sample), and storage is aligned to a cache line so that stage-1 windows,
// which all start at the same sample index modulo 4, load without splitting cache lines.
template <typename T>
struct SampleAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  SampleAllocator() = default;
  template <typename U>
  SampleAllocator(const SampleAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlign); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const SampleAllocator<U>&) const noexcept {
    return true;
  }
};
using SampleBuffer = std::vector<float, SampleAllocator<float>>;

struct Channelizer {
  std::vector<float> taps;       // stage 1, 255 taps, unit sum
  std::vector<float> tap_pairs;  // each stage-1 tap twice (t0, t0, t1, t1, ...)
  std::vector<float> prototype;  // stage 2 low-pass, 16*L*M + 1 taps, sum L
  std::vector<std::vector<float>> branches;  // L polyphase branches as tap pairs, taps in descending index

  SampleBuffer mixed;  // mixed input, interleaved (re, im)
  std::uint64_t mixed_base = 0;
  std::uint64_t mixed_total = 0;
  std::uint64_t next_stage1 = 0;  // c: the next stage-1 output, centred on input sample c*B

  std::vector<float> stage2;  // stage-1 outputs not yet consumed, interleaved
  std::uint64_t stage2_base = 0;
  std::uint64_t stage2_total = 0;
  std::int64_t next_output = 0;  // position on the upsampled grid; starts at n = 16*L*M

  std::uint64_t phase = 0;  // 2^64 = one turn
  std::uint64_t step = 0;
  double step_cos = 1.0, step_sin = 0.0;
  double osc_cos = 1.0, osc_sin = 0.0;  // oscillator value for the next input sample
  std::uint64_t run_counter = 0;        // samples since the last exact refresh, 0..63
  // When the refresh phases repeat soon: cos and sin at phase q << refresh_shift, interleaved; else empty.
  std::vector<double> refresh_table;
  unsigned refresh_shift = 64;

  std::uint64_t pre_decimation = 1;  // B
  std::uint64_t interpolation = 1;   // L
  std::uint64_t decimation = 1;      // M
  float output_rate = 0.0f;
  KernelId kernel = KernelId::portable;

  // Working storage reused between calls.
  std::vector<float> stage1_scratch;
  std::vector<std::complex<float>> dot_scratch;
  std::vector<const float*> window_scratch;  // stage-2 windows, grouped by branch
  std::vector<std::uint32_t> slot_scratch;      // output q's place among the grouped windows
  std::vector<std::uint32_t> branch_offsets;    // first place of each branch's group
  std::vector<std::uint32_t> branch_fill;
};

// offset_hz: channel frequency minus receiver centre, Hz. rate: receiver sample rate, S/s.
std::expected<Channelizer, ChannelizerError> build_channelizer(float offset_hz, float rate);
// Same, with a given kernel (benchmarks and tests compare kernels; the receiver uses best_kernel()).
std::expected<Channelizer, ChannelizerError> build_channelizer(float offset_hz, float rate, KernelId kernel);

// The mixing step alone: turns the samples down by the channel offset and appends them to ch.mixed.
void channelizer_mix(Channelizer& ch, std::span<const std::complex<float>> samples);

// Mixes and filters one receiver block and appends the new channel samples to out (no hand-over).
void channelizer_feed(Channelizer& ch, ChannelOutput& out, std::span<const std::complex<float>> samples);

// Feeds one block; on every decode_interval-th call runs the decode loop (final = false), cuts the output
// buffer back and returns the loop's result; on the other calls returns the empty result without calling it.
template <DecodeLoop F>
DecodeResult<F> channelizer_process(Channelizer& ch, ChannelOutput& out, std::span<const std::complex<float>> samples,
                                    F&& decode_channel_loop) {
  channelizer_feed(ch, out, samples);
  out.block_count += 1;
  if (out.block_count < out.decode_interval) return DecodeResult<F>{};
  out.block_count = 0;
  DecodeResult<F> result = decode_channel_loop(false);
  trim_channel_output(out);
  return result;
}

// One stage-1 output whose 255-sample window starts at absolute input sample start; samples outside
// 0 .. mixed_total-1 count as zero.
std::complex<float> channel_fir_at(KernelId kernel, std::span<const float> mixed, std::uint64_t mixed_base,
                                   std::uint64_t mixed_total, std::span<const float> tap_pairs, std::int64_t start);

// End of stream: runs stage 1 up to floor(mixed_total / B) with zero-padded windows and appends what stage 2
// then gives. Nothing is mixed or trimmed.
void channelizer_drain(Channelizer& ch, ChannelOutput& out);

// End of stream hand-over: drain, then one last decode with final = true.
template <DecodeLoop F>
DecodeResult<F> channelizer_flush(Channelizer& ch, ChannelOutput& out, F&& decode_channel_loop) {
  channelizer_drain(ch, out);
  return decode_channel_loop(true);
}

}  // namespace orvek::dsp
