/*
 * Exercises the channelizer from construction to handover by comparing it with slow, plainly
 * written references. Synthetic noise or tones go through a freshly built channelizer, and the
 * results are compared with a serial oscillator, a direct-form double-precision filter chain,
 * stored digests or values worked out by hand. A channelizer carries phase, buffered samples and
 * counters from call to call, so a test that needs several runs from the same start builds or
 * copies a new one for each. Comparisons are exact where the arithmetic must be identical, as
 * across input splits, and use a tolerance where summation order or precision differs.
 */
#include "core/dsp/channelizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace orvek::dsp {
namespace {

using Cf = std::complex<float>;

Channelizer make(float offset, float rate, KernelId k = best_kernel()) {
  auto ch = build_channelizer(offset, rate, k);
  EXPECT_TRUE(ch.has_value()) << (ch ? "" : ch.error().message);
  return std::move(*ch);
}

// The standard does not fix the algorithm of normal_distribution, so one seed may give other
// values under another library. Use this only where the expected result is computed in the same
// run; stored digests need fixed_noise.
std::vector<Cf> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 0.5f);
  std::vector<Cf> v(n);
  for (auto& x : v) x = {g(rng), g(rng)};
  return v;
}

// The angle is computed from the index each time instead of being accumulated, so rounding does
// not build up over long tones. The amplitude is 1, which lets tests read the output magnitude
// directly as gain.
std::vector<Cf> tone(std::size_t n, double freq, double rate) {
  std::vector<Cf> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    v[i] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
  }
  return v;
}

// Cuts are absolute sample positions in ascending order, not piece lengths: {63, 64, 65} feeds 63,
// 1, 1 and then the remaining samples. A descending position would make the unsigned length c - at
// wrap. The output starts empty but ch keeps its state afterwards, so pass a fresh copy for an
// independent run. The count check holds only while nothing is trimmed from the buffer.
std::vector<Cf> run(Channelizer& ch, std::span<const Cf> in, std::span<const std::size_t> cuts = {}) {
  ChannelOutput out;
  std::size_t at = 0;
  for (std::size_t c : cuts) {
    channelizer_feed(ch, out, in.subspan(at, c - at));
    at = c;
  }
  channelizer_feed(ch, out, in.subspan(at));
  EXPECT_EQ(out.output_total, out.buffer.size());
  return out.buffer;
}

// Expected split of a rate, where rate / b * l / m must give 38400. For 2400000 that is 2400000 /
// 32 = 75000, and 75000 * 64 / 125 = 38400.
struct Factors {
  float rate;
  std::uint64_t b, l, m;
};

TEST(BuildChannelizer, FactorsByRate) {
  const Factors table[] = {
      {2400000, 32, 64, 125}, {2048000, 32, 3, 5},  {1024000, 16, 3, 5}, {3200000, 32, 48, 125},
      {250000, 4, 384, 625},  {57600, 1, 2, 3},     {38400, 1, 1, 1},    {96000, 1, 2, 5},
      {14745600, 256, 2, 3},
  };
  for (const auto& f : table) {
    const auto ch = make(1000.0f, f.rate);
    EXPECT_EQ(ch.pre_decimation, f.b) << f.rate;
    EXPECT_EQ(ch.interpolation, f.l) << f.rate;
    EXPECT_EQ(ch.decimation, f.m) << f.rate;
    EXPECT_EQ(ch.output_rate, 38400.0f) << f.rate;
    // The prototype spans 16*L*M steps and so has one tap more, 128001 at 2.4 MS/s.
    const std::uint64_t n = 16 * f.l * f.m;
    ASSERT_EQ(ch.prototype.size(), n + 1) << f.rate;
    ASSERT_EQ(ch.branches.size(), f.l);
    // Branch k takes the prototype taps k, k+L, k+2L and so on up to n, each stored twice. With n
    // = 128000 and L = 64, branch 0 gets 2001 taps (4002 floats) and branch 1 gets 2000, because
    // only branch 0 reaches the final tap.
    for (std::uint64_t k = 0; k < f.l; ++k) EXPECT_EQ(ch.branches[k].size(), 2 * ((n - k) / f.l + 1));
  }
}

TEST(BuildChannelizer, TapsSumToOneAndToLAndBranchesRunDownThePrototype) {
  const auto ch = make(0.0f, 2400000.0f);
  double s1 = 0, s2 = 0;
  for (float t : ch.taps) s1 += t;
  for (float t : ch.prototype) s2 += t;
  EXPECT_NEAR(s1, 1.0, 1e-5);
  // Upsampling by L puts L-1 zeros between samples, so the prototype needs a sum of L to keep unit
  // gain at DC; each branch then sums to about 1.
  EXPECT_NEAR(s2, 64.0, 64 * 1e-4);
  ASSERT_EQ(ch.tap_pairs.size(), 510u);
  for (std::size_t k = 0; k < 255; ++k) {
    EXPECT_EQ(ch.tap_pairs[2 * k], ch.taps[k]);
    EXPECT_EQ(ch.tap_pairs[2 * k + 1], ch.taps[k]);
  }
  EXPECT_EQ(ch.taps[0], ch.taps[254]);  // symmetric window around the centre tap
  const std::uint64_t n = 16 * 64 * 125, L = 64;
  for (std::uint64_t k : {0ull, 1ull, 63ull}) {
    const auto& br = ch.branches[k];
    // Highest prototype index that belongs to branch k; for k = 1 it is 1 + 1999 * 64 = 127937.
    // The branch starts there and runs down to k, so a dot product over samples in ascending time
    // order pairs the oldest sample with the highest tap, as convolution requires.
    const std::uint64_t top = k + ((n - k) / L) * L;
    EXPECT_EQ(br[0], ch.prototype[top]);
    EXPECT_EQ(br[1], ch.prototype[top]);
    EXPECT_EQ(br[2], ch.prototype[top - L]);
    EXPECT_EQ(br[br.size() - 1], ch.prototype[k]);
  }
}

// The step is the fraction of a turn per sample scaled to 2^64, with the sign of the offset
// reversed so that mixing moves the channel down to 0 Hz. A negative fraction wraps: +512000 /
// 2048000 gives -0.25, stored as 0.75. These fractions are exact in binary, so the integers are
// compared exactly, while the cosine and sine of the step get a tolerance.
TEST(BuildChannelizer, OscillatorStepFromOffset) {
  EXPECT_EQ(make(0.0f, 2048000.0f).step, 0u);
  EXPECT_EQ(make(-512000.0f, 2048000.0f).step, 1ull << 62);            // -rate/4: a quarter turn per sample
  EXPECT_EQ(make(512000.0f, 2048000.0f).step, 3ull << 62);             // +rate/4: frac 0.75
  const auto ch = make(512000.0f, 2048000.0f);
  EXPECT_NEAR(ch.step_cos, 0.0, 1e-15);
  EXPECT_NEAR(ch.step_sin, -1.0, 1e-15);
}

// Bad numbers and unservable ratios must come back as distinct error codes. For 2.5 MS/s, a
// pre-decimation of 32 leaves 78125 S/s; 38400 / 78125 reduces to 1536 / 3125, and 16 * 1536 *
// 3125 is the 76.8 million taps.
TEST(BuildChannelizer, RefusesRatesItCannotServe) {
  using Code = ChannelizerError::Code;
  const struct {
    float offset, rate;
    Code code;
  } cases[] = {
      {0, 0.0f, Code::invalid_rate},
      {0, 0.5f, Code::invalid_rate},
      {0, -2048000.0f, Code::invalid_rate},
      {0, NAN, Code::invalid_rate},
      {0, INFINITY, Code::invalid_rate},
      {0, 1e30f, Code::invalid_rate},
      {NAN, 2048000.0f, Code::invalid_offset},
      {INFINITY, 2048000.0f, Code::invalid_offset},
      // Reduced ratios that would need a prototype of millions of taps per channel (2.5 MS/s: 76.8 M taps).
      {0, 2500000.0f, Code::unsupported_rate},
      {0, 2048001.0f, Code::unsupported_rate},
      {0, 10000000.0f, Code::unsupported_rate},
  };
  for (const auto& c : cases) {
    const auto r = build_channelizer(c.offset, c.rate);
    // This has to stop the test on failure, because the next lines read the error, which exists
    // only when there is no value.
    ASSERT_FALSE(r.has_value()) << c.rate;
    EXPECT_EQ(r.error().code, c.code) << c.rate;
    EXPECT_FALSE(r.error().message.empty());
  }
}

// The oscillator as written: serial f64 recurrence, exact refresh at every absolute multiple of 64.
std::vector<Cf> reference_mix(std::span<const Cf> in, std::uint64_t step, double sc, double ss) {
  std::vector<Cf> out;
  std::uint64_t phase = 0;
  double oc = 1.0, os = 0.0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i % 64 == 0) {
      // The factor is 2*pi / 2^64. Reading the phase as signed keeps the angle between -pi and pi:
      // a phase of 3 << 62 becomes -2^62 and yields -pi/2 instead of 3*pi/2.
      const double th = static_cast<double>(static_cast<std::int64_t>(phase)) * 3.4061215800865545e-19;
      oc = std::cos(th);
      os = std::sin(th);
    }
    // The oscillator runs in double and is rounded to float before the multiplication. The
    // comparison is exact, so moving this rounding would change the expected samples.
    const float orr = static_cast<float>(oc), oi = static_cast<float>(os);
    const float xr = in[i].real(), xi = in[i].imag();
    out.push_back({xr * orr - xi * oi, xr * oi + xi * orr});
    // Both new values need the old pair, so neither oc nor os may be overwritten before both are
    // computed.
    const double nc = oc * sc - os * ss, ns = oc * ss + os * sc;
    oc = nc;
    os = ns;
    // Unsigned overflow drops whole turns, so the phase stays exact however long the stream is.
    phase += step;
  }
  return out;
}

// Vectorised mixing computes the independent runs side by side; it must give the serial samples exactly,
// for every kernel and however the input is cut.
TEST(ChannelizerMix, EqualsTheSerialOscillatorExactlyForEveryKernelAndCut) {
  // 5000 is 78 * 64 + 8, so the stream ends inside a refresh run and the final run_counter must be
  // 8. Several of the cuts sit on or next to a multiple of 64, where a run is closed and the
  // oscillator refreshed.
  const auto in = noise(5000, 11);
  const std::vector<std::vector<std::size_t>> cuts = {{}, {1}, {63, 64, 65}, {1000, 1024, 2047, 3071}, {4097}};
  // Offsets whose refresh phases never repeat (computed each time) and ones that repeat after 128 or after 1
  // refresh (taken from the channel's table of exact values).
  const struct {
    // 25000 Hz at 2048000 S/s is 25/2048 of a turn per sample, so the phase repeats every 2048
    // samples, which is 32 refreshes. At -512000 Hz there are exactly 16 turns between refreshes,
    // so each refresh sees phase 0.
    float offset;
    bool table;
  } offsets[] = {{123456.7f, false}, {25000.0f, true}, {-512000.0f, true}, {-3.5f, false}};
  for (const auto& o : offsets) {
    for (KernelId k : available_kernels()) {
      auto proto = make(o.offset, 2048000.0f, k);
      EXPECT_EQ(!proto.refresh_table.empty(), o.table) << o.offset;
      const auto want = reference_mix(in, proto.step, proto.step_cos, proto.step_sin);
      for (const auto& cut : cuts) {
        // Each cut pattern starts from a copy of the untouched channelizer, with phase 0 and no
        // mixed samples.
        auto ch = proto;
        std::size_t at = 0;
        for (std::size_t c : cut) {
          channelizer_mix(ch, std::span(in).subspan(at, c - at));
          at = c;
        }
        channelizer_mix(ch, std::span(in).subspan(at));
        // Mixing alone appends two floats per sample and drops none; the loop below relies on this
        // size for its indexing.
        ASSERT_EQ(ch.mixed.size(), 2 * in.size());
        EXPECT_EQ(ch.mixed_total, in.size());
        std::size_t bad = 0;
        // Mismatches are counted so that a broken mixer reports one line per case instead of
        // thousands.
        for (std::size_t i = 0; i < in.size(); ++i) bad += Cf(ch.mixed[2 * i], ch.mixed[2 * i + 1]) != want[i];
        EXPECT_EQ(bad, 0u) << o.offset << " " << to_string(k) << " cuts " << cut.size();
        // Both sides wrap modulo 2^64, so the equality also holds after many turns.
        EXPECT_EQ(ch.phase, proto.step * in.size());
        EXPECT_EQ(ch.run_counter, in.size() % 64);
      }
    }
  }
}

TEST(ChannelizerMix, ZeroOffsetLeavesTheInputUnchanged) {
  const auto in = noise(3000, 12);
  for (KernelId k : available_kernels()) {
    auto ch = make(0.0f, 2048000.0f, k);
    channelizer_mix(ch, in);
    // At 0 Hz the oscillator stays at cosine 1 and sine 0, so multiplying returns the sample
    // exactly and no tolerance is needed.
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(Cf(ch.mixed[2 * i], ch.mixed[2 * i + 1]), in[i]) << i;
  }
}

// Direct-form reference: stage 1 at every B-th sample with zeros outside the stream, then the prototype on the
// stage-1 stream upsampled by L with zeros, taking every M-th sample from n on.
std::vector<std::complex<double>> reference_chain(const Channelizer& ch, std::span<const Cf> x) {
  const auto B = ch.pre_decimation, L = ch.interpolation, M = ch.decimation;
  const std::int64_t total = static_cast<std::int64_t>(x.size());
  std::vector<std::complex<double>> s1;
  // Output c is centred on sample c*B and reaches 127 samples to either side. It exists only once
  // the last of them has arrived, so 128 samples give one output and 127 give none.
  for (std::int64_t c = 0; static_cast<std::int64_t>(c * B) + 127 <= total - 1; ++c) {
    std::complex<double> acc = 0;
    for (int i = 0; i < 255; ++i) {
      const std::int64_t j = c * static_cast<std::int64_t>(B) - 127 + i;
      if (j >= 0 && j < total) acc += static_cast<double>(ch.taps[i]) * std::complex<double>(x[j]);
    }
    s1.push_back(acc);
  }
  const std::int64_t n = static_cast<std::int64_t>(16 * L * M);
  std::vector<std::complex<double>> out;
  // The first output sits at n, where the prototype's whole length is covered by stage-1 outputs.
  // The loop has no bound of its own; it ends at the first output that needs a stage-1 value not
  // yet produced. With L = 3 and M = 5, n is 240 and the first output needs stage-1 output 80.
  for (std::int64_t q = 0;; ++q) {
    const std::int64_t d = n + q * static_cast<std::int64_t>(M);
    if (d / static_cast<std::int64_t>(L) >= static_cast<std::int64_t>(s1.size())) break;
    std::complex<double> acc = 0;
    for (std::int64_t j = 0; j <= n; ++j) {
      // d is at least n and j at most n, so u is never negative and needs no lower check. Only
      // multiples of L hit a real stage-1 value; the other positions are the inserted zeros.
      const std::int64_t u = d - j;
      if (u % static_cast<std::int64_t>(L) == 0) acc += static_cast<double>(ch.prototype[j]) * s1[u / L];
    }
    out.push_back(acc);
  }
  return out;
}

TEST(ChannelizerProcess, MatchesTheDirectFormFilterChain) {
  for (float rate : {57600.0f, 2048000.0f, 38400.0f}) {
    // The input must outlast the start-up of both stages. At 2048000 S/s, 20000 samples complete
    // 622 stage-1 outputs and from them 326 channel samples.
    const auto in = noise(rate > 100000 ? 20000 : 3000, 13);
    for (KernelId k : available_kernels()) {
      // The reference chain does no mixing, so the offset has to be 0 for the two to be
      // comparable.
      auto ch = make(0.0f, rate, k);
      const auto want = reference_chain(ch, in);
      const auto got = run(ch, in);
      ASSERT_EQ(got.size(), want.size()) << rate;
      ASSERT_FALSE(got.empty());
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i].real(), want[i].real(), 1e-5) << rate << " " << to_string(k) << " " << i;
        ASSERT_NEAR(got[i].imag(), want[i].imag(), 1e-5) << rate << " " << to_string(k) << " " << i;
      }
    }
  }
}

TEST(ChannelizerProcess, FirstStage1OutputOnce128SamplesAreMixedAndFirstOutputAfter16MOfThem) {
  auto ch = make(0.0f, 2048000.0f);
  ChannelOutput out;
  const auto in = noise(2688, 14);
  channelizer_feed(ch, out, std::span(in).first(127));
  EXPECT_EQ(ch.stage2_total, 0u);
  channelizer_feed(ch, out, std::span(in).subspan(127, 1));
  EXPECT_EQ(ch.stage2_total, 1u);
  // Stage-1 output 80 (= 16*M) is centred on sample 2560 and complete at 2560 + 128 samples.
  channelizer_feed(ch, out, std::span(in).subspan(128, 2687 - 128));
  EXPECT_EQ(out.buffer.size(), 0u);
  channelizer_feed(ch, out, std::span(in).subspan(2687, 1));
  EXPECT_EQ(out.buffer.size(), 1u);
  // Consumed samples must be released. The next window starts at 81 * 32 - 127 = 2465, so only 223
  // of the 2688 samples are still needed, below the limit of 287.
  EXPECT_LT(ch.mixed.size() / 2, 255 + ch.pre_decimation);
}

TEST(ChannelizerProcess, ToneAtTheChannelFrequencyLandsAtDcAt38400) {
  const double rate = 2048000.0, offset = 312500.0;
  for (double delta : {0.0, 3000.0}) {
    auto ch = make(static_cast<float>(offset), static_cast<float>(rate));
    const auto in = tone(204800, offset + delta, rate);  // 0.1 s
    const auto out = run(ch, in);
    // 0.1 s would ideally give 3840 samples. The allowance covers the 16 * 5 * 32 = 2560 input
    // samples before the first output, worth 48 output samples, plus 2 for rounding at the ends.
    EXPECT_NEAR(static_cast<double>(out.size()), 3840.0, 2.0 + 16 * 5 * 32 * 38400.0 / rate);
    const double want_step = 2.0 * std::numbers::pi * delta / 38400.0;
    // Unit gain at DC; 3 kHz sits on stage 1's slope, so there only a steady level is asked for.
    const double level = delta == 0.0 ? 1.0 : std::abs(out[200]);
    EXPECT_GT(level, 0.5);
    // The first 200 outputs are skipped so that the onset of the tone, filtered against the zeros
    // before the stream, has passed.
    for (std::size_t i = 200; i + 1 < out.size(); ++i) {
      ASSERT_NEAR(std::abs(out[i]), level, 2e-3) << i;
      // Multiplying by the conjugate of the previous sample leaves the phase advance between the
      // two. For 3000 Hz it should be 2*pi * 3000 / 38400, about 0.491 rad.
      const double step = std::arg(std::complex<double>(out[i + 1]) * std::conj(std::complex<double>(out[i])));
      ASSERT_NEAR(step, want_step, 1e-3) << delta << " " << i;
    }
  }
}

// At 38400 S/s a tone at 25000 Hz would fold to -13400 Hz, inside the channel, so it has to be
// removed by the filters before the rate is reduced.
TEST(ChannelizerProcess, NeighbouringChannelIsSuppressed) {
  const double rate = 2048000.0;
  auto ch = make(0.0f, static_cast<float>(rate));
  const auto out = run(ch, tone(102400, 25000.0, rate));
  double peak = 0;
  for (std::size_t i = 200; i < out.size(); ++i) peak = std::max(peak, static_cast<double>(std::abs(out[i])));
  EXPECT_LT(peak, 0.01);  // better than 40 dB down
}

TEST(ChannelizerProcess, OutputIsIdenticalHoweverTheInputIsSplit) {
  const std::vector<std::vector<std::size_t>> cuts = {
      {1}, {63, 64, 65, 127, 128}, {1023, 4095, 4096, 4097, 9000}, {30000}, {7, 8, 9, 10, 11, 20001, 20002}};
  for (float rate : {2048000.0f, 57600.0f, 14745600.0f, 250000.0f}) {
    // 250 kS/s needs 40000 samples before its first output (16*M stage-1 outputs at B = 4).
    const auto in = noise(rate > 1e7 ? 60000 : rate < 3e5 ? 44000 : 40000, 15);
    for (KernelId k : available_kernels()) {
      // Kept const and copied for every run, since feeding changes the channelizer's state.
      const auto fresh = make(-77777.0f, rate, k);
      auto whole = fresh;
      const auto want = run(whole, in);
      ASSERT_FALSE(want.empty()) << rate;
      for (const auto& cut : cuts) {
        auto ch = fresh;
        // Exact equality is intended: state carried between calls must lead to the same arithmetic
        // wherever a block ends.
        EXPECT_EQ(run(ch, in, cut), want) << rate << " " << to_string(k) << " cuts " << cut.size();
      }
    }
  }
}

// The kernels add the same products in different orders, and the fused one also rounds less often,
// so results may differ slightly between kernels though each is repeatable by itself.
TEST(ChannelizerProcess, KernelsAgreeWithinFloatRounding) {
  const auto in = noise(40000, 16);
  auto ref_ch = make(50000.0f, 2048000.0f, KernelId::portable);
  const auto ref = run(ref_ch, in);
  for (KernelId k : available_kernels()) {
    auto ch = make(50000.0f, 2048000.0f, k);
    const auto got = run(ch, in);
    ASSERT_EQ(got.size(), ref.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_LT(std::abs(got[i] - ref[i]), 1e-5f) << to_string(k) << i;
  }
}

// Each kernel's output is defined bit for bit by the code as it stood when these digests were taken; a faster
// mixer or dot product must reproduce it exactly. Long runs in receiver-sized blocks with a few odd cuts, over
// offsets whose refreshes come from the table, from libm at every run, or never change (0 Hz).
std::uint64_t output_digest(std::span<const Cf> out) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the float bit patterns
  for (const Cf& v : out) {
    for (float f : {v.real(), v.imag()}) {
      std::uint32_t bits;
      // Copying the bits makes the digest distinguish values that compare equal, such as 0.0 and
      // -0.0. Taking bytes by shifting, lowest first, keeps the digest independent of the
      // machine's byte order.
      std::memcpy(&bits, &f, sizeof bits);
      for (int b = 0; b < 4; ++b) h = (h ^ ((bits >> (8 * b)) & 0xff)) * 1099511628211ull;
    }
  }
  return h;
}

// Uniform floats in [-0.5, 0.5) from mt19937's fixed sequence, so the input is the same under any library.
std::vector<Cf> fixed_noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  // Dropping 8 bits leaves 24, which a float holds exactly, so neither the conversion nor the
  // scaling rounds. A draw of 2^31 becomes 2^23, then 0.5, then 0.0.
  auto u = [&] { return static_cast<float>(rng() >> 8) * 0x1p-24f - 0.5f; };
  std::vector<Cf> v(n);
  for (auto& x : v) x = {u(), u()};
  return v;
}

TEST(ChannelizerProcess, OutputEqualsTheStoredReferenceBitForBitForEveryKernel) {
  const struct {
    float rate, offset;
    std::uint64_t digest[4];  // by KernelId: portable, sse2, avx, avx2_fma
  } cases[] = {
      {2048000.0f, 312500.0f,
       {7830030282074821771ull, 2570637483858636297ull, 3814685958519113436ull, 1038452950173294780ull}},
      {2048000.0f, 312345.67f,
       {3426415772876754430ull, 435838002171423668ull, 16632273160483343927ull, 14776098256003871015ull}},
      {2048000.0f, 0.0f,
       {3515023550771042856ull, 3038797963227039106ull, 1876367739917740085ull, 3889896937828302305ull}},
      {2048000.0f, -512000.0f,
       {15039181585599107843ull, 14250027683297523536ull, 10319184646473726279ull, 7361565433671629251ull}},
      {2048000.0f, 25000.0f,
       {13252813390993542939ull, 5538681294874094034ull, 3379527108377272573ull, 7258481598972948358ull}},
      {2048000.0f, -3.5f,
       {14988632579030605977ull, 13624326540953381029ull, 12193548328586039024ull, 14094333116981898378ull}},
      {2048000.0f, 987654.3f,
       {15678841764644924575ull, 13905859374793273444ull, 10711223306899874620ull, 14250871698972359090ull}},
      {2048000.0f, -123456.7f,
       {7918533910576678498ull, 16985642990917430015ull, 7858667186002649039ull, 16327431181728024964ull}},
      {2400000.0f, -600000.0f,
       {14129297184370779180ull, 13956885181589086581ull, 2698742383446730727ull, 1395069742435919727ull}},
      {2400000.0f, 70000.5f,
       {378995439212903460ull, 7215815925574787897ull, 15921088039628242110ull, 16278664594260797017ull}},
      {1024000.0f, 211111.1f,
       {9822442169099638858ull, 9110212005626951529ull, 13643604651947384359ull, 5558757600322241437ull}},
  };
  const auto in = fixed_noise(819200, 19);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 20480; at < in.size(); at += 20480) cuts.push_back(at);
  // run needs ascending cuts, so the insert positions matter: 62217 goes right after 61440. The
  // next position already counts this new entry, which puts 81921 between 81920 and 102400.
  cuts.insert(cuts.begin() + 3, 3 * 20480 + 777);  // a block cut off its grid
  cuts.insert(cuts.begin() + 5, 4 * 20480 + 1);
  for (const auto& c : cases) {
    for (KernelId k : available_kernels()) {
      auto ch = make(c.offset, c.rate, k);
      const auto out = run(ch, in, cuts);
      ASSERT_GT(out.size(), 10000u);
      // The digest is picked by the numeric value of KernelId, so renumbering the enum would
      // compare kernels with the wrong column. A change to the input, the cuts' effect or the
      // arithmetic shows up here as a different digest.
      EXPECT_EQ(output_digest(out), c.digest[static_cast<int>(k)])
          << c.rate << " " << c.offset << " " << to_string(k);
    }
  }
}

TEST(ChannelizerHandover, DecodesOnEveryIntervalthBlockAndOtherwiseReturnsEmpty) {
  struct Result {
    std::vector<int> frames;
  };
  auto ch = make(0.0f, 2048000.0f);
  ChannelOutput out;
  out.decode_interval = decode_interval_for_rate(2048000.0);
  ASSERT_EQ(out.decode_interval, 16u);
  // The interval for this rate is checked first and then replaced by 3, so that seven blocks cover
  // two decodes and leave one block over.
  out.decode_interval = 3;
  std::vector<bool> calls;
  std::vector<std::size_t> seen;
  const auto in = noise(1000, 17);
  for (int block = 1; block <= 7; ++block) {
    // The first decode comes after 3000 samples, past the 2688 needed for the first output, while
    // the 2000 samples of the first two blocks yield none. A non-empty buffer inside the loop
    // therefore proves that the third block was filtered before the handover.
    const Result r = channelizer_process(ch, out, std::span(in), [&](bool final) {
      calls.push_back(final);
      seen.push_back(out.buffer.size());
      return Result{{block}};
    });
    if (block % 3 == 0) {
      EXPECT_EQ(r.frames, std::vector<int>{block});
    } else {
      EXPECT_TRUE(r.frames.empty());
    }
  }
  EXPECT_EQ(calls, (std::vector<bool>{false, false}));
  // The counter restarts at each decode, so after decodes on blocks 3 and 6 only block 7 is
  // counted.
  EXPECT_EQ(out.block_count, 1u);
  // The loop sees the block's samples already appended.
  EXPECT_GT(seen[0], 0u);
  // The flush must decode with the final flag set even though only one of the three blocks of the
  // interval has arrived.
  const Result last = channelizer_flush(ch, out, [&](bool final) {
    calls.push_back(final);
    return Result{{99}};
  });
  EXPECT_EQ(last.frames, std::vector<int>{99});
  EXPECT_EQ(calls.back(), true);
}

// 2 * 2048000 / 262144 is 15.6 and rounds to 16; 2400000 gives 18.3 and thus 18. For 38400 the
// quotient 0.29 rounds to 0, which the lower limit raises to 1.
TEST(ChannelizerHandover, DecodeIntervalByRate) {
  EXPECT_EQ(decode_interval_for_rate(2048000.0), 16u);
  EXPECT_EQ(decode_interval_for_rate(2400000.0), 18u);
  EXPECT_EQ(decode_interval_for_rate(38400.0), 1u);
  EXPECT_EQ(decode_interval_for_rate(0.0), 1u);
}

TEST(ChannelizerHandover, OutputBufferIsCutBackAfterADecode) {
  const struct {
    std::size_t before, after;
    std::uint64_t offset;
  } cases[] = {
      {307200, 307200, 0},                        // not more than the limit: kept
      {307201, 153601, 153600 / 4},               // cut removes 153600, one more than 153600 remains
      {307215, 153607, (307208 - 153600) / 4},    // the cut stays on a multiple of 8
      {400000, 153600, (400000 - 153600) / 4},
  };
  for (const auto& c : cases) {
    auto ch = make(0.0f, 2048000.0f);
    ChannelOutput out;
    out.buffer.resize(c.before);
    // Each sample carries its own index, exact in a float at these sizes, so the last value shows
    // which end was cut.
    for (std::size_t i = 0; i < c.before; ++i) out.buffer[i] = Cf(static_cast<float>(i), 0.0f);
    // A non-zero start shows that the trim adds to the offset instead of overwriting it.
    out.buffer_offset = 10;
    // The default interval of 1 makes even this empty block trigger a decode and the trim after
    // it. The block adds no samples, so any change in size comes from the trim alone.
    channelizer_process(ch, out, std::span<const Cf>{}, [](bool) { return 0; });
    EXPECT_EQ(out.buffer.size(), c.after) << c.before;
    EXPECT_EQ(out.buffer_offset, 10 + c.offset) << c.before;
    // The newest samples are the ones kept.
    EXPECT_EQ(out.buffer.back().real(), static_cast<float>(c.before - 1));
  }
}

TEST(ChannelizerDrain, RunsStage1ToTheLastWholeDecimationStepWithZeroPadding) {
  const auto in = noise(10000, 18);
  auto ch = make(0.0f, 2048000.0f);
  ChannelOutput out;
  channelizer_feed(ch, out, in);
  const std::size_t before = out.buffer.size();
  channelizer_drain(ch, out);
  // Feeding alone completes 309 stage-1 outputs, because each needs 127 samples after its centre.
  // Draining supplies zeros for these and stops at 10000 / 32 = 312, which adds the last three.
  EXPECT_EQ(ch.next_stage1, 10000u / 32);
  EXPECT_GT(out.buffer.size(), before);
  EXPECT_EQ(out.output_total, out.buffer.size());
  // Same as a reference whose stream is followed by zeros.
  std::vector<Cf> padded = in;
  padded.resize(10000 + 127, Cf{});
  auto ref_ch = make(0.0f, 2048000.0f);
  auto want = reference_chain(ref_ch, padded);
  // The padded reference also completes stage-1 output 312, centred on sample 9984, which the
  // drain leaves out. It may therefore be longer, and only the common part is compared.
  ASSERT_GE(want.size(), out.buffer.size());
  for (std::size_t i = 0; i < out.buffer.size(); ++i) ASSERT_NEAR(out.buffer[i].real(), want[i].real(), 1e-5) << i;
}

TEST(ChannelFirAt, WindowsOverTheStreamEdgesReadZeros) {
  const std::vector<float> taps(510, 1.0f);  // every tap 1: the result is the sum of the window's samples
  std::vector<float> mixed;
  for (int i = 0; i < 300; ++i) {
    mixed.push_back(1.0f);
    mixed.push_back(static_cast<float>(i));
  }
  // The sums are whole numbers small enough for a float to hold exactly, so every kernel must
  // match exactly. The window starting at 120 covers imaginary parts 20 to 274, whose mean is 147.
  for (KernelId k : available_kernels()) {
    // Buffer holds samples 100..399 of a stream of 400.
    EXPECT_EQ(channel_fir_at(k, mixed, 100, 400, taps, 120), Cf(255.0f, 255.0f * 147)) << to_string(k);
    const auto tail = channel_fir_at(k, mixed, 100, 400, taps, 300);  // 100 samples left, then zeros
    EXPECT_EQ(tail.real(), 100.0f);
    EXPECT_EQ(tail.imag(), static_cast<float>((200 + 299) * 100 / 2));
  }
  // A start of -250 puts the 255-sample window over positions -250 to 4, so only samples 0 to 4
  // count and 5 * 2 gives 10.
  const std::vector<float> head(2 * 10, 2.0f);
  EXPECT_EQ(channel_fir_at(KernelId::portable, head, 0, 10, taps, -250), Cf(10.0f, 10.0f));  // 5 samples inside
}

}  // namespace
}  // namespace orvek::dsp
