/*
 * Turns pushed 16-bit speech into device buffers. A push converts samples to float and appends
 * them to a named track; a device callback then has every non-empty track resampled and added into
 * a float scratch buffer, runs master gain and limiter over the sum, and converts it to the device
 * format. A track's read position counts from its oldest buffered sample, so whatever drops
 * samples from the front must move the position too. Pushing, clearing, gain changes and rendering
 * may come from different threads and meet at the mixer's mutex, while the scratch buffer belongs
 * to one stream's render state.
 */
#include "audio_out/mix.h"

#include <algorithm>
#include <numbers>

namespace orvek::audio_out {

namespace {

// Exact floor for the bounded positions the mixer keeps (far inside the 64-bit integer range); avoids a libm
// call per frame on a baseline x86-64 build.
inline double floor_pos(double p) {
  // The cast truncates toward zero, which is already the floor for positive values. A negative
  // fraction lands one too high and is stepped down: -2.5 casts to -2, which is greater, so the
  // result is -3; -3.0 stays -3.
  const double t = static_cast<double>(static_cast<std::int64_t>(p));
  return t > p ? t - 1.0 : t;
}

// NaN is tested first because its comparisons are all false and std::clamp would hand it back
// unchanged.
float gain_or_one(float g) { return std::isnan(g) ? 1.0f : std::clamp(g, 0.0f, 1.0f); }

}  // namespace

InterpRow build_interp_row(std::uint32_t phase) {
  std::array<double, kInterpTaps> w{};
  double sum = 0.0;
  for (int i = -7; i <= 8; ++i) {
    // Distance from tap i to the read position, in input samples; 0.015625 is 1/64. At phase 0 the
    // tap i = 8 lies at distance 8 and weighs nothing; at phase 64 the centre moves to i = 1 and i
    // = -7 drops out, so row 64 is row 0 shifted by one tap and blending runs smoothly into the
    // next sample.
    const double x = static_cast<double>(i) - static_cast<double>(phase) * 0.015625;
    double v;
    if (std::fabs(x) >= 8.0) {
      v = 0.0;
    } else if (x == 0.0) {
      // The sinc's limit at 0, where sin(y) / y would divide zero by zero.
      v = 1.0;
    } else {
      const double y = std::numbers::pi * x;
      v = (std::sin(y) / y) * 0.5 * (1.0 + std::cos(y * 0.125));
    }
    w[static_cast<std::size_t>(i + 7)] = v;
    sum += v;
  }
  InterpRow row{};
  // Dividing by the sum makes a constant input come out at the same level at every phase.
  for (std::size_t k = 0; k < kInterpTaps; ++k) row[k] = static_cast<float>(w[k] / sum);
  return row;
}

std::string_view to_string(Pan p) {
  switch (p) {
    case Pan::left: return "left";
    case Pan::both: return "both";
    case Pan::right: return "right";
  }
  return "?";
}

// ---- TrackBuffer ----

void TrackBuffer::append(std::span<const std::int16_t> pcm) {
  const std::size_t need = size_ + pcm.size();
  // Room is short at the end of the storage. If the samples fit once moved to the front, they are
  // moved: with storage 100, start 60 and size 30, appending 20 needs 50, so the 30 go to index 0.
  // Here start_ is above 0, so the forward copy is valid even when the ranges overlap. Otherwise
  // the storage at least doubles, which keeps repeated small pushes from reallocating each time.
  if (start_ + need > storage_.size()) {
    if (need <= storage_.size()) {
      std::copy(storage_.begin() + static_cast<std::ptrdiff_t>(start_),
                storage_.begin() + static_cast<std::ptrdiff_t>(start_ + size_), storage_.begin());
    } else {
      std::vector<float> grown(std::max(need, storage_.size() * 2));
      std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(start_), size_, grown.begin());
      storage_.swap(grown);
    }
    start_ = 0;
  }
  float* dst = storage_.data() + start_ + size_;
  for (std::int16_t v : pcm) *dst++ = static_cast<float>(v) * 0.000030517578125f;
  size_ = need;
}

void TrackBuffer::drop_front(std::size_t n) {
  n = std::min(n, size_);
  start_ += n;
  size_ -= n;
  // An emptied buffer goes back to the front, so the next append has the whole storage without
  // moving anything.
  if (size_ == 0) start_ = 0;
}

// ---- limiter ----

void apply_master_and_limiter(std::span<float> out, std::uint32_t channels, std::uint32_t rate, float master,
                              LimiterState& limiter) {
  const std::size_t frames = out.size() / channels;
  // Share of the remaining distance to 1 that the gain recovers per frame. At rate 48000 it is 1 -
  // exp(-1/4800), about 0.0002, and the hold below is 480 frames.
  const float r = 1.0f - std::exp(-1.0f / (0.1f * static_cast<float>(rate)));
  const auto hold_len = static_cast<std::uint32_t>(static_cast<float>(rate) * 0.01f);
  // Locals, not the referenced state: the compiler must assume the state could alias the samples.
  float gain = limiter.gain;
  std::uint32_t hold = limiter.hold;
  // Once a release step leaves the gain where it was (at 1, or where 32-bit rounding stops it just short), every
  // later one does too until the next peak: skip the step's serial arithmetic then.
  bool settled = false;
  for (std::size_t f = 0; f < frames; ++f) {
    float* frame = out.data() + f * channels;
    float peak = 0.0f;
    // The scaled values are computed twice rather than stored between the passes: a wide load of samples just
    // stored one by one would stall on store forwarding.
    for (std::uint32_t c = 0; c < channels; ++c) {
      const float a = std::fabs(frame[c] * master);
      if (a > peak) peak = a;  // false for NaN: skipped
    }
    // An infinite peak would set the gain to 0, so such a frame leaves gain and hold alone and
    // relies on the clamp below.
    if (std::isfinite(peak)) {
      // The gain can only fall here. At gain 1 a peak of 2 sets it to 0.5 and starts the hold; a
      // following peak of 1.5 gives 0.75, which is not over 1, so the hold goes on counting down
      // and is not restarted.
      if (peak * gain > 1.0f) {
        gain = 1.0f / peak;
        hold = hold_len;
        settled = false;
      } else if (hold > 0) {
        --hold;
      } else if (!settled) {
        const float next = gain + (1.0f - gain) * r;
        settled = next == gain;
        gain = next;
      }
    }
    for (std::uint32_t c = 0; c < channels; ++c) frame[c] = std::clamp(frame[c] * master * gain, -1.0f, 1.0f);
    // Runs after scaling and clamping, so the upper channels receive the finished value of channel
    // 2.
    for (std::uint32_t c = 3; c < channels; ++c) frame[c] = frame[2];
  }
  limiter.gain = gain;
  limiter.hold = hold;
}

// ---- TrackMixer ----

TrackMixer::TrackMixer() {
  // One row more than there are phases, because the last difference, h = 63, needs row 64.
  for (std::uint32_t p = 0; p <= kInterpPhases; ++p) table_[p] = build_interp_row(p);
  for (std::size_t h = 0; h < kInterpPhases; ++h)
    for (std::size_t j = 0; j < kInterpTaps; ++j) diff_[h][j] = table_[h + 1][j] - table_[h][j];
}

void push_into_track(Track& t, std::span<const std::int16_t> pcm) {
  if (pcm.empty()) return;
  // Must come before the trimming below, which can empty the buffer of a track that is still
  // playing; that track keeps its position instead of starting a new lead-in.
  if (t.samples.empty()) t.position = kLeadInPosition;
  const std::size_t total = t.samples.size() + pcm.size();
  if (total > kTrackCapacity) {
    // Drop the excess before appending: from the buffer first, then from the front of pcm itself, so a long
    // push never grows the storage past what it keeps. Same result as appending everything and trimming.
    const std::size_t excess = total - kTrackCapacity;
    // With 79,000 samples buffered, a push of 3,000 has an excess of 2,000, all taken from the
    // buffer, and position 5,000 becomes 3,000. With 10 buffered, a push of 90,000 empties the
    // buffer and skips the first 10,000 of pcm.
    const std::size_t from_buffer = std::min(excess, t.samples.size());
    t.samples.drop_front(from_buffer);
    pcm = pcm.subspan(excess - from_buffer);
    // A negative position is left alone so the lead-in still runs its full length; one that falls
    // inside the dropped stretch moves to 0, the oldest sample kept.
    if (t.position > 0.0) t.position = std::max(t.position - static_cast<double>(excess), 0.0);
  }
  t.samples.append(pcm);
}

void TrackMixer::push_track_samples(std::string_view track, std::span<const std::int16_t> pcm) {
  // Leaves before the lookup so that an empty push doesn't create a track.
  if (pcm.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = tracks_.find(track);
  if (it == tracks_.end()) it = tracks_.emplace(std::string(track), Track{}).first;
  push_into_track(it->second, pcm);
}

void TrackMixer::set_gains(float master, const TrackGains& tracks) {
  std::lock_guard lock(mutex_);
  master_gain_ = gain_or_one(master);
  set_track_gains_locked(tracks);
}

void TrackMixer::set_track_gains(const TrackGains& tracks) {
  std::lock_guard lock(mutex_);
  set_track_gains_locked(tracks);
}

// The caller holds mutex_, which is not recursive. The new map is built in full before the swap,
// so a failed allocation leaves the old gains in place; hinting at the end fits because the source
// is already in key order.
void TrackMixer::set_track_gains_locked(const TrackGains& tracks) {
  TrackGains fresh;
  for (const auto& [name, mix] : tracks) fresh.emplace_hint(fresh.end(), name, TrackMix{gain_or_one(mix.gain), mix.pan});
  gains_.swap(fresh);
}

void TrackMixer::clear_track(std::string_view track) {
  std::lock_guard lock(mutex_);
  auto it = tracks_.find(track);
  if (it == tracks_.end()) return;
  // The entry stays in the map and still counts in track_count; being empty, it starts at the
  // lead-in on its next push.
  it->second.samples.clear();
  it->second.position = 0.0;
}

void TrackMixer::clear_all_tracks() {
  std::lock_guard lock(mutex_);
  for (auto& [name, t] : tracks_) {
    t.samples.clear();
    t.position = 0.0;
  }
}

namespace {

// Adds one track's next `frames` frames into out and advances it.
void render_track(const InterpTable& table, const std::array<InterpRow, kInterpPhases>& diff, Track& track,
                  const TrackMix& mix, float* out, std::uint32_t channels, std::size_t frames, double step) {
  float left = 1.0f, right = 1.0f;
  // Pan applies from two channels up; a mono stream gets the track at its full gain whatever its
  // pan.
  if (channels >= 2) {
    if (mix.pan == Pan::left) right = 0.0f;
    if (mix.pan == Pan::right) left = 0.0f;
  }
  const float gain = mix.gain;
  const auto n = static_cast<std::int64_t>(track.samples.size());
  // From floor n + 8 on, even the lowest tap, floor - 7, is past the last sample.
  const double played_out = static_cast<double>(n + 8);
  const float* samples = track.samples.data();
  double pos = track.position;

  const auto add_frame = [&](std::size_t f, float sum) {
    const float v = sum * gain;
    float* frame = out + f * channels;
    frame[0] += left * v;
    if (channels >= 2) frame[1] += right * v;
    // The third channel takes the track unpanned; the limiter step later copies it to the channels
    // above.
    if (channels >= 3) frame[2] += v;
  };

  std::size_t f = 0;
  while (f < frames) {
    // Blocks of frames whose taps all lie inside the buffer: the frames' sums are independent, so they run side
    // by side, each still adding its 16 taps in order.
    constexpr std::size_t kBlock = 8;
    if (f + kBlock <= frames) {
      double p[kBlock];
      p[0] = pos;
      // Repeated addition, exactly as the single-frame path advances, so the positions don't
      // depend on which path renders a frame.
      for (std::size_t k = 1; k < kBlock; ++k) p[k] = p[k - 1] + step;
      const double first = floor_pos(p[0]), last = floor_pos(p[kBlock - 1]);
      // The lowest tap is first - 7 and the highest last + 8, and both must index a buffered
      // sample. With n = 100 the block may run from floor 7 to floor 91.
      if (first >= 7.0 && last + 9.0 <= static_cast<double>(n)) {
        const float* rows[kBlock];
        const float* diffs[kBlock];
        const float* taps[kBlock];
        float t[kBlock];
        for (std::size_t k = 0; k < kBlock; ++k) {
          const double fl = floor_pos(p[k]);
          const double ph = (p[k] - fl) * 64.0;
          // Position 10.4 gives ph 25.6, so row 25 blended 0.6 of the way to row 26, over samples
          // 3 to 18.
          const auto h = std::min<std::size_t>(static_cast<std::size_t>(ph), kInterpPhases - 1);
          t[k] = static_cast<float>(ph - static_cast<double>(h));
          rows[k] = table[h].data();
          diffs[k] = diff[h].data();
          taps[k] = samples + (static_cast<std::int64_t>(fl) - 7);
        }
        float sum[kBlock] = {};
        for (std::size_t j = 0; j < kInterpTaps; ++j)
          for (std::size_t k = 0; k < kBlock; ++k) sum[k] += (rows[k][j] + t[k] * diffs[k][j]) * taps[k][j];
        for (std::size_t k = 0; k < kBlock; ++k) add_frame(f + k, sum[k]);
        pos = p[kBlock - 1] + step;
        f += kBlock;
        continue;
      }
    }

    // One frame at the edges: lead-in, the buffer's ends, playing out.
    const double fl = floor_pos(pos);
    // The track is finished: the rest of the buffer gets nothing more from it, and being empty it
    // is skipped until the next push.
    if (fl >= played_out) {
      track.samples.clear();
      pos = 0.0;
      break;
    }
    // At floor -8 or below nothing is added and only the position advances, which is how the
    // lead-in passes as silence.
    if (fl > -8.0) {
      const double ph = (pos - fl) * 64.0;
      // Just below a whole number a tiny negative position can round to a fraction of 1, making ph
      // 64; the cap keeps h at 63 with t = 1, which yields row 64.
      const auto h = std::min<std::size_t>(static_cast<std::size_t>(ph), kInterpPhases - 1);
      const auto t = static_cast<float>(ph - static_cast<double>(h));
      const float* row = table[h].data();
      const float* d = diff[h].data();
      const std::int64_t base = static_cast<std::int64_t>(fl) - 7;
      float sum = 0.0f;
      for (std::size_t j = 0; j < kInterpTaps; ++j) {
        const std::int64_t s = base + static_cast<std::int64_t>(j);
        // Taps outside the buffer count as zero, so a track fades in and out through the window at
        // its ends.
        if (s >= 0 && s < n) sum += (row[j] + t * d[j]) * samples[s];
      }
      add_frame(f, sum);
    }
    pos += step;
    ++f;
  }

  // Drops what no later frame can reach, keeping the 7 samples before the floor. Position 100.5
  // drops 93 and becomes 7.5, which again meets the block path's lower bound.
  const double drop = floor_pos(pos) - 7.0;
  if (drop > 0.0) {
    const auto k = std::min(static_cast<std::size_t>(drop), track.samples.size());
    track.samples.drop_front(k);
    pos -= static_cast<double>(k);
  }
  track.position = pos;
}

}  // namespace

void TrackMixer::render_mix(std::span<float> out, std::uint32_t channels, std::uint32_t rate) {
  // Cleared before the early return, so a zero channel count or rate still yields silence; tracks
  // then add into these zeros.
  std::fill(out.begin(), out.end(), 0.0f);
  if (channels == 0 || rate == 0) return;
  std::lock_guard lock(mutex_);
  const std::size_t frames = out.size() / channels;
  // Input samples per output frame: 1/6 at 48000.
  const double step = 8000.0 / static_cast<double>(rate);
  for (auto& [name, track] : tracks_) {
    if (track.samples.empty()) continue;
    const auto g = gains_.find(name);
    const TrackMix mix = g == gains_.end() ? TrackMix{} : g->second;
    render_track(table_, diff_, track, mix, out.data(), channels, frames, step);
  }
  // Runs even when every track is empty, so the limiter's hold and release go on through silence.
  apply_master_and_limiter(out.first(frames * channels), channels, rate, master_gain_, limiter_);
}

std::optional<TrackMixer::TrackInfo> TrackMixer::track_info(std::string_view track) const {
  std::lock_guard lock(mutex_);
  const auto it = tracks_.find(track);
  if (it == tracks_.end()) return std::nullopt;
  return TrackInfo{it->second.samples.size(), it->second.position};
}

std::size_t TrackMixer::track_count() const {
  std::lock_guard lock(mutex_);
  return tracks_.size();
}

std::optional<TrackMix> TrackMixer::track_mix(std::string_view track) const {
  std::lock_guard lock(mutex_);
  // Looks in the gains, not the tracks: a name can have settings before its first push, and a
  // playing track without settings gives nullopt.
  const auto it = gains_.find(track);
  if (it == gains_.end()) return std::nullopt;
  return it->second;
}

float TrackMixer::master_gain() const {
  std::lock_guard lock(mutex_);
  return master_gain_;
}

LimiterState TrackMixer::limiter() const {
  std::lock_guard lock(mutex_);
  return limiter_;
}

// ---- output callbacks ----

RenderState make_render_state(std::shared_ptr<TrackMixer> mixer, std::uint16_t channels, std::uint32_t rate) {
  RenderState st;
  // Widened before multiplying, so the product isn't computed in 32 bits where size_t is wider.
  // Two channels at 48000 give 96,000 floats.
  st.scratch.assign(static_cast<std::size_t>(channels) * rate, 0.0f);
  st.mixer = std::move(mixer);
  st.channels = channels;
  st.rate = rate;
  return st;
}

template <SampleFormat F>
void output_data_callback(RenderState& state, std::span<sample_t<F>> out) {
  // Growing allocates on the callback's thread, which happens when a device asks for more than any
  // earlier buffer and the initial second.
  if (state.scratch.size() < out.size()) state.scratch.resize(out.size(), 0.0f);
  const std::span<float> mix(state.scratch.data(), out.size());
  state.mixer->render_mix(mix, state.channels, state.rate);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = convert_sample<F>(mix[i]);
}

namespace {
template <SampleFormat F>
void raw_callback(RenderState& state, void* buffer, std::size_t samples) {
  // The buffer must really hold `samples` elements of sample_t<F>, suitably aligned; for i24 that
  // is a 32-bit integer each.
  output_data_callback<F>(state, std::span(static_cast<sample_t<F>*>(buffer), samples));
}
}  // namespace

RawDataCallback raw_data_callback(SampleFormat f) {
  switch (f) {
    case SampleFormat::i8: return raw_callback<SampleFormat::i8>;
    case SampleFormat::i16: return raw_callback<SampleFormat::i16>;
    case SampleFormat::i24: return raw_callback<SampleFormat::i24>;
    case SampleFormat::i32: return raw_callback<SampleFormat::i32>;
    case SampleFormat::i64: return raw_callback<SampleFormat::i64>;
    case SampleFormat::u8: return raw_callback<SampleFormat::u8>;
    case SampleFormat::u16: return raw_callback<SampleFormat::u16>;
    case SampleFormat::u32: return raw_callback<SampleFormat::u32>;
    case SampleFormat::u64: return raw_callback<SampleFormat::u64>;
    case SampleFormat::f32: return raw_callback<SampleFormat::f32>;
    case SampleFormat::f64: return raw_callback<SampleFormat::f64>;
    case SampleFormat::u24:
    case SampleFormat::dsdu8:
    case SampleFormat::dsdu16:
    case SampleFormat::dsdu32: return nullptr;
  }
  return nullptr;
}

// The header only declares the template, so each format used elsewhere needs its instantiation
// here. i24 and i32 share a buffer type but scale differently.
template void output_data_callback<SampleFormat::i8>(RenderState&, std::span<std::int8_t>);
template void output_data_callback<SampleFormat::i16>(RenderState&, std::span<std::int16_t>);
template void output_data_callback<SampleFormat::i24>(RenderState&, std::span<std::int32_t>);
template void output_data_callback<SampleFormat::i32>(RenderState&, std::span<std::int32_t>);
template void output_data_callback<SampleFormat::i64>(RenderState&, std::span<std::int64_t>);
template void output_data_callback<SampleFormat::u8>(RenderState&, std::span<std::uint8_t>);
template void output_data_callback<SampleFormat::u16>(RenderState&, std::span<std::uint16_t>);
template void output_data_callback<SampleFormat::u32>(RenderState&, std::span<std::uint32_t>);
template void output_data_callback<SampleFormat::u64>(RenderState&, std::span<std::uint64_t>);
template void output_data_callback<SampleFormat::f32>(RenderState&, std::span<float>);
template void output_data_callback<SampleFormat::f64>(RenderState&, std::span<double>);

}  // namespace orvek::audio_out
