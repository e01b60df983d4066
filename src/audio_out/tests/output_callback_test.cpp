/*
 * Checks the last step to the device: converting mixed floats to each sample format, and the
 * callbacks that render and convert one buffer. The conversion tests run one list of inputs
 * through all integer formats and compare exact values. The callback tests feed two mixers with
 * identical content, render one directly and the other through the callback, and expect the same
 * samples. The rest cover the lookup by format, the size of the scratch buffer in the render
 * state, and that rendering allocates nothing as long as a buffer fits that scratch.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "audio_out/mix.h"
#include "counting_allocator.h"

namespace orvek::audio_out {
namespace {

using F = SampleFormat;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Every format over the same inputs: full scale, zero, a value between, and what lies beyond the range a mix
// can hold (the conversion must still be defined there: UBSan watches every cast).
const float kInputs[] = {1.0f, -1.0f, 0.0f, 0.5f, -0.25f, 1.5f, -7.0f, kInf, -kInf, kNaN, 0.99999994f};

template <F Format>
std::vector<sample_t<Format>> convert_all() {
  // The results keep the order of the inputs, so each expected list below lines up with them entry
  // by entry.
  std::vector<sample_t<Format>> out;
  for (float x : kInputs) out.push_back(convert_sample<Format>(x));
  return out;
}

TEST(Convert, SignedIntegerFormats) {
  using I64 = std::int64_t;
  constexpr I64 i64max = std::numeric_limits<I64>::max(), i64min = std::numeric_limits<I64>::min();
  // The scale is half the format's range: 0.5 × 128 is 64 and -0.25 × 128 is -32. Values beyond
  // the range, infinities included, stop at the ends, and NaN becomes 0. The last input, the
  // largest float below 1, gives 127.99999 and is cut to 127.
  EXPECT_EQ(convert_all<F::i8>(), (std::vector<std::int8_t>{127, -128, 0, 64, -32, 127, -128, 127, -128, 0, 127}));
  EXPECT_EQ(convert_all<F::i16>(),
            (std::vector<std::int16_t>{32767, -32768, 0, 16384, -8192, 32767, -32768, 32767, -32768, 0, 32767}));
  EXPECT_EQ(convert_all<F::i24>(), (std::vector<std::int32_t>{8388607, -8388608, 0, 4194304, -2097152, 8388607,
                                                              -8388608, 8388607, -8388608, 0, 8388607}));
  // +1.0 × 2^31 is 2^31 itself, one past the range: saturated.
  EXPECT_EQ(convert_all<F::i32>(),
            (std::vector<std::int32_t>{2147483647, -2147483647 - 1, 0, 1073741824, -536870912, 2147483647,
                                       -2147483647 - 1, 2147483647, -2147483647 - 1, 0, 2147483520}));
  // The last input is 1 - 2^-24, so at this scale it becomes 2^63 - 2^39: it stays in range
  // without saturating.
  EXPECT_EQ(convert_all<F::i64>(), (std::vector<I64>{i64max, i64min, 0, I64{1} << 62, -(I64{1} << 61), i64max,
                                                     i64min, i64max, i64min, 0, 9223371487098961920}));
}

TEST(Convert, UnsignedIntegerFormatsAreTheSignedOnesOffsetByHalfTheRange) {
  // Silence sits at the middle of the range, so 0 and NaN both give 128, and -0.25 gives 128 - 32
  // = 96.
  EXPECT_EQ(convert_all<F::u8>(), (std::vector<std::uint8_t>{255, 0, 128, 192, 96, 255, 0, 255, 0, 128, 255}));
  EXPECT_EQ(convert_all<F::u16>(),
            (std::vector<std::uint16_t>{65535, 0, 32768, 49152, 24576, 65535, 0, 65535, 0, 32768, 65535}));
  EXPECT_EQ(convert_all<F::u32>(),
            (std::vector<std::uint32_t>{4294967295u, 0, 2147483648u, 3221225472u, 1610612736u, 4294967295u, 0,
                                        4294967295u, 0, 2147483648u, 4294967168u}));
  constexpr std::uint64_t half = std::uint64_t{1} << 63;
  EXPECT_EQ(convert_all<F::u64>(),
            (std::vector<std::uint64_t>{~std::uint64_t{0}, 0, half, half + (std::uint64_t{1} << 62),
                                        half - (std::uint64_t{1} << 61), ~std::uint64_t{0}, 0, ~std::uint64_t{0}, 0,
                                        half, half + 9223371487098961920u}));
}

TEST(Convert, FloatFormatsCarryTheValue) {
  for (float x : {1.0f, -1.0f, 0.0f, 0.3f, -0.7f}) {
    EXPECT_EQ(convert_sample<F::f32>(x), x);
    EXPECT_EQ(convert_sample<F::f64>(x), static_cast<double>(x));
  }
}

TEST(Convert, TruncatesTowardZero) {
  EXPECT_EQ(convert_sample<F::i16>(-0.99999f), -32767);  // -32767.67 → -32767
  EXPECT_EQ(convert_sample<F::i16>(0.00002f), 0);        // 0.65 → 0
  EXPECT_EQ(convert_sample<F::i8>(-0.0078f), 0);         // -0.998 → 0
  // The cut comes before the offset: -0.998 becomes 0, then 128. Adding 128 first would give
  // 127.002 and end at 127.
  EXPECT_EQ(convert_sample<F::u8>(-0.0078f), 128);
}

// ---- callbacks ----

std::shared_ptr<TrackMixer> loud_mixer() {
  auto m = std::make_shared<TrackMixer>();
  std::vector<std::int16_t> pcm(4000);
  // The subtraction is unsigned and wraps for remainders below 30000; the cast brings the value
  // back, so i = 0 gives -30000. Both tracks carry the same samples, so their sum reaches about
  // 1.8 of full scale.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i * 7919) % 60000 - 30000);
  m->push_track_samples("a", pcm);
  m->push_track_samples("b", pcm);  // two of them: the limiter works too
  return m;
}

template <F Format>
void expect_callback_converts_the_render() {
  // Rendering moves the read position and the limiter, so one mixer cannot serve both sides. The
  // two start equal and must be advanced by equal buffers.
  auto a = loud_mixer(), b = loud_mixer();
  RenderState st = make_render_state(a, 2, 8000);
  std::vector<float> want(1000);
  std::vector<sample_t<Format>> got(1000);
  // Each buffer holds 500 stereo frames. The first contains the 400 lead-in frames and the start
  // of the sound, and later ones show that state carries over.
  for (int call = 0; call < 4; ++call) {
    b->render_mix(want, 2, 8000);
    output_data_callback<Format>(st, got);
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(got[i], convert_sample<Format>(want[i])) << to_string(Format) << " call " << call << " sample " << i;
  }
  // The same through the untyped entry the device layer uses.
  std::vector<sample_t<Format>> raw(1000);
  b->render_mix(want, 2, 8000);
  // The length passed is a count of samples over all channels, not of frames or bytes. The state
  // is the one used above, so this is the fifth buffer on both sides.
  raw_data_callback(Format)(st, raw.data(), raw.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(raw[i], convert_sample<Format>(want[i]));
}

TEST(OutputCallback, EveryFormatConvertsWhatTheMixerRenders) {
  expect_callback_converts_the_render<F::i8>();
  expect_callback_converts_the_render<F::i16>();
  expect_callback_converts_the_render<F::i24>();
  expect_callback_converts_the_render<F::i32>();
  expect_callback_converts_the_render<F::i64>();
  expect_callback_converts_the_render<F::u8>();
  expect_callback_converts_the_render<F::u16>();
  expect_callback_converts_the_render<F::u32>();
  expect_callback_converts_the_render<F::u64>();
  expect_callback_converts_the_render<F::f32>();
  expect_callback_converts_the_render<F::f64>();
}

TEST(OutputCallback, ElevenFormatsHaveACallbackAndTheOthersNone) {
  int with = 0;
  // The loop walks the enumerators by number from i8 to dsdu32, so it relies on their having no
  // gaps and on those two being the ends.
  for (auto i = static_cast<unsigned>(F::i8); i <= static_cast<unsigned>(F::dsdu32); ++i) {
    const auto f = static_cast<F>(i);
    EXPECT_EQ(raw_data_callback(f) != nullptr, is_output_format(f)) << to_string(f);
    with += raw_data_callback(f) != nullptr;
    EXPECT_EQ(sample_format_from_name(to_string(f)), f);
  }
  EXPECT_EQ(with, 11);
  EXPECT_EQ(raw_data_callback(F::u24), nullptr);
  EXPECT_FALSE(sample_format_from_name("U24"));
}

TEST(OutputCallback, ScratchStartsAtOneSecondAndGrowsOnlyForALongerBuffer) {
  RenderState st = make_render_state(loud_mixer(), 2, 8000);
  // One second is 8000 frames of 2 channels, hence 16,000 values.
  ASSERT_EQ(st.scratch.size(), 16000u);
  for (float v : st.scratch) ASSERT_EQ(v, 0.0f);
  std::vector<std::int16_t> buf(20000);
  output_data_callback<F::i16>(st, buf);
  EXPECT_EQ(st.scratch.size(), 20000u);
  // A short buffer after a long one leaves the scratch at its larger size.
  std::vector<std::int16_t> small(100);
  output_data_callback<F::i16>(st, small);
  EXPECT_EQ(st.scratch.size(), 20000u);
}

TEST(OutputCallback, NoAllocationWhileRenderingOrInACallbackThatFitsTheScratch) {
  auto mixer = std::make_shared<TrackMixer>();
  std::vector<std::int16_t> pcm(8000, 1234);
  for (int t = 0; t < 8; ++t) mixer->push_track_samples("track" + std::to_string(t), pcm);
  mixer->set_gains(0.8f, {{"track1", TrackMix{0.5f, Pan::left}}, {"track2", TrackMix{0.7f, Pan::right}}});
  RenderState st = make_render_state(mixer, 2, 48000);
  std::vector<float> out(960);
  std::vector<std::int32_t> dev(960);
  // Whatever allocates on purpose, such as tracks, gains, state and buffers, must stand above this
  // line. The second reading is stored before any assertion runs, so their own allocations cannot
  // enter the count.
  const std::size_t before = testing::allocation_count();
  // Two seconds at 10 ms per buffer: the tracks lead in, play, drop what they consumed and play out.
  for (int i = 0; i < 100; ++i) mixer->render_mix(out, 2, 48000);
  // Each loop plays one second. The tracks need 50,448 frames to finish, so they run out in the
  // sixth callback here, and the end of a track is covered by the count as well.
  for (int i = 0; i < 100; ++i) output_data_callback<F::i32>(st, dev);
  const std::size_t after = testing::allocation_count();
  EXPECT_EQ(after, before);
  EXPECT_EQ(mixer->track_info("track0")->length, 0u);  // they did play out on the way
  // The counter sees allocations at all: a buffer longer than the scratch grows it.
  std::vector<std::int32_t> longer(2 * 48000 + 2);
  const std::size_t grow_before = testing::allocation_count();
  output_data_callback<F::i32>(st, longer);
  EXPECT_GT(testing::allocation_count(), grow_before);
}

}  // namespace
}  // namespace orvek::audio_out
