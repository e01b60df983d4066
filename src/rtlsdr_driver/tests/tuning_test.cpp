// Tuning an opened dongle on the model: the resampler ratio table, refused rates, IF words, correction bytes,
// direct sampling, bias-T, buffer reset, and every failing transfer of each operation.

#include <gtest/gtest.h>

#include <functional>

#include "dongle.h"

namespace {

using namespace orvek::rtlsdr;
using namespace orvek::rtlsdr::testing;
using usb::TransferErrorKind;

// The demodulator writes in the log as (page, address, bytes).
struct DemodWrite {
  std::uint8_t page, addr;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const DemodWrite&, const DemodWrite&) = default;
};

// Indexes below 0x100 address the demodulator, which leaves out the SYS (0x02xx) and I2C (0x06xx)
// blocks. The low four bits of the index are the page and the high byte of the value is the
// address, so index 0x0011 gives page 1.
std::vector<DemodWrite> demod_writes(const std::vector<fake::Transfer>& log) {
  std::vector<DemodWrite> out;
  for (const auto& t : log)
    if (!t.in() && t.setup.index < 0x100)
      out.push_back({static_cast<std::uint8_t>(t.setup.index & 0x0f), static_cast<std::uint8_t>(t.setup.value >> 8), t.data});
  return out;
}

// Reads (index 0x0600) count as well as writes (0x0610), so false means the I2C address 0x34 saw
// no traffic at all.
bool tuner_touched(const std::vector<fake::Transfer>& log) {
  for (const auto& t : log)
    if (t.setup.value == 0x34 && (t.setup.index == 0x0610 || t.setup.index == 0x0600)) return true;
  return false;
}

TEST(SampleRate, RatioTableRegistersAndExactRate) {
  struct Case {
    std::uint32_t asked;
    std::uint16_t reg_9f, reg_a1;
    std::uint32_t ratio, real_ratio;
    bool exact_logged;
  };
  // The ratio is 28,800,000 * 2^22 / rate, masked with 0x0ffffffc; its high and low 16 bits go to
  // 0x9f and 0xa1. For 300,000 Hz the quotient is 0x18000000, so 0x08000000 is written, while the
  // real ratio copies bit 27 into bit 28 and is 402,653,184 again. For 1,000,000 Hz, 120,795,955.2
  // becomes 120,795,952; the achieved rate then differs from the one asked for, and the exact rate
  // is logged.
  const Case cases[] = {
      {2'048'000, 0x0384, 0x0000, 58'982'400, 58'982'400, false},
      {2'400'000, 0x0300, 0x0000, 50'331'648, 50'331'648, false},
      {1'000'000, 0x0733, 0x3330, 120'795'952, 120'795'952, true},
      {300'000, 0x0800, 0x0000, 134'217'728, 402'653'184, false},
      {250'000, 0x0ccc, 0xcccc, 214'748'364, 483'183'820, true},
      {3'200'000, 0x0240, 0x0000, 37'748'736, 37'748'736, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    Dongle d;
    RtlSdrDevice dev = d.open();
    // Made after open(), so that infos[0] is the first record of set_sample_rate and not one from
    // opening.
    LogCapture logs;
    ASSERT_TRUE(dev.set_sample_rate(c.asked));
    EXPECT_EQ(dev.rate, c.asked);
    EXPECT_EQ(d.chip->demod_reg(1, 0x9f) << 8 | d.chip->demod_reg(1, 0xa0), c.reg_9f);
    EXPECT_EQ(d.chip->demod_reg(1, 0xa1) << 8 | d.chip->demod_reg(1, 0xa2), c.reg_a1);
    const auto infos = logs.texts(LogLevel::info);
    EXPECT_EQ(infos[0], fmt::format("set_sample_rate: rate: {}, xtal: 28800000, rsamp_ratio: {}", c.asked, c.ratio));
    EXPECT_EQ(infos[1], fmt::format("real_resamp_ratio: {}", c.real_ratio));
    const bool exact = std::any_of(infos.begin(), infos.end(), [](const std::string& s) {
      return s.starts_with("Exact sample rate is ");
    });
    EXPECT_EQ(exact, c.exact_logged);
    // The demodulator's tail: ratio, correction, soft reset.
    const auto w = demod_writes(d.chip->log());
    // The last six writes are the ratio's high and low words, two correction bytes, then the reset
    // bit set (0x14) and cleared (0x10). Counting from the end keeps the check independent of how
    // many writes come before.
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(w[w.size() - 6], (DemodWrite{1, 0x9f, {static_cast<std::uint8_t>(c.reg_9f >> 8), static_cast<std::uint8_t>(c.reg_9f)}}));
    EXPECT_EQ(w[w.size() - 2], (DemodWrite{1, 0x01, {0x14}}));
    EXPECT_EQ(w[w.size() - 1], (DemodWrite{1, 0x01, {0x10}}));
  }
  Dongle d;
  RtlSdrDevice dev = d.open();
  LogCapture logs;
  ASSERT_TRUE(dev.set_sample_rate(1'000'000));
  // This is 28,800,000 * 2^22 / 120,795,952, the rate the truncated ratio really gives.
  EXPECT_EQ(logs.texts(LogLevel::info)[2], "Exact sample rate is 1000000.026490954 Hz");
}

TEST(SampleRate, RangesAndRefusals) {
  // The accepted ranges are 225,001 to 300,000 and 900,001 to 3,200,000 Hz. These values sit just
  // outside each end, in the gap and at zero; the ratio table above covers the upper ends.
  for (std::uint32_t r : {225'000u, 300'001u, 900'000u, 3'200'001u, 0u, 600'000u}) {
    SCOPED_TRACE(r);
    Dongle d;
    RtlSdrDevice dev = d.open();
    auto res = dev.set_sample_rate(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), RtlSdrError::message(fmt::format("Invalid sample rate: {} Hz", r)));
    EXPECT_EQ(d.chip->transfer_count(), 0u);
    EXPECT_EQ(dev.rate, 0u);
  }
  for (std::uint32_t r : {225'001u, 900'001u}) {
    Dongle d;
    RtlSdrDevice dev = d.open();
    EXPECT_TRUE(dev.set_sample_rate(r)) << r;
  }
}

TEST(SampleRate, SetsTheTunerFilterThenItsIfAndRetunes) {
  Dongle d;
  RtlSdrDevice dev = d.open();
  ASSERT_TRUE(dev.set_center_freq(100'000'000));
  ASSERT_TRUE(dev.set_sample_rate(1'000'000));
  // 1 MHz bandwidth: the narrow filter's IF, 2,300,000 + 350,000 - (350,000 + 1,700,000) / 2 ... as the tuner says.
  const std::uint32_t if_freq = dev.tuner->get_if_freq();
  EXPECT_NE(if_freq, 3'570'000u);
  // The negative product goes through int32_t first, because converting a negative double straight
  // to an unsigned type is undefined. The low 22 bits are then split into 6, 8 and 8 bits for 0x19
  // to 0x1b.
  const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(if_freq * -4194304.0 / 28'800'000));
  EXPECT_EQ(d.chip->demod_reg(1, 0x19), (v >> 16) & 0x3f);
  EXPECT_EQ(d.chip->demod_reg(1, 0x1a), (v >> 8) & 0xff);
  EXPECT_EQ(d.chip->demod_reg(1, 0x1b), v & 0xff);
  EXPECT_EQ(dev.freq, 100'000'000u) << "the frequency survives the rate change";
  EXPECT_FALSE(d.chip->repeater_on());
}

TEST(Tuning, IfWordsAndCorrectionBytes) {
  Dongle d;
  RtlSdrDevice dev = d.open();
  // 3,570,000 * 2^22 / 28,800,000 is about 519,918.9; negated and truncated, -519,918 is 0x381112
  // in 22 bits, written high byte first.
  ASSERT_TRUE(dev.set_if_freq(3'570'000));
  EXPECT_EQ(demod_writes(d.chip->log()),
            (std::vector<DemodWrite>{{1, 0x19, {0x38}}, {1, 0x1a, {0x11}}, {1, 0x1b, {0x12}}}));
  d.chip->clear_log();
  ASSERT_TRUE(dev.set_if_freq(0));
  EXPECT_EQ(demod_writes(d.chip->log()), (std::vector<DemodWrite>{{1, 0x19, {0}}, {1, 0x1a, {0}}, {1, 0x1b, {0}}}));

  struct Case {
    std::int32_t ppm;
    std::uint8_t r3f, r3e;
  };
  // The correction is ppm * -2^24 / 1,000,000, truncated and kept to 14 bits, low byte written
  // first: 50 ppm gives -838, or 0xfcba, so 0xba goes to 0x3f and 0xfc & 0x3f = 0x3c goes to 0x3e.
  for (const Case& c : {Case{1, 0xf0, 0x3f}, Case{-1, 0x10, 0x00}, Case{50, 0xba, 0x3c}, Case{0, 0x00, 0x00}}) {
    d.chip->clear_log();
    ASSERT_TRUE(dev.set_sample_freq_correction(c.ppm));
    EXPECT_EQ(demod_writes(d.chip->log()), (std::vector<DemodWrite>{{1, 0x3f, {c.r3f}}, {1, 0x3e, {c.r3e}}})) << c.ppm;
  }
}

TEST(Tuning, FreqCorrectionRetunesWithTheCorrectedCrystalsOnlyWhenItChanges) {
  Dongle d;
  RtlSdrDevice dev = d.open();
  ASSERT_TRUE(dev.set_center_freq(100'000'000));
  d.chip->clear_log();
  ASSERT_TRUE(dev.set_freq_correction(0));
  EXPECT_EQ(d.chip->transfer_count(), 0u) << "the value already held";

  ASSERT_TRUE(dev.set_freq_correction(50));
  EXPECT_EQ(dev.ppm, 50);
  EXPECT_EQ(dev.tuner->get_xtal_freq(), 28'801'440u);
  const auto w = demod_writes(d.chip->log());
  ASSERT_GE(w.size(), 5u);
  EXPECT_EQ(w[0], (DemodWrite{1, 0x3f, {0xba}}));
  EXPECT_EQ(w[1], (DemodWrite{1, 0x3e, {0x3c}}));
  // IF 3,570,000 against the corrected crystal 28,801,440.
  const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(3'570'000 * -4194304.0 / 28'801'440));
  EXPECT_EQ(w[2], (DemodWrite{1, 0x19, {static_cast<std::uint8_t>((v >> 16) & 0x3f)}}));
  EXPECT_EQ(w[4], (DemodWrite{1, 0x1b, {static_cast<std::uint8_t>(v & 0xff)}}));
  EXPECT_TRUE(tuner_touched(d.chip->log())) << "retuned";
  d.chip->clear_log();
  ASSERT_TRUE(dev.set_freq_correction(50));
  EXPECT_EQ(d.chip->transfer_count(), 0u);
}

TEST(Tuning, DirectSamplingTunesTheIfOnly) {
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    Dongle d;
    // Bit 0 of EEPROM byte 7 selects the swapped input: mode 2 and 0x90 in place of mode 1 and
    // 0x80.
    d.chip->set_eeprom(7, swap ? 0x01 : 0x00);
    RtlSdrDevice dev = d.open();
    LogCapture logs;
    ASSERT_TRUE(dev.set_direct_sampling());
    EXPECT_EQ(dev.direct_sampling, swap ? 2 : 1);
    EXPECT_EQ(logs.texts(LogLevel::info).back(),
              swap ? "Enabled direct sampling mode: ON (swapped)" : "Enabled direct sampling mode: ON");
    EXPECT_EQ(d.chip->demod_reg(0, 0x06), swap ? 0x90 : 0x80);
    EXPECT_EQ(d.chip->tuner().reg(0x06), 0xb1) << "the tuner is in standby";
    d.chip->clear_log();
    // Half of the 28,800,000 Hz crystal gives 2^21, and -2^21 in 22 bits is again 0x200000, hence
    // 0x20, 0x00, 0x00.
    ASSERT_TRUE(dev.set_center_freq(14'400'000));
    EXPECT_EQ(demod_writes(d.chip->log()),
              (std::vector<DemodWrite>{{1, 0x19, {0x20}}, {1, 0x1a, {0x00}}, {1, 0x1b, {0x00}}}));
    EXPECT_FALSE(tuner_touched(d.chip->log()));
    EXPECT_EQ(dev.freq, 14'400'000u);
  }
}

TEST(Tuning, GainBiasTeeAndBufferReset) {
  Dongle d;
  d.chip->set_eeprom(7, 0x00);  // bit 1 clear: the EEPROM forces the bias-T on
  RtlSdrDevice dev = d.open();
  // The call succeeds although the pin stays high: with the EEPROM bit clear, a request for off is
  // overridden.
  ASSERT_TRUE(dev.set_bias_tee(false));
  EXPECT_EQ(d.chip->gpio_output(0), true);

  Dongle e;
  e.chip->set_eeprom(7, 0x02);
  RtlSdrDevice dev2 = e.open();
  ASSERT_TRUE(dev2.set_bias_tee(true));
  EXPECT_EQ(e.chip->gpio_output(0), true);
  ASSERT_TRUE(dev2.set_bias_tee(false));
  EXPECT_EQ(e.chip->gpio_output(0), false);

  e.chip->clear_log();
  ASSERT_TRUE(dev2.set_tuner_gain(TunerGain::manual(280)));
  EXPECT_EQ(e.chip->tuner().reg(0x05) & 0x0f, 8);
  EXPECT_FALSE(e.chip->repeater_on());

  e.chip->clear_log();
  ASSERT_TRUE(dev2.reset_buffer());
  EXPECT_EQ(wire(e.chip->log()), (std::vector<Wire>{{0x40, 0x2148, 0x0110, {0x10, 0x02}, 2},
                                                    {0x40, 0x2148, 0x0110, {0x00, 0x00}, 2}}));
}

TEST(FailNthTuning, EachOperationStopsAtItsFailingTransfer) {
  struct Op {
    std::string name;
    std::function<Result<void>(RtlSdrDevice&)> run;
  };
  const Op ops[] = {
      {"set_sample_rate", [](RtlSdrDevice& d) { return d.set_sample_rate(2'048'000); }},
      {"set_center_freq", [](RtlSdrDevice& d) { return d.set_center_freq(150'000'000); }},
      {"set_freq_correction", [](RtlSdrDevice& d) { return d.set_freq_correction(-12); }},
      {"set_if_freq", [](RtlSdrDevice& d) { return d.set_if_freq(3'570'000); }},
      {"set_direct_sampling", [](RtlSdrDevice& d) { return d.set_direct_sampling(); }},
      {"set_tuner_gain", [](RtlSdrDevice& d) { return d.set_tuner_gain(TunerGain::manual(100)); }},
      {"set_bias_tee", [](RtlSdrDevice& d) { return d.set_bias_tee(true); }},
      {"reset_buffer", [](RtlSdrDevice& d) { return d.reset_buffer(); }},
  };
  for (const Op& op : ops) {
    std::size_t n = 0;
    // Each pass uses a new dongle and fails one transfer later than the last. The loop ends when n
    // reaches the operation's own transfer count, because the failing transfer is then not reached
    // and the call succeeds.
    for (;; ++n) {
      SCOPED_TRACE(fmt::format("{}: transfer {}", op.name, n));
      Dongle d;
      RtlSdrDevice dev = d.open();
      ASSERT_TRUE(dev.set_center_freq(100'000'000));
      d.chip->clear_log();
      const usb::TransferError kind{n % 2 ? TransferErrorKind::stall : TransferErrorKind::timed_out};
      d.chip->fail_at(n, kind);
      auto r = op.run(dev);
      if (r) {
        EXPECT_EQ(d.chip->transfer_count(), n);
        break;
      }
      EXPECT_EQ(r.error(), RtlSdrError::transfer(kind));
      // The failed transfer is counted too; nothing may follow it, not even turning the repeater
      // off.
      EXPECT_EQ(d.chip->transfer_count(), n + 1);
      // What is kept after a failure differs: freq still holds the old 100 MHz, while rate and ppm
      // already hold the new values even though the chip may not have received them.
      if (op.name == "set_center_freq") {
        EXPECT_EQ(dev.freq, 100'000'000u) << "freq only after success";
      } else if (op.name == "set_sample_rate") {
        EXPECT_EQ(dev.rate, 2'048'000u) << "rate set before the transfers";
      } else if (op.name == "set_freq_correction") {
        EXPECT_EQ(dev.ppm, -12) << "ppm stored before the writes";
      }
    }
    EXPECT_GT(n, 0u) << op.name;
  }
}

}  // namespace
