/*
 * Takes one slot at a time and decides when speech can be produced. At the start, slots are
 * buffered until three good frames are held and then decoded together; after that each good frame
 * is decoded on arrival. A miss yields no output when it happens: the gap is filled, by
 * concealment or zeros, once the next good frame comes. Received and concealed half frames advance
 * the same CodecState, so they must be processed in time order.
 */
#include "qx_celp/stream.h"

#include <algorithm>

namespace orvek::qxcelp {

namespace {

constexpr unsigned kGoodToStart = 3;
constexpr unsigned kMaxConcealed = 6;
constexpr unsigned kMaxMisses = 25;
constexpr uint32_t kCodebookWords = 65432;

// Zero maps to zero and no other input does, so a nonzero seed never gets stuck at zero.
uint32_t xorshift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

void append_scaled(std::vector<int16_t>& out, std::span<const int16_t> frame) {
  const std::size_t at = out.size();
  out.resize(at + frame.size());
  std::transform(frame.begin(), frame.end(), out.begin() + static_cast<std::ptrdiff_t>(at), scale_output_sample);
}

Lsp16 lsp_of(const LsfVector& lsf) { return lsf_to_lsp(quantize_lsf(lsf)); }

void decode_full_frame(McelpDecoder& d, const FrameSlot& slot, std::vector<int16_t>& out) {
  std::array<int16_t, kFrameSamples> frame{};
  for (int h = 0; h < 2; ++h) {
    const auto half = decode_half_frame(d, slot.halves[h]);
    std::copy(half.begin(), half.end(), frame.begin() + h * kHalfFrameSamples);
  }
  append_scaled(out, frame);
}

void decode_buffered(McelpDecoder& d, std::vector<int16_t>& out) {
  unsigned gap = 0;
  for (unsigned i = 0; i < d.slot_count; ++i) {
    const FrameSlot& slot = d.startup[i];
    if (slot.present == 0) {
      ++gap;
      continue;
    }
    conceal_frame(d, gap, slot.halves[0], out);
    decode_full_frame(d, slot, out);
    gap = 0;
  }
}

// Drops the oldest (good) slot and the missing slots after it, up to the next good one.
void drop_oldest(McelpDecoder& d) {
  // Slot 0 is good whenever the buffer is not empty, so counting starts at 1 and good_count falls
  // by one. With good, miss, miss, good, miss, miss, k is 3 and the fourth slot moves to the
  // front.
  unsigned k = 1;
  while (k < d.slot_count && d.startup[k].present == 0) ++k;
  std::move(d.startup.begin() + k, d.startup.begin() + d.slot_count, d.startup.begin());
  d.slot_count -= k;
  --d.good_count;
}

}  // namespace

McelpDecoder::McelpDecoder() { reset_decoder(*this); }

int16_t scale_output_sample(int16_t x) {
  // Round half away from zero without a library call: y - trunc(y) is exact for |y| < 2^23.
  const float y = 0.72f * static_cast<float>(x);
  int32_t r = static_cast<int32_t>(y);
  const float rest = y - static_cast<float>(r);
  if (rest >= 0.5f) ++r;
  if (rest <= -0.5f) --r;
  return static_cast<int16_t>(std::clamp(r, -32768, 32767));
}

void reset_decoder(McelpDecoder& d) {
  reset_synthesis(d.codec.synthesis);
  reset_lsf_state(d.codec.lsf);
  reset_gain_state(d.codec.gains);
  d.codec.last_pitch_index = 0;
  d.codec.last_relative_pitch_index = 0;
}

std::array<int16_t, kHalfFrameSamples> decode_half_frame(McelpDecoder& d, const HalfFrameParams& params) {
  LsfState& s = d.codec.lsf;
  const LsfVector residual = lsf_residual(params);
  const LsfVector lsf = predict_lsf(s.memory, params.predictor_switch, residual);
  // Prediction must see the memory before this residual is pushed. last_residual and previous_lsf
  // are left for a later conceal_frame.
  push_lsf_memory(s.memory, residual);
  s.last_residual = residual;
  s.previous_lsf = lsf;
  d.codec.last_pitch_index = params.pitch_index;
  d.codec.last_relative_pitch_index = params.relative_pitch_index;

  std::array<int16_t, kHalfFrameSamples> out{};
  synthesize_half_frame(out, d.codec.synthesis, {lsp_of(lsf), params}, d.post_filter_enabled, d.codec.gains,
                        GainFunction::decode);
  return out;
}

void conceal_frame(McelpDecoder& d, unsigned missing, const HalfFrameParams& next, std::vector<int16_t>& out) {
  if (missing == 0) return;
  LsfState& s = d.codec.lsf;
  const unsigned halves = 2 * missing;
  const LsfVector previous = s.previous_lsf;

  // Where the next good half frame will land, as if the last residual had been received in every gap.
  std::array<LsfVector, 3> ahead = s.memory;
  // The memory holds three residuals, so further pushes of the same one would change nothing.
  // Working on a copy leaves the real memory for the loop below.
  for (unsigned i = 0; i < std::min(halves, 3u); ++i) push_lsf_memory(ahead, s.last_residual);
  const LsfVector target = predict_lsf(ahead, next.predictor_switch, lsf_residual(next));

  std::array<int16_t, kFrameSamples> frame{};
  for (unsigned j = 1; j <= halves; ++j) {
    // One missing frame gives the weights 1/3 and 2/3; weight 1 is left to the next good half
    // frame itself.
    const float w = static_cast<float>(j) / static_cast<float>(halves + 1);
    LsfVector lsf{};
    for (int i = 0; i < 10; ++i) lsf[i] = w * target[i] + (1.0f - w) * previous[i];
    // After the loop this memory matches ahead, so decoding the next half frame predicts the same
    // target.
    push_lsf_memory(s.memory, s.last_residual);
    s.previous_lsf = lsf;

    const uint32_t c = xorshift(d.random_seed);
    const uint32_t e = xorshift(c);
    d.random_seed = e;
    HalfFrameParams p{};
    // Each remainder is at most 65431, so the two indices fill separate 16-bit halves of the word.
    p.fixed_codebook_word = (c % kCodebookWords) + (e % kCodebookWords) * 65536u;
    p.pitch_index = d.codec.last_pitch_index;
    p.relative_pitch_index = d.codec.last_relative_pitch_index;

    const auto half = std::span<int16_t, kHalfFrameSamples>(frame.data() + ((j - 1) % 2) * kHalfFrameSamples,
                                                            kHalfFrameSamples);
    synthesize_half_frame(half, d.codec.synthesis, {lsp_of(lsf), p}, d.post_filter_enabled, d.codec.gains,
                          GainFunction::conceal);
    if (j % 2 == 0) append_scaled(out, frame);
  }
}

void decode_frame(McelpDecoder& d, std::optional<FrameBits> frame, std::vector<int16_t>& out) {
  FrameSlot slot;
  if (frame) {
    slot.present = 1;
    slot.halves = unpack_frame(*frame);
  }

  if (d.running) {
    if (slot.present) {
      const unsigned m = d.miss_count;
      d.miss_count = 0;
      // Up to six misses are interpolated; seven give 7 * 320 = 2240 zeros and a codec reset
      // before the new frame is decoded.
      if (m <= kMaxConcealed) {
        conceal_frame(d, m, slot.halves[0], out);
      } else {
        out.insert(out.end(), m * kFrameSamples, int16_t{0});
        reset_decoder(d);
      }
      decode_full_frame(d, slot, out);
    } else if (++d.miss_count > kMaxMisses) {
      // The 26th miss in a row returns to start-up, and that gap never produces output.
      reset_decoder(d);
      d.running = false;
      d.slot_count = d.good_count = d.miss_count = 0;
    }
    return;
  }

  if (d.slot_count == McelpDecoder::kStartupSlots) drop_oldest(d);
  // Leading misses are not stored, which keeps slot 0 good. The test follows drop_oldest because
  // that call can empty the buffer.
  if (!slot.present && d.slot_count == 0) return;
  d.startup[d.slot_count++] = slot;
  if (!slot.present) return;
  if (++d.good_count < kGoodToStart) return;
  decode_buffered(d, out);
  d.slot_count = d.good_count = d.miss_count = 0;
  d.running = true;
}

}  // namespace orvek::qxcelp
