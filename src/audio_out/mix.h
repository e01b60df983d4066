#pragma once
// The track mixer: named tracks of 8000 samples/s speech, each resampled to the device rate by a 16-tap
// windowed-sinc interpolator (64 phases, neighbouring phases blended linearly), given its gain and pan, summed,
// scaled by a master gain, held under full scale by a peak limiter and converted to the device's sample format.
//
// One mixer serves the program: the commands that feed it and the output stream that drains it share it, and
// one lock covers all of its state. Each public operation holds that lock from start to end; the output
// callbacks hold it only while rendering and convert after releasing it.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "audio_out/sample_format.h"

namespace orvek::audio_out {

inline constexpr std::uint32_t kTrackRate = 8000;        // samples per second of every track
inline constexpr std::size_t kInterpTaps = 16;
inline constexpr std::size_t kInterpPhases = 64;
inline constexpr std::size_t kTrackCapacity = 80'000;    // 10 s; older samples are dropped
inline constexpr double kLeadInPosition = -400.0;        // 50 ms of silence before a track's first sample

using InterpRow = std::array<float, kInterpTaps>;
using InterpTable = std::array<InterpRow, kInterpPhases + 1>;

// Tap weights for a fractional read position of phase/64 (phase 0..64): a sinc under a raised-cosine window of
// half-width 8 over the samples floor(pos) - 7 .. floor(pos) + 8, computed in double and normalised to sum 1.
InterpRow build_interp_row(std::uint32_t phase);

enum class Pan : std::uint8_t { left = 0, both = 1, right = 2 };
std::string_view to_string(Pan p);

// Mix settings of one track. A track without an entry plays with gain 1 and pan "both".
struct TrackMix {
  float gain = 1.0f;  // 0..1
  Pan pan = Pan::both;
  friend bool operator==(const TrackMix&, const TrackMix&) = default;
};

// Track name to settings; names compare byte for byte.
using TrackGains = std::map<std::string, TrackMix, std::less<>>;

// The buffered samples of one track, oldest first, contiguous so the interpolator reads them as a plain array.
// Dropping from the front moves the start; appending compacts or grows the storage, which is never given back:
// an emptied track keeps it for the next call.
class TrackBuffer {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const float* data() const { return storage_.data() + start_; }
  float operator[](std::size_t i) const { return storage_[start_ + i]; }
  std::size_t capacity() const { return storage_.size(); }

  // Appends each value as v / 32768.
  void append(std::span<const std::int16_t> pcm);
  void drop_front(std::size_t n);
  // Length 0, start 0; the storage stays.
  void clear() { start_ = size_ = 0; }

 private:
  std::vector<float> storage_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

struct Track {
  TrackBuffer samples;
  // Read position in input samples from the oldest buffered one. Negative while waiting: the first sample
  // reaches the interpolator once floor(position) > -8.
  double position = 0.0;
};

// The push rule on one track, without the lock: a track that holds nothing starts over at the lead-in; beyond
// 80,000 samples the oldest are dropped and a position above 0 moves back with them (never below 0).
void push_into_track(Track& track, std::span<const std::int16_t> pcm);

// The peak limiter's state, kept from one buffer to the next.
struct LimiterState {
  float gain = 1.0f;       // never above 1
  std::uint32_t hold = 0;  // frames left before the gain may release
};

// Master gain and limiter over every whole frame of `out` (interleaved, `channels` per frame) at `rate`: scales
// by `master`, tracks the frame peak (NaN skipped), takes the gain down to 1/peak at once and holds it 10 ms,
// then releases toward 1 with a 100 ms time constant; scales, clamps to -1..1 and copies channel 2 into the
// channels above it. `channels` and `rate` must not be 0.
void apply_master_and_limiter(std::span<float> out, std::uint32_t channels, std::uint32_t rate, float master,
                              LimiterState& limiter);

class TrackMixer {
 public:
  TrackMixer();
  TrackMixer(const TrackMixer&) = delete;
  TrackMixer& operator=(const TrackMixer&) = delete;

  // Appends speech to a track, creating it on the first non-empty push. A track that holds nothing starts over
  // 50 ms behind its first sample. Beyond 80,000 samples the oldest are dropped and the position follows them.
  void push_track_samples(std::string_view track, std::span<const std::int16_t> pcm);
  // Master gain (NaN: 1, else clamped to 0..1), then set_track_gains.
  void set_gains(float master, const TrackGains& tracks);
  // Replaces the gains map whole; each gain NaN: 1, else clamped to 0..1.
  void set_track_gains(const TrackGains& tracks);
  // Empties one track (length 0, position 0); an unknown name does nothing.
  void clear_track(std::string_view track);
  void clear_all_tracks();
  // Overwrites `out` with the next stretch of the mix: interleaved, `channels` samples per frame, `rate` frames
  // per second; advances every track. Samples after the last whole frame stay 0; 0 channels or rate 0 give
  // silence. Allocates nothing.
  void render_mix(std::span<float> out, std::uint32_t channels, std::uint32_t rate);

  // Read-outs for the commands' callers, tools and tests; each takes the lock.
  struct TrackInfo {
    std::size_t length = 0;
    double position = 0.0;
  };
  std::optional<TrackInfo> track_info(std::string_view track) const;
  std::size_t track_count() const;
  std::optional<TrackMix> track_mix(std::string_view track) const;
  float master_gain() const;
  LimiterState limiter() const;

  // Built at construction and never changed: read without the lock.
  const InterpTable& interp_table() const { return table_; }

 private:
  void set_track_gains_locked(const TrackGains& tracks);

  InterpTable table_;
  // row[h + 1] - row[h] in float, so the per-tap blend does one multiply and one add.
  std::array<InterpRow, kInterpPhases> diff_;

  mutable std::mutex mutex_;
  std::map<std::string, Track, std::less<>> tracks_;
  TrackGains gains_;
  float master_gain_ = 1.0f;
  LimiterState limiter_;
};

// ---- output callbacks ----

// What one open output stream renders with; the stream owns it.
struct RenderState {
  std::vector<float> scratch;  // grown for a longer device buffer, never shrunk
  std::shared_ptr<TrackMixer> mixer;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
};

// Scratch of channels × rate zeros (one second), so no device buffer up to a second allocates.
RenderState make_render_state(std::shared_ptr<TrackMixer> mixer, std::uint16_t channels, std::uint32_t rate);

template <SampleFormat F>
struct SampleType;
template <> struct SampleType<SampleFormat::i8> { using type = std::int8_t; };
template <> struct SampleType<SampleFormat::i16> { using type = std::int16_t; };
template <> struct SampleType<SampleFormat::i24> { using type = std::int32_t; };
template <> struct SampleType<SampleFormat::i32> { using type = std::int32_t; };
template <> struct SampleType<SampleFormat::i64> { using type = std::int64_t; };
template <> struct SampleType<SampleFormat::u8> { using type = std::uint8_t; };
template <> struct SampleType<SampleFormat::u16> { using type = std::uint16_t; };
template <> struct SampleType<SampleFormat::u32> { using type = std::uint32_t; };
template <> struct SampleType<SampleFormat::u64> { using type = std::uint64_t; };
template <> struct SampleType<SampleFormat::f32> { using type = float; };
template <> struct SampleType<SampleFormat::f64> { using type = double; };
template <SampleFormat F>
using sample_t = typename SampleType<F>::type;

namespace detail {
// v truncated toward zero and saturated to [lo, hi], with NaN as 0. lo and hi + 1 are powers of two, exact in
// float, so the comparisons decide before any cast could leave the integer's range.
template <typename I>
I truncate_saturate(float v, I lo, I hi) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<float>(lo)) return lo;
  if (v >= -static_cast<float>(lo)) return hi;  // -lo == hi + 1
  return static_cast<I>(v);
}
}  // namespace detail

// One mixed value (within -1..1) as the device sample of format F.
template <SampleFormat F>
sample_t<F> convert_sample(float x) {
  using detail::truncate_saturate;
  if constexpr (F == SampleFormat::i8) {
    return truncate_saturate<std::int8_t>(x * 128.0f, -128, 127);
  } else if constexpr (F == SampleFormat::i16) {
    return truncate_saturate<std::int16_t>(x * 32768.0f, -32768, 32767);
  } else if constexpr (F == SampleFormat::i24) {
    return truncate_saturate<std::int32_t>(x * 8388608.0f, -8388608, 8388607);
  } else if constexpr (F == SampleFormat::i32) {
    return truncate_saturate<std::int32_t>(x * 2147483648.0f, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max());
  } else if constexpr (F == SampleFormat::i64) {
    return truncate_saturate<std::int64_t>(x * 9223372036854775808.0f, std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max());
  } else if constexpr (F == SampleFormat::u8) {
    return static_cast<std::uint8_t>(convert_sample<SampleFormat::i8>(x) + 128);
  } else if constexpr (F == SampleFormat::u16) {
    return static_cast<std::uint16_t>(convert_sample<SampleFormat::i16>(x) + 32768);
  } else if constexpr (F == SampleFormat::u32) {
    return static_cast<std::uint32_t>(convert_sample<SampleFormat::i32>(x)) + (std::uint32_t{1} << 31);
  } else if constexpr (F == SampleFormat::u64) {
    return static_cast<std::uint64_t>(convert_sample<SampleFormat::i64>(x)) + (std::uint64_t{1} << 63);
  } else if constexpr (F == SampleFormat::f32) {
    return x;
  } else {
    static_assert(F == SampleFormat::f64);
    return static_cast<double>(x);
  }
}

// Fills the device buffer: renders `out.size()` samples into the scratch (grown if shorter) under the mixer's
// lock, then converts them outside it. Defined for the eleven output formats.
template <SampleFormat F>
void output_data_callback(RenderState& state, std::span<sample_t<F>> out);

// The callback of a format over an untyped buffer of `samples` samples in that format; nullptr for u24 and DSD.
using RawDataCallback = void (*)(RenderState& state, void* buffer, std::size_t samples);
RawDataCallback raw_data_callback(SampleFormat f);

}  // namespace orvek::audio_out
