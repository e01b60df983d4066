// The reader's recording sizes, its pre-roll ring, the `.cu8` byte conversion on its fast path and the playback
// commands on the file player's control record.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/iq_recorder.h"
#include "engine/iq_writer.h"
#include "engine/playback_link.h"
#include "sdr/chunker.h"

namespace orvek::engine {
namespace {

TEST(IqRecorderSizes, FromTheRateWithOneAsTheLeast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double rate;
    IqRecorderSizes want;
  };
  const Case cases[] = {
      {2'400'000.0, {24'000'000, 2'880'000'000, 4'800'000, 19}},
      {0.0, {10, 1'200, 2, 2}},
      {nan, {10, 1'200, 2, 2}},
      {-5.0, {10, 1'200, 2, 2}},
      {0.5, {10, 1'200, 2, 2}},
      {10.7, {106, 12'840, 20, 2}},  // ⌊53.5⌋, ⌊6420⌋, ⌊10.7⌋
      {262'144.0, {2'621'440, 314'572'800, 524'288, 2}},
      {262'145.0, {2'621'450, 314'574'000, 524'290, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(iq_recorder_sizes(c.rate), c.want) << c.rate;
  // A rate no receiver has saturates instead of wrapping.
  const IqRecorderSizes huge = iq_recorder_sizes(1e30);
  EXPECT_EQ(huge.file_limit, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(huge.preroll_limit, std::numeric_limits<std::uint64_t>::max());
}

std::vector<std::uint8_t> run(std::uint8_t from, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
  return v;
}

// The newest `limit` bytes of everything appended, whatever the sizes of the appends.
TEST(PrerollRing, KeepsTheNewestBytesInOrder) {
  const std::vector<std::vector<std::size_t>> appends = {
      {3, 4},          // below the limit
      {10},            // exactly the limit
      {4, 4, 4},       // grows, then wraps
      {7, 7, 7, 7},    // wraps more than once
      {25},            // one append longer than the limit
      {3, 25, 2},      // a long one in the middle
      {9, 1, 9, 1, 9},
      {0, 0},
  };
  for (const auto& sizes : appends) {
    PrerollRing ring(10);
    std::vector<std::uint8_t> all;
    std::uint8_t next = 0;
    for (std::size_t n : sizes) {
      const auto bytes = run(next, n);
      next = static_cast<std::uint8_t>(next + n);
      ring.append(bytes);
      all.insert(all.end(), bytes.begin(), bytes.end());
      const std::size_t keep = std::min<std::size_t>(10, all.size());
      const std::vector<std::uint8_t> want(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
      ASSERT_EQ(ring.size(), keep);
      ASSERT_EQ(ring.copy(), want) << "after " << all.size() << " bytes";
    }
    const std::vector<std::uint8_t> before = ring.copy();
    std::vector<std::uint8_t> taken = ring.take();
    EXPECT_EQ(taken, before);
    EXPECT_EQ(ring.size(), 0u);
    // Put back unused, it rolls on as if never taken.
    ring.put_back(std::move(taken));
    EXPECT_EQ(ring.copy(), before);
    ring.append(run(200, 6));
    std::vector<std::uint8_t> want = before;
    for (std::uint8_t b : run(200, 6)) want.push_back(b);
    if (want.size() > 10) want.erase(want.begin(), want.end() - 10);
    EXPECT_EQ(ring.copy(), want);
    ring.clear();
    EXPECT_EQ(ring.take(), std::vector<std::uint8_t>{});
  }
}

// The fast path gives exactly the bytes of the plain conversion, on the values where rounding is decided and on
// every kind of float a source could deliver.
TEST(IqBytesFastPath, SameBytesAsThePlainConversion) {
  std::vector<float> xs;
  const float inf = std::numeric_limits<float>::infinity();
  for (float x : {0.0f, -0.0f, 1.0f, -1.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                  std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 1e-30f, -1e-30f, 2.0f,
                  -2.0f, 1e10f})
    xs.push_back(x);
  // Where round(127.5 + 127.5·x) steps: 127.5·x = k − 127 (a half), and the floats on both sides of it.
  for (int k = 0; k <= 256; ++k) {
    const float t = static_cast<float>((k - 127.0) / 127.5);
    xs.push_back(t);
    xs.push_back(std::nextafter(t, -inf));
    xs.push_back(std::nextafter(t, inf));
  }
  std::mt19937 gen(12345);
  std::uniform_real_distribution<float> any(-1.2f, 1.2f);
  for (int i = 0; i < 20'000; ++i) xs.push_back(any(gen));
  while (xs.size() % 2) xs.push_back(0.5f);

  std::vector<std::complex<float>> samples(xs.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = {xs[2 * i], xs[2 * i + 1]};
  // Every conversion the processor has, at offsets that move the fast part against the plain tail.
  for (Cu8Kernel kernel : cu8_kernels()) {
    for (std::size_t skip : {0, 1, 3, 7}) {
      std::vector<std::uint8_t> out{42};
      append_cu8_bytes(out, std::span(samples).subspan(skip), kernel);
      ASSERT_EQ(out.size(), 1 + 2 * (samples.size() - skip));
      EXPECT_EQ(out[0], 42);
      for (std::size_t i = 2 * skip; i < xs.size(); ++i)
        ASSERT_EQ(out[1 + i - 2 * skip], cu8_byte(xs[i])) << to_string(kernel) << ": x = " << xs[i] << " at " << i;
    }
  }
}

// Every byte value as the file player turns it into a sample, converted back: the same byte (a played recording
// recorded again is the same file).
TEST(IqBytesFastPath, PlayerSamplesOfAllBytesComeBackAsThemselves) {
  std::vector<std::uint8_t> bytes;
  for (int rep = 0; rep < 3; ++rep)
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<std::uint8_t>(rep % 2 ? 255 - b : b));
  std::vector<sdr::Iq> samples(bytes.size() / 2);
  (void)sdr::convert_u8_iq(bytes, samples);
  for (std::size_t i = 0; i < 256; ++i) {
    const float x = i % 2 ? samples[i / 2].imag() : samples[i / 2].real();
    ASSERT_EQ(x, (static_cast<float>(bytes[i]) - 127.5f) / 127.5f) << i;
  }
  for (Cu8Kernel kernel : cu8_kernels()) {
    std::vector<std::uint8_t> back;
    append_cu8_bytes(back, samples, kernel);
    EXPECT_EQ(back, bytes) << to_string(kernel);
  }
}

TEST(PlaybackCommands, ChangeTheControlRecordAsAsked) {
  using C = config::Cu8Command;
  struct Case {
    const char* name;
    sdr::PlaybackState before;
    C command;
    sdr::PlaybackState after;
  };
  // pending seek, position, total, speed, paused, ended
  const sdr::PlaybackState playing{std::nullopt, 400, 1'000'000, 1.0f, false, false};
  const sdr::PlaybackState at_end{std::nullopt, 1'000'000, 1'000'000, 2.0f, true, true};
  const Case cases[] = {
      {"pause", playing, C{C::Pause{}}, {std::nullopt, 400, 1'000'000, 1.0f, true, false}},
      {"resume while not ended only clears paused", {std::nullopt, 400, 1'000'000, 1.0f, true, false},
       C{C::Resume{}}, playing},
      {"resume after the end starts again at 0", at_end, C{C::Resume{}}, {0, 0, 1'000'000, 2.0f, false, true}},
      {"seek beyond the end", at_end, C{C::Seek{5'000'000}}, {1'000'000, 1'000'000, 1'000'000, 2.0f, true, false}},
      {"seek inside", playing, C{C::Seek{123}}, {123, 123, 1'000'000, 1.0f, false, false}},
      {"speed 0", playing, C{C::Speed{0.0f}}, {std::nullopt, 400, 1'000'000, 0.0f, false, false}},
      {"speed 4", playing, C{C::Speed{4.0f}}, {std::nullopt, 400, 1'000'000, 4.0f, false, false}},
  };
  for (const Case& c : cases) {
    sdr::PlaybackState p = c.before;
    apply_cu8_command(p, c.command);
    EXPECT_EQ(p, c.after) << c.name;
  }
}

}  // namespace
}  // namespace orvek::engine
