// Rate converters: the low-pass design, every kernel against a plain in-order reference bit for bit, block
// splits, the worked cases, and an independent numpy brute force of the output formula.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "base/testing/temp_folder.h"
#include "sdr/conditioner.h"

namespace orvek::sdr {
namespace {

Conversion dec(std::uint64_t n) { return {Conversion::Decimate{n}}; }
Conversion rat(std::uint64_t up, std::uint64_t down) { return {Conversion::Rational{up, down}}; }
RatePlan plan(Conversion c) { return {1.0, std::move(c)}; }

// The generator is seeded, so a failing sample index repeats on the next run. A braced list is
// evaluated left to right, which fixes the real part as the first draw of each pair.
std::vector<Iq> noise(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 0.4f);
  std::vector<Iq> x(n);
  for (auto& s : x) s = {g(rng), g(rng)};
  return x;
}

// ---- the plain reference: the algorithm as written, one work list per block, sums from tap 0 upwards ----

void reference_block(IqConditioner& c, std::span<const Iq> in, std::vector<Iq>& out) {
  // Filters one block with rows of k taps. w is the k - 1 samples kept from earlier blocks
  // followed by the new ones, and e is the index in w of the newest sample that the next output
  // needs. With k = 57, down = 2 and a block of 3, w holds 59 samples, outputs fall at e = 56 and
  // 58, and e = 60 leaves offset = 1 for the next block.
  auto run = [&](const float* rows, std::size_t k, std::uint64_t up, std::uint64_t down, std::uint64_t& phase,
                 std::uint64_t& offset, std::vector<Iq>& history) {
    std::vector<Iq> w = history;
    w.insert(w.end(), in.begin(), in.end());
    std::uint64_t e = offset + k - 1;
    while (e < w.size()) {
      const float* row = rows + phase * k;
      // Float addition is not associative, so the order of these sums decides the last bits. A
      // kernel that adds in another order can miss the bit comparison while being just as
      // accurate.
      float re = 0.0f, im = 0.0f;
      for (std::size_t j = 0; j < k; ++j) {
        const Iq s = w[e - k + 1 + j];
        re = re + row[j] * s.real();
        im = im + row[j] * s.imag();
      }
      out.push_back({re, im});
      // The position advances by down / up input samples, kept as a whole step in e and a
      // remainder in phase. For 24 over 25, phase 0 steps e by 1 to phase 1, while phase 23 gives
      // 48, which steps e by 2 and returns to phase 0.
      phase += down;
      e += phase / up;
      phase %= up;
    }
    // The loop ends with e at or beyond the end of w, so this subtraction cannot wrap. It leaves
    // the number of samples of the next block to pass over before its first output.
    offset = e - w.size();
    // w holds at least the k - 1 samples it began with, so the range is valid even after an empty
    // block, which then leaves the history as it was.
    history.assign(w.end() - static_cast<std::ptrdiff_t>(k - 1), w.end());
  };
  if (auto* d = std::get_if<IqConditioner::Decimator>(&c.kind)) {
    if (d->factor <= 1) return out.insert(out.end(), in.begin(), in.end()), void();
    // With up = 1 the remainder is 0 after each step, so a decimator has no phase to carry from
    // block to block and a local one will do.
    std::uint64_t phase = 0;
    run(d->taps.data(), d->taps.size(), 1, d->factor, phase, d->offset, d->history);
  } else if (auto* r = std::get_if<IqConditioner::Resampler>(&c.kind)) {
    run(r->bank.data(), r->per_phase, r->up, r->down, r->phase, r->offset, r->history);
  } else {
    out.insert(out.end(), in.begin(), in.end());
  }
}

// Seeded random block lengths (empty blocks and single samples included) covering n samples.
std::vector<std::size_t> random_split(std::size_t n, std::uint64_t seed, std::size_t longest) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> len(0, longest);
  std::vector<std::size_t> parts;
  for (std::size_t done = 0; done < n;) {
    // A first draw divisible by 5 asks for a tiny block of 0 to 2 samples, otherwise a fresh draw
    // up to longest is used. Empty blocks make no progress, so longest must be at least 1 or the
    // loop would not end.
    std::size_t l = std::min(len(rng) % 5 == 0 ? len(rng) % 3 : len(rng), n - done);
    parts.push_back(l);
    done += l;
  }
  return parts;
}

// The parts must not add up to more than x holds. All blocks go through the same conditioner,
// whose history and offset carry over, and append to one output.
std::vector<Iq> run_split(IqConditioner& c, const std::vector<Iq>& x, const std::vector<std::size_t>& parts) {
  std::vector<Iq> out;
  std::size_t at = 0;
  for (std::size_t l : parts) {
    condition_iq(c, std::span(x).subspan(at, l), out);
    at += l;
  }
  return out;
}

// Index of the first sample whose bits differ, or -1.
long first_difference(const std::vector<Iq>& a, const std::vector<Iq>& b) {
  // Comparing bytes instead of values tells 0.0 from -0.0 and lets equal NaN patterns match. If
  // one vector is only a longer version of the other, the result is the shorter length: sizes 5
  // and 4 give 4.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(Iq)) != 0) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

// The ratios cover small and large factors, up below and above down, and two ways of changing
// nothing: a factor of 1 and no conversion at all.
const Conversion kConversions[] = {dec(2),       dec(3),        dec(8),       dec(10),     dec(64),
                                   rat(24, 25),  rat(256, 375), rat(1, 100),  rat(3, 5),   rat(5, 3),
                                   rat(7, 4096), dec(1),        {Conversion::None{}}};

TEST(Conditioner, EveryKernelEqualsTheReferenceBitForBitWhateverTheSplit) {
  const auto x = noise(60000, 7);
  for (const auto& conv : kConversions) {
    // The reference takes its taps from the built conditioner, so this test judges the filtering
    // alone. The taps themselves are checked by the LowpassTaps tests and the numpy comparison.
    IqConditioner ref = build_conditioner(plan(conv), FilterKernel::portable);
    std::vector<Iq> want;
    reference_block(ref, x, want);
    for (FilterKernel k : available_filter_kernels()) {
      SCOPED_TRACE(to_string(conv) + " " + std::string(to_string(k)));
      IqConditioner one = build_conditioner(plan(conv), k);
      std::vector<Iq> whole;
      condition_iq(one, x, whole);
      EXPECT_EQ(first_difference(whole, want), -1);
      for (std::uint64_t seed : {1u, 2u, 3u}) {
        IqConditioner c = build_conditioner(plan(conv), k);
        // Seed 1 keeps blocks to 40 samples, far shorter than the 224 of history that a decimation
        // by 8 holds, so one output spans many blocks. The other seeds mix in long blocks.
        const auto got = run_split(c, x, random_split(x.size(), seed, seed == 1 ? 40 : 9000));
        EXPECT_EQ(first_difference(got, want), -1) << "seed " << seed;
      }
    }
  }
}

TEST(Conditioner, ReferenceItselfIsBlindToSplits) {
  const auto x = noise(5000, 11);
  for (const auto& conv : {dec(8), rat(24, 25)}) {
    IqConditioner a = build_conditioner(plan(conv), FilterKernel::portable);
    // The copy is made before any sample is fed, so both start from the same taps, the same
    // history and offset 0.
    IqConditioner b = a;
    std::vector<Iq> whole, parts;
    reference_block(a, x, whole);
    std::size_t at = 0;
    for (std::size_t l : random_split(x.size(), 5, 300)) {
      reference_block(b, std::span(x).subspan(at, l), parts);
      at += l;
    }
    EXPECT_EQ(first_difference(parts, whole), -1) << to_string(conv);
  }
}

TEST(Conditioner, DecimatorByTwoOnTenSamples) {
  const auto x = noise(10, 3);
  IqConditioner whole = build_conditioner(plan(dec(2)));
  std::vector<Iq> a;
  condition_iq(whole, x, a);
  EXPECT_EQ(a.size(), 5u);

  IqConditioner parts = build_conditioner(plan(dec(2)));
  std::vector<Iq> b;
  std::vector<std::size_t> appended;
  std::size_t at = 0;
  for (std::size_t l : {3u, 3u, 4u}) {
    const std::size_t before = b.size();
    condition_iq(parts, std::span(x).subspan(at, l), b);
    appended.push_back(b.size() - before);
    at += l;
  }
  // Outputs are due at input samples 0, 2, 4, 6 and 8. The first block holds 0 to 2, the second 3
  // to 5 and the third 6 to 9, hence 2, 1 and 2.
  EXPECT_EQ(appended, (std::vector<std::size_t>{2, 1, 2}));
  EXPECT_EQ(first_difference(a, b), -1);
  // The first output meets the first input sample against 56 leading zeros: the last tap times x[0].
  const auto& taps = std::get<IqConditioner::Decimator>(whole.kind).taps;
  EXPECT_EQ(a[0], (Iq{taps.back() * x[0].real(), taps.back() * x[0].imag()}));
}

TEST(Conditioner, OutputAppendsAndNeverClears) {
  IqConditioner c = build_conditioner(plan(dec(4)));
  // The sample already present must survive in front, and 400 inputs decimated by 4 add 100 more.
  std::vector<Iq> out{{9.0f, 9.0f}};
  condition_iq(c, noise(400, 1), out);
  ASSERT_EQ(out.size(), 101u);
  EXPECT_EQ(out[0], (Iq{9.0f, 9.0f}));
}

TEST(Conditioner, Rational24Over25DeliversTwentyFourPerTwentyFive) {
  IqConditioner c = build_conditioner(plan(rat(24, 25)));
  const auto& r = std::get<IqConditioner::Resampler>(c.kind);
  EXPECT_EQ(r.per_phase, 30u);  // 701 prototype taps over 24 phases
  EXPECT_EQ(r.bank.size(), 24u * 30u);
  EXPECT_EQ(r.history.size(), 29u);
  const auto x = noise(25 * 1000, 2);
  std::vector<Iq> out;
  std::size_t at = 0;
  for (std::size_t l : random_split(x.size(), 9, 700)) {
    condition_iq(c, std::span(x).subspan(at, l), out);
    at += l;
    // Never more than the formula allows: output k needs input floor(25 k / 24).
    ASSERT_LE(out.size(), (24 * at + 24) / 25);
  }
  EXPECT_EQ(out.size(), 24000u);
}

TEST(Conditioner, BankRowsHaveUnitGainAndDecimatorShapes) {
  for (const auto& conv : {rat(24, 25), rat(256, 375), rat(1, 100)}) {
    const auto c = build_conditioner(plan(conv));
    const auto& r = std::get<IqConditioner::Resampler>(c.kind);
    // The prototype has 28 taps per unit of down, plus one in the centre. For 256 over 375 that is
    // 10501 taps, shared out over 256 phases and rounded up to 42 per row.
    const std::uint64_t len = 28 * r.down + 1;
    EXPECT_EQ(r.per_phase, (len + r.up - 1) / r.up);
    // Successive outputs use different rows, so rows with unequal sums would put a periodic ripple
    // on a constant input.
    for (std::uint64_t ph = 0; ph < r.up; ++ph) {
      double s = 0;
      for (std::uint64_t j = 0; j < r.per_phase; ++j) s += r.bank[ph * r.per_phase + j];
      EXPECT_NEAR(s, 1.0, 1e-5) << to_string(conv) << " phase " << ph;
    }
  }
  const auto d = build_conditioner(plan(dec(8)));
  const auto& dd = std::get<IqConditioner::Decimator>(d.kind);
  EXPECT_EQ(dd.taps.size(), 225u);
  EXPECT_EQ(dd.history.size(), 224u);
  const auto one = build_conditioner(plan(dec(1)));
  EXPECT_EQ(std::get<IqConditioner::Decimator>(one.kind).taps, std::vector<float>{1.0f});
  EXPECT_TRUE(std::holds_alternative<IqConditioner::Passthrough>(build_conditioner(plan({})).kind));
}

TEST(Conditioner, ConstantSettlesToItself) {
  const Iq level{0.3f, -0.7f};
  for (const auto& conv : kConversions) {
    IqConditioner c = build_conditioner(plan(conv));
    std::vector<Iq> out;
    // The input must be long enough to flush the leading zeros out of the longest filter. At 7
    // over 4096, 40000 samples give only about 68 outputs, and just the last ten are judged.
    condition_iq(c, std::vector<Iq>(40000, level), out);
    ASSERT_GT(out.size(), 20u) << to_string(conv);
    for (std::size_t i = out.size() - 10; i < out.size(); ++i) {
      EXPECT_NEAR(out[i].real(), level.real(), 2e-5) << to_string(conv);
      EXPECT_NEAR(out[i].imag(), level.imag(), 2e-5) << to_string(conv);
    }
  }
}

TEST(LowpassTaps, DecimationByTwoFilter) {
  const auto t = lowpass_taps(57, 0.25);
  ASSERT_EQ(t.size(), 57u);
  // The cutoff is in cycles per sample. An ideal low-pass at 0.25 has 0.5 in the centre and 1/pi,
  // about 0.318, beside it, and passes through zero at even distances.
  EXPECT_NEAR(t[28], 0.499994f, 5e-7);
  EXPECT_NEAR(t[27], 0.316667f, 5e-7);
  EXPECT_NEAR(t[29], 0.316667f, 5e-7);
  EXPECT_NEAR(std::accumulate(t.begin(), t.end(), 0.0), 1.0, 1e-6);
  for (std::size_t i = 0; i < 57; ++i) {
    EXPECT_EQ(t[i], t[56 - i]) << i;
    if (i % 2 == 0 && i != 28) {
      EXPECT_NEAR(t[i], 0.0f, 1e-7) << i;  // even distance from the centre, ends included
    }
  }
}

TEST(LowpassTaps, HalfBandCutoffIsTheIdentity) {
  const auto t = lowpass_taps(29, 0.5);
  ASSERT_EQ(t.size(), 29u);
  // At 0.5 the whole band passes, so the ideal response is 1 in the centre and crosses zero at
  // every other whole sample.
  EXPECT_EQ(t[14], 1.0f);
  for (std::size_t i = 0; i < 29; ++i) {
    if (i != 14) {
      EXPECT_NEAR(t[i], 0.0f, 1e-7) << i;
    }
  }
  EXPECT_EQ(lowpass_taps(1, 0.1), std::vector<float>{1.0f});
  EXPECT_TRUE(lowpass_taps(0, 0.1).empty());
}

// The output formula y[k] = sum_j p[phase + up j] / S_phase * x[floor(k down / up) - j], computed by numpy in
// f64 from its own prototype design; agreement to f32 accuracy on a random signal.
TEST(Conditioner, AgreesWithNumpyBruteForce) {
  const auto x = noise(6000, 21);
  // A folder of its own: another run of this test beside it (a second build's) must not swap the files.
  const orvek::testing::TempFolder dir("sdr-brute");
  const std::string in_path = (dir / "in.bin").string(), out_path = (dir / "out.bin").string();
  {
    // The inner scope closes the stream, which flushes it, before the Python process opens the
    // file.
    std::ofstream f(in_path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(Iq)));
  }
  struct Case {
    Conversion conv;
    std::uint64_t up, down;
  };
  const Case cases[] = {{rat(24, 25), 24, 25}, {rat(256, 375), 256, 375}, {rat(3, 5), 3, 5}, {dec(8), 1, 8},
                        {dec(3), 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.conv));
    IqConditioner cond = build_conditioner(plan(c.conv));
    std::vector<Iq> got;
    condition_iq(cond, x, got);
    // The number of outputs goes along as the last argument, so that the script writes as many as
    // the conditioner produced.
    const std::string cmd = std::string("/usr/bin/python3 ") + build_paths::source_dir +
                            "/src/sdr/tests/resample_brute.py " + std::to_string(c.up) + " " + std::to_string(c.down) +
                            " " + in_path + " " + out_path + " " + std::to_string(got.size());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out_path, std::ios::binary);
    // The script writes f64 pairs, real part first, so output k lies at 2k and 2k + 1. A file that
    // is too short sets the stream's fail bit, which the check after the read catches.
    std::vector<double> want(2 * got.size());
    f.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(double)));
    ASSERT_TRUE(f) << "short output";
    double worst = 0;
    for (std::size_t k = 0; k < got.size(); ++k)
      worst = std::max({worst, std::abs(got[k].real() - want[2 * k]), std::abs(got[k].imag() - want[2 * k + 1])});
    EXPECT_LT(worst, 2e-6);
  }
}

}  // namespace
}  // namespace orvek::sdr
