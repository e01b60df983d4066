// The R82xx tuner on the chip model: initialisation and calibration, band set-up, the Blog input switching,
// gains, IF filter, standby, and NoTuner.

#include <gtest/gtest.h>

#include "tuner_rig.h"

namespace {

using namespace orvek::rtlsdr;
using namespace orvek::rtlsdr::testing;
using Bytes = std::vector<std::uint8_t>;
using Step = std::array<std::uint8_t, 3>;  // register, mask, value

// One byte for each register from 0x05 to 0x1f, 27 in all, in address order. The first test takes
// just the size from here; the byte values it expects are spelled out in the messages it compares.
const Bytes kInit = {0x83, 0x32, 0x75, 0xc0, 0x40, 0xd6, 0x6c, 0xf5, 0x63, 0x75, 0x68, 0x6c, 0x83, 0x80,
                     0x00, 0x0f, 0x00, 0xc0, 0x30, 0x48, 0xcc, 0x60, 0x00, 0x54, 0xae, 0x4a, 0xc0};

// Walks the tuner's register writes with a register file of its own, checking tables of masked writes.
struct Replay {
  explicit Replay(std::vector<RegWrite> w) : writes(std::move(w)) {}

  // Consumes the write at pos without a bounds check, so the caller must know that one is left.
  // Storing the value is what lets expect() work out the bits a later masked write has to keep.
  void apply_one() {
    const RegWrite& w = writes[pos++];
    regs[w.reg] = w.value;
  }
  // The skipped writes still go through apply_one(), so regs stays current. It stops in front of
  // the first write to reg without consuming it; if there is none, it runs to the end and the next
  // expect() fails on its bounds check.
  void skip_to(std::uint8_t reg) {
    while (pos < writes.size() && writes[pos].reg != reg) apply_one();
  }
  // The table must match the very next writes, with no gaps. Bits outside the mask come from the
  // register's last written value: register 0x0c holds 0xf5 after the init array, so the step
  // {0x0c, 0x0f, 0x00} has to appear as 0xf0.
  void expect(std::span<const Step> table, std::string_view what) {
    for (const Step& s : table) {
      SCOPED_TRACE(fmt::format("{} {:#04x}", what, s[0]));
      // Ends this helper but not the calling test, which goes on to its next check with the
      // failure recorded.
      ASSERT_LT(pos, writes.size());
      EXPECT_EQ(writes[pos].reg, s[0]);
      EXPECT_EQ(writes[pos].value, static_cast<std::uint8_t>((regs[s[0]] & ~s[1]) | s[2]));
      // Takes over the value that was really written, not the expected one, so a single wrong
      // write does not falsify the base of the steps after it.
      apply_one();
    }
  }

  std::vector<RegWrite> writes;
  // Index of the next write that has not been consumed; equal to writes.size() once the whole log
  // has been accounted for.
  std::size_t pos = 0;
  // Starts as zeros, which are not the chip's values. Masked steps can be judged once the init
  // array has gone through apply_one() and filled 0x05 to 0x1f.
  std::array<std::uint8_t, 32> regs{};
};

// The writes from `from` on carry these registers with these bits under their masks.
void expect_bits(const std::vector<RegWrite>& w, std::size_t from, std::span<const Step> steps) {
  // Guards the indexing below. Extra writes after the steps are allowed, so tests that care about
  // the total check the size themselves.
  ASSERT_GE(w.size(), from + steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w[from + i].reg, steps[i][0]);
    // Compares just the bits under the mask, so no earlier register value is needed, unlike
    // Replay. A step's value must lie within its mask or the comparison can never hold.
    EXPECT_EQ(w[from + i].value & steps[i][1], steps[i][2]);
  }
}

const Step kStandard[] = {{0x0c, 0x0f, 0x00}, {0x13, 0x3f, 0x31}, {0x1d, 0x38, 0x00}};
const Step kCalStart[] = {{0x0b, 0x60, 0x60}, {0x0f, 0x04, 0x04}, {0x10, 0x03, 0x00}};
const Step kCalTrigger[] = {{0x0b, 0x10, 0x10}, {0x0b, 0x04, 0x00}};
// The mask 0xef leaves bit 0x10 of register 0x0b as the calibration trigger set it, while the
// other seven bits become 0x6b, the same pattern the bandwidth test expects for 6 MHz.
const Step kFilter[] = {{0x0b, 0xef, 0x6b}, {0x07, 0x80, 0x00}, {0x06, 0x30, 0x10}, {0x1e, 0x60, 0x60},
                        {0x05, 0x80, 0x00}, {0x1f, 0x80, 0x00}, {0x0f, 0x80, 0x00}, {0x19, 0x60, 0x60}};
// Registers come up more than once, so the order decides the final value. Register 0x1d first
// takes 0xc5 under 0xc7, then has its 0x38 bits cleared and later set to 0x18, which leaves 0xdd.
// Sorting or merging the steps would lose the values in between.
const Step kSystem[] = {{0x1d, 0xc7, 0xc5}, {0x1c, 0xf8, 0x20}, {0x0d, 0xff, 0x53}, {0x0e, 0xff, 0x75},
                        {0x05, 0x60, 0x00}, {0x06, 0x08, 0x00}, {0x11, 0x38, 0x38}, {0x17, 0x30, 0x30},
                        {0x0a, 0x60, 0x40}, {0x1d, 0x38, 0x00}, {0x1c, 0x04, 0x00}, {0x06, 0x40, 0x00},
                        {0x1a, 0x30, 0x30}, {0x1d, 0x38, 0x18}, {0x1c, 0x04, 0x04}, {0x1e, 0x1f, 0x0e},
                        {0x1a, 0x30, 0x20}, {0x10, 0x04, 0x04}};

TEST(R82xxInit, WritesTheArrayInMessagesOfEightThenTheTablesInOrder) {
  TunerRig t;
  // The code the chip model reports for the first calibration pass. It comes back below as
  // fil_cal_code 5 and as 0x15 in register 0x0a.
  t.slave().queue_cal_codes({0x05});
  ASSERT_TRUE(t.tuner.init(t.rig.dev));

  const auto msgs = i2c_writes(t.rig.chip->log(), 0x34);
  ASSERT_GE(msgs.size(), 4u);
  // The leading byte is the start register and up to eight data bytes follow. 27 bytes split into
  // 8 + 8 + 8 + 3, so the messages start at 0x05, 0x0d, 0x15 and 0x1d.
  EXPECT_EQ(msgs[0], (Bytes{0x05, 0x83, 0x32, 0x75, 0xc0, 0x40, 0xd6, 0x6c, 0xf5}));
  EXPECT_EQ(msgs[1], (Bytes{0x0d, 0x63, 0x75, 0x68, 0x6c, 0x83, 0x80, 0x00, 0x0f}));
  EXPECT_EQ(msgs[2], (Bytes{0x15, 0x00, 0xc0, 0x30, 0x48, 0xcc, 0x60, 0x00, 0x54}));
  EXPECT_EQ(msgs[3], (Bytes{0x1d, 0xae, 0x4a, 0xc0}));
  for (std::size_t i = 4; i < msgs.size(); ++i) EXPECT_LE(msgs[i].size(), 2u) << "one register per masked write";

  Replay r(t.writes());
  // writes() lists single registers, so the four messages above count as 27 entries. They have to
  // be applied first to give the masked tables their base values.
  for (std::size_t i = 0; i < kInit.size(); ++i) r.apply_one();
  r.expect(kStandard, "standard");
  r.expect(kCalStart, "calibration");
  // Works because the PLL set-up does not write 0x0b; if it did, the replay would stop too early
  // and the trigger table would not match.
  r.skip_to(0x0b);  // past the PLL at 56 MHz
  r.expect(kCalTrigger, "calibration trigger");
  // Bit 0x10 together with the reported code: 0x10 | 0x05 = 0x15 under the mask 0x1f.
  const Step cal_code[] = {{0x0a, 0x1f, 0x15}};
  r.expect(cal_code, "calibration code");
  r.expect(kFilter, "filter");
  r.expect(kSystem, "system");
  EXPECT_EQ(r.pos, r.writes.size()) << "nothing after the system set-up";

  EXPECT_TRUE(t.tuner.init_done);
  EXPECT_EQ(t.tuner.fil_cal_code, 5);
  EXPECT_EQ(t.tuner.int_freq, 3'570'000u);
  EXPECT_EQ(t.tuner.xtal_cap_sel, XtalCap::XtalHighCap0p);
  // No input has been chosen yet, so the first set_freq on a model with input switching sees a
  // change and writes its input bits.
  EXPECT_FALSE(t.tuner.last_input_sel);
  EXPECT_TRUE(t.tuner.has_lock);
}

// Runs frequency, gain and bandwidth after init so that the different write paths all pass through
// the shadow. A shadow that drifted from the chip would make a later masked write put stale bits
// back.
TEST(R82xxInit, ShadowMatchesWhatTheChipHolds) {
  TunerRig t(R82xxChip::R828D, BlogVariant::V4);
  ASSERT_TRUE(t.tuner.init(t.rig.dev));
  ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, 100'000'000));
  ASSERT_TRUE(t.tuner.set_gain(t.rig.dev, TunerGain::manual(200)));
  ASSERT_TRUE(t.tuner.set_bandwidth(t.rig.dev, 2'000'000, 2'048'000));
  // 0x05 to 0x1f is the range the init array fills; the registers below it are not compared.
  for (std::uint8_t reg = 0x05; reg <= 0x1f; ++reg) {
    SCOPED_TRACE(reg);
    EXPECT_EQ(t.tuner.shadow(reg), t.slave().reg(reg));
  }
}

TEST(R82xxInit, CalibrationIsRetriedOnceOn0x0f) {
  struct Case {
    std::vector<std::uint8_t> codes;
    std::uint8_t fil_cal_code;
    int passes;
  };
  // 0x0f is the one code that leads to a second pass; 0x0e is still accepted at once. A second
  // 0x0f is not tried again but ends as code 0. That differs from a genuine 0x00 only in the
  // number of passes, which the status reads below reveal.
  const Case cases[] = {{{0x05}, 5, 1}, {{0x00}, 0, 1}, {{0x0e}, 14, 1}, {{0x0f, 0x03}, 3, 2}, {{0x0f, 0x0f}, 0, 2}};
  for (const Case& c : cases) {
    // Traces the last queued code, so both retry rows show their second code and not the shared
    // 0x0f.
    SCOPED_TRACE(c.codes.size() == 1 ? c.codes[0] : c.codes[1]);
    TunerRig t;
    t.slave().queue_cal_codes(c.codes);
    ASSERT_TRUE(t.tuner.init(t.rig.dev));
    EXPECT_EQ(t.tuner.fil_cal_code, c.fil_cal_code);
    EXPECT_EQ(t.slave().reg(0x0a) & 0x1f, 0x10 | c.fil_cal_code);
    // A locked pass reads the status three times: the VCO, the lock, the code.
    EXPECT_EQ(t.slave().status_reads(), 3u * c.passes);
  }
}

// Band set-up: the row is chosen on lo_freq = freq + int_freq (3,570,000 after init).
TEST(R82xxSetFreq, BandRowStartsAtItsFrequency) {
  struct Case {
    std::uint32_t lo_freq;
    std::uint8_t open_d, rf_mux_ploy, tf_c;
  };
  // Pairs on either side of an edge show that a row includes its start frequency: 74,999,999 Hz
  // still writes 0x58 to register 0x1b, while 75,000,000 Hz writes 0x44 and clears bit 0x08 of
  // 0x17. The last row has no upper limit of its own within the table, as 1.5 GHz shows.
  const Case cases[] = {{49'999'999, 0x08, 0x02, 0xdf},  {50'000'000, 0x08, 0x02, 0xbe},
                        {74'999'999, 0x08, 0x02, 0x58},  {75'000'000, 0x00, 0x02, 0x44},
                        {310'000'000, 0x00, 0x41, 0x00}, {649'999'999, 0x00, 0x40, 0x00},
                        {650'000'000, 0x00, 0x40, 0x00}, {1'500'000'000, 0x00, 0x40, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lo_freq);
    TunerRig t;
    t.init();
    // set_freq adds the IF again, so it is taken off here: 50,000,000 - 3,570,000 = 46,430,000 Hz
    // tunes the LO to exactly 50 MHz.
    ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, c.lo_freq - 3'570'000));
    // The band set-up comes first in the log, in this order. The crystal test below relies on it
    // when it picks the write to 0x10 by index 3.
    const Step band[] = {{0x17, 0x08, c.open_d}, {0x1a, 0xc3, c.rf_mux_ploy}, {0x1b, 0xff, c.tf_c},
                         {0x10, 0x0b, 0x00},  // high-cap crystal: xtal_cap0p without 0x08
                         {0x08, 0x3f, 0x00},     {0x09, 0x3f, 0x00}};
    expect_bits(t.writes(), 0, band);
  }
}

TEST(R82xxSetFreq, CrystalCapacitanceChoosesTheBandsCapBits) {
  struct Case {
    XtalCap cap;
    std::uint8_t bits;  // at 100 MHz: cap20p 0x01, cap10p 0x01, cap0p 0x00
  };
  // Low-cap settings add 0x08 to the row's capacitor bits, so 20p gives 0x01 | 0x08 = 0x09. 30p
  // gives the same result as 20p, and the high-cap setting leaves 0x08 clear.
  const Case cases[] = {{XtalCap::XtalLowCap30p, 0x09}, {XtalCap::XtalLowCap20p, 0x09},
                        {XtalCap::XtalLowCap10p, 0x09}, {XtalCap::XtalLowCap0p, 0x08},
                        {XtalCap::XtalHighCap0p, 0x00}};
  for (const Case& c : cases) {
    TunerRig t;
    t.init();
    // Set after init, because init itself leaves the selection at XtalHighCap0p.
    t.tuner.xtal_cap_sel = c.cap;
    ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, 96'430'000));
    EXPECT_EQ(t.writes()[3].value & 0x0b, c.bits) << to_string(c.cap);
  }
  // At 100 MHz the 20p and 10p bits are both 0x01 and cannot be told apart. The 50 MHz row has
  // 0x02 for 20p, so 0x02 | 0x08 = 0x0a proves which column was read.
  TunerRig t;
  t.init();
  t.tuner.xtal_cap_sel = XtalCap::XtalLowCap20p;
  ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, 46'430'000));  // lo 50 MHz row: cap20p 0x02
  EXPECT_EQ(t.writes()[3].value & 0x0b, 0x0a);
}

struct InputCase {
  std::string name;
  R82xxChip chip;
  BlogVariant blog;
  std::uint32_t freq;
  std::uint64_t lo_freq;
  // Empty when the model has no input switching and last_input_sel is expected to stay unset.
  std::optional<TunerInput> input;
  std::optional<bool> gpio5;  // empty: GPIO 5 not touched
};

TEST(R82xxSetFreq, InputSelectionAndUpconversionByModel) {
  using enum R82xxChip;
  using enum TunerInput;
  // Below 28.8 MHz the Blog models tune 28.8 MHz higher: 7,000,000 + 28,800,000 + 3,570,000 =
  // 39,370,000. At exactly 28.8 MHz the HF input is still used but nothing is added, hence
  // 32,370,000. A V4 paired with an R820T gets neither the shift nor the switching, whereas the
  // V4L rows behave alike on both chips.
  const InputCase cases[] = {
      {"R820T none", R820T, BlogVariant::None, 100'000'000, 103'570'000, {}, {}},
      {"R828D at 345 MHz", R828D, BlogVariant::None, 345'000'000, 348'570'000, Cable1, {}},
      {"R828D above 345 MHz", R828D, BlogVariant::None, 345'000'001, 348'570'001, AirIn, {}},
      {"V4 HF below the edge", R828D, BlogVariant::V4, 7'000'000, 39'370'000, Cable2, false},
      {"V4 at 28.8 MHz", R828D, BlogVariant::V4, 28'800'000, 32'370'000, Cable2, false},
      {"V4 VHF", R828D, BlogVariant::V4, 250'000'000, 253'570'000, Cable1, true},
      {"V4 UHF", R828D, BlogVariant::V4, 250'000'001, 253'570'001, AirIn, true},
      {"V4 with an R820T", R820T, BlogVariant::V4, 7'000'000, 10'570'000, {}, {}},
      {"V4L HF", R820T, BlogVariant::V4L, 7'000'000, 39'370'000, Cable1, false},
      {"V4L at 28.8 MHz", R828D, BlogVariant::V4L, 28'800'000, 32'370'000, Cable1, false},
      {"V4L above", R828D, BlogVariant::V4L, 28'800'001, 32'370'001, AirIn, true},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    TunerRig t(c.chip, c.blog);
    t.init();
    // Created after init so that the log index below counts set_freq's own info lines.
    LogCapture logs;
    ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, c.freq));
    EXPECT_EQ(logs.texts(LogLevel::info)[1], fmt::format("set_freq - lo_freq: {}", c.lo_freq));
    EXPECT_EQ(t.tuner.last_input_sel, c.input);
    EXPECT_EQ(t.rig.chip->gpio_output(5), c.gpio5);
    if (!c.gpio5) {
      EXPECT_EQ(t.gpio_transfers(), 0u);
    }
    const std::uint8_t r05 = t.slave().reg(0x05);
    const std::uint8_t r06 = t.slave().reg(0x06);
    if (c.blog == BlogVariant::None && c.input) {
      EXPECT_EQ(r05 & 0x60, *c.input == Cable1 ? 0x60 : 0x00);
    }
    // On the V4 the three inputs differ in two registers: Cable1 sets 0x40 and 0x20 in 0x05,
    // Cable2 sets 0x20 there and 0x08 in 0x06, and AirIn clears all three bits.
    if (c.blog == BlogVariant::V4 && c.input) {
      EXPECT_EQ(r06 & 0x08, *c.input == Cable2 ? 0x08 : 0x00);
      EXPECT_EQ(r05 & 0x40, *c.input == Cable1 ? 0x40 : 0x00);
      EXPECT_EQ(r05 & 0x20, *c.input == AirIn ? 0x00 : 0x20);
    }
    if (c.blog == BlogVariant::V4L) {
      EXPECT_EQ(r05 & 0x60, *c.input == Cable1 ? 0x60 : 0x00);
    }
    if (!c.input) {
      // No input switching: nothing after the PLL's last write (auto-tune 8 kHz on 0x1a).
      EXPECT_EQ(t.writes().back(), (RegWrite{0x1a, t.slave().reg(0x1a)}));
      EXPECT_EQ(t.writes().back().value & 0x08, 0x08);
    }
  }
}

TEST(R82xxSetFreq, HfPathIsSetOnEveryCallInputOnlyWhenTheBandChanges) {
  for (BlogVariant blog : {BlogVariant::V4, BlogVariant::V4L}) {
    SCOPED_TRACE(to_string(blog));
    TunerRig t(R82xxChip::R828D, blog);
    t.init();
    ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, 7'000'000));
    EXPECT_GT(t.gpio_transfers(), 0u);
    t.rig.chip->clear_log();

    // 14 MHz stays on the HF input, so neither GPIO 5 nor the input bits are written again.
    ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, 14'000'000));
    EXPECT_EQ(t.gpio_transfers(), 0u);
    EXPECT_FALSE(t.wrote(0x05));
    EXPECT_FALSE(t.wrote(0x06));
    const auto w = t.writes();
    ASSERT_GE(w.size(), 2u);
    // The band set-up writes 0x1a and 0x1b near the start of the same call, so the HF values have
    // to come last to remain in force. That is why they are repeated even when the input stays the
    // same.
    EXPECT_EQ(w[w.size() - 2].reg, 0x1a);
    EXPECT_EQ(w[w.size() - 2].value & 0xc3, 0x40);
    EXPECT_EQ(w.back(), (RegWrite{0x1b, 0x00}));
    t.rig.chip->clear_log();

    ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, 400'000'000));
    // One set_gpio_bit call, which is three read-modify-writes of two transfers each.
    EXPECT_EQ(t.gpio_transfers(), 6u);
    EXPECT_EQ(t.rig.chip->gpio_output(5), true);
    EXPECT_TRUE(t.wrote(0x05));
  }
}

TEST(R82xxSetFreq, R828dWithoutBlogWritesItsInputOnceInTheSameBand) {
  TunerRig t(R82xxChip::R828D);
  t.init();
  ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, 400'000'000));
  EXPECT_TRUE(t.wrote(0x05));
  t.rig.chip->clear_log();
  ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, 500'000'000));
  EXPECT_FALSE(t.wrote(0x05));
  // The log is not cleared before this call: the check above has shown that it holds no write to
  // 0x05 yet.
  ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, 300'000'000));
  EXPECT_TRUE(t.wrote(0x05));
  EXPECT_EQ(t.tuner.last_input_sel, TunerInput::Cable1);
}

TEST(R82xxSetFreq, V4NotchFollowsTheBroadcastBands) {
  struct Case {
    std::uint32_t freq;
    std::uint8_t bit;
  };
  // The bands include both edges: 85,000,000 and 112,000,000 Hz clear the bit, one hertz outside
  // sets it. It is the same bit of 0x17 that the band row writes, so on the V4 the notch decision
  // must have the last word.
  const Case cases[] = {{2'200'000, 0x00},   {2'200'001, 0x08},   {84'999'999, 0x08}, {85'000'000, 0x00},
                        {112'000'000, 0x00}, {112'000'001, 0x08}, {172'000'000, 0x00}, {242'000'000, 0x00},
                        {242'000'001, 0x08}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freq);
    TunerRig t(R82xxChip::R828D, BlogVariant::V4);
    t.init();
    ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, c.freq));
    EXPECT_EQ(t.slave().reg(0x17) & 0x08, c.bit);
  }
}

TEST(R82xxSetFreq, FailedInputSwitchKeepsTheOldSelection) {
  TunerRig t(R82xxChip::R828D, BlogVariant::V4);
  t.init();
  ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, 100'000'000));
  // Fail the GPIO pin's last write when switching to UHF.
  TunerRig probe(R82xxChip::R828D, BlogVariant::V4);
  // A second tuner with the same history sends the same transfers, so the position found in its
  // log holds for the tuner under test.
  probe.init();
  ASSERT_TRUE(probe.tuner.set_freq(probe.rig.dev, 100'000'000));
  probe.rig.chip->clear_log();
  ASSERT_TRUE(probe.tuner.set_freq(probe.rig.dev, 400'000'000));
  const auto log = probe.rig.chip->log();
  std::size_t last_gpio = 0;
  // The high byte of the index is the block number, and 2 is the sys block with the GPIO
  // registers. Reads (0x0200) and writes (0x0210) both match, so the loop ends on the pin's final
  // write.
  for (std::size_t i = 0; i < log.size(); ++i)
    if ((log[i].setup.index >> 8) == 2) last_gpio = i;

  // Clearing restarts the transfer count, which makes last_gpio the same position here as in the
  // probe's cleared log.
  t.rig.chip->clear_log();
  t.rig.chip->fail_at(last_gpio, {usb::TransferErrorKind::stall});
  EXPECT_FALSE(t.tuner.set_freq(t.rig.dev, 400'000'000));
  // The selection changes only after the switch has gone through. Recording AirIn here would make
  // the next UHF call skip the switch as already done.
  EXPECT_EQ(t.tuner.last_input_sel, TunerInput::Cable1);
}

TEST(R82xxPll, LoAbove8BitsOfNintIsRefusedNotWrapped) {
  // With nint kept to 8 bits, 1,850 MHz (nint 4111) was programmed as nint 15 and reported success.
  TunerRig t;
  t.init();
  LogCapture logs;
  // 4111 is 16 * 256 + 15, so its low eight bits alone would look like a valid 15. The full value
  // has to be checked before it is narrowed.
  auto r = t.tuner.set_pll(t.rig.dev, 1'850'000'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[R82xx] No valid PLL values for 1850000000 Hz!");
  EXPECT_EQ(logs.texts(LogLevel::info).back(), "nint: 4111");
  EXPECT_EQ(t.writes().back().reg, 0x10) << "nothing written after the divider";

  // The refusal leaves the tuner usable: an LO the divider can reach still tunes and locks
  // afterwards.
  ASSERT_TRUE(t.tuner.set_pll(t.rig.dev, 1'766'000'000));
  EXPECT_TRUE(t.tuner.has_lock);
}

TEST(R82xxPll, CentreNearTheTopOfThe32BitRangeIsRefusedNotWrapped) {
  // freq + int_freq used to wrap in 32 bits: 4,291,400,000 + 3,570,000 became 2,704 Hz.
  TunerRig t;
  t.init();
  // The 32-bit sum wraps from 4,291,397,296 Hz upwards, so both values lie in the wrapping range.
  // The largest must be reported as 4,298,537,295 Hz, which needs the 64-bit sum.
  for (std::uint32_t f : {4'291'400'000u, 4'294'967'295u}) {
    auto r = t.tuner.set_freq(t.rig.dev, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("[R82xx] No valid PLL values for {} Hz!", std::uint64_t{f} + 3'570'000));
  }
}

TEST(R82xxPll, ZeroCrystalIsRefusedInsteadOfDividingByZero) {
  // A correction of -1,000,000 ppm makes the corrected crystal 0.
  TunerRig t;
  t.init();
  // Comes after init, since init runs the PLL for its calibration and needs a working crystal
  // value.
  t.tuner.set_xtal_freq(0);
  auto r = t.tuner.set_freq(t.rig.dev, 100'000'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[R82xx] No valid PLL values for 103570000 Hz!");
}

TEST(R82xxPll, UnlockedPllRetriesWithMoreCurrentAndStillSucceeds) {
  TunerRig t;
  t.init();
  t.slave().set_locked(false);
  LogCapture logs;
  // A missing lock is not an error: the call succeeds, and has_lock together with the log line is
  // how the caller learns of it.
  ASSERT_TRUE(t.tuner.set_pll(t.rig.dev, 100'000'000));
  EXPECT_FALSE(t.tuner.has_lock);
  EXPECT_EQ(logs.texts(LogLevel::info).back(), "[R82xx] PLL not locked!");
  const auto w = t.writes();
  // The raised current is the last write here. The closing write to 0x1a, seen in the second half
  // of the test, is made once the PLL has locked.
  EXPECT_EQ(w.back().reg, 0x12);
  EXPECT_EQ(w.back().value & 0xe0, 0x80);

  t.slave().lock_after_current_raise(true);
  t.rig.chip->clear_log();
  ASSERT_TRUE(t.tuner.set_pll(t.rig.dev, 100'000'000));
  EXPECT_TRUE(t.tuner.has_lock);
  // clear_log does not reset this counter, so it includes both set_pll calls with three reads
  // each: 3 + 3 + 3 = 9.
  EXPECT_EQ(t.slave().status_reads(), 3u + 6u);  // init's 3, then vco, lock, lock
  EXPECT_EQ(t.writes().back().reg, 0x1a);
}

// The pair (lna, mixer) first reaching the gain in the order (0,0), (1,0), (1,1), (2,1), ...
TEST(R82xxGain, ManualGainChangesIndicesExactlyAtTheListedPoints) {
  // A point is one more than the gain total reached so far. The pair (1,1) totals 14, so it serves
  // requests from 10 to 14, and 15 is the first to need (2,1).
  const std::int32_t points[] = {1,   10,  15,  28,  38,  78,  88,  126, 145, 158, 167, 198, 208, 230, 255,
                                 281, 298, 329, 339, 365, 373, 387, 403, 422, 435, 440, 446, 481, 484, 497};
  TunerRig t;
  t.init();
  // Reads the indices from the chip model, not from the shadow. It uses EXPECT because a gtest
  // ASSERT returns without a value and does not compile in a lambda that returns one.
  auto pair_for = [&](std::int32_t g) {
    EXPECT_TRUE(t.tuner.set_gain(t.rig.dev, TunerGain::manual(g)));
    return std::pair{t.slave().reg(0x05) & 0x0f, t.slave().reg(0x07) & 0x0f};
  };
  EXPECT_EQ(pair_for(-100), std::pair(0, 0));
  EXPECT_EQ(pair_for(0), std::pair(0, 0));
  int step = 0;
  for (std::int32_t g : points) {
    SCOPED_TRACE(g);
    const auto before = pair_for(g - 1);
    const auto at = pair_for(g);
    EXPECT_NE(before, at);
    // Setting the same gain again must not move the pair. For the last point it asks for 1497
    // instead, to show that the indices stop at 15.
    EXPECT_EQ(at, pair_for(g + (g == 497 ? 1000 : 0)));
    ++step;
    // The LNA goes first and the mixer follows, so odd steps raise the LNA: step 3 gives LNA 2 and
    // mixer 1, step 4 gives 2 and 2.
    const int lna = std::min(15, (step + 1) / 2);
    const int mix = std::min(15, step / 2);
    EXPECT_EQ(at, std::pair(lna, step == 30 ? 15 : mix));
  }
  EXPECT_EQ(pair_for(9), std::pair(1, 0));
  EXPECT_EQ(pair_for(496), std::pair(15, 14));
  EXPECT_EQ(pair_for(100000), std::pair(15, 15));
}

TEST(R82xxGain, ManualAndAutoWriteTheirControlBits) {
  TunerRig t;
  t.init();
  ASSERT_TRUE(t.tuner.set_gain(t.rig.dev, TunerGain::manual(200)));
  // 200 tenths: LNA 6, mixer 6 (running total 207).
  const Step manual[] = {{0x05, 0x10, 0x10}, {0x07, 0x10, 0x00}, {0x0c, 0x9f, 0x08}, {0x05, 0x0f, 6}, {0x07, 0x0f, 6}};
  expect_bits(t.writes(), 0, manual);
  EXPECT_EQ(t.writes().size(), 5u);
  EXPECT_EQ(t.slave().status_reads(), 3u + 1u) << "one 4-byte status read between";

  t.rig.chip->clear_log();
  ASSERT_TRUE(t.tuner.set_gain(t.rig.dev, TunerGain::automatic()));
  // The two 0x10 bits are the reverse of manual mode, and no index is written, so three writes
  // remain of the five.
  const Step automatic[] = {{0x05, 0x10, 0x00}, {0x07, 0x10, 0x10}, {0x0c, 0x9f, 0x0b}};
  expect_bits(t.writes(), 0, automatic);
  EXPECT_EQ(t.writes().size(), 3u);
}

TEST(R82xxGain, GainListAndReadBack) {
  const std::vector<std::int32_t> gains = {0,   9,   14,  27,  37,  77,  87,  125, 144, 157,
                                           166, 197, 207, 229, 254, 280, 297, 328, 338, 364,
                                           372, 386, 402, 421, 434, 439, 445, 480, 496};
  TunerRig t;
  EXPECT_EQ(t.tuner.get_gains(), gains);
  // Asked twice to show that the list is built afresh and does not grow; the transfer count then
  // shows that it needs neither init nor the chip.
  EXPECT_EQ(t.tuner.get_gains(), gains);
  EXPECT_EQ(t.rig.chip->transfer_count(), 0u);

  t.init();
  ASSERT_TRUE(t.tuner.set_gain(t.rig.dev, TunerGain::manual(200)));  // VGA fixed at index 8
  // The chip model reports LNA index 2 and mixer index 1, not the indices just set. The expected
  // 190 therefore proves that get_gain works from the status read and does not echo the requested
  // 200.
  t.slave().set_gain_status(2, 1);
  // LNA 0+9+13, mixer 0+5, VGA 0+26+26+30+42+35+24+13+14, base -47.
  EXPECT_EQ(t.tuner.get_gain(t.rig.dev), std::int32_t{22 + 5 + 210 - 47});
}

TEST(R82xxBandwidth, FourRangesGiveTheirIfAndFilter) {
  struct Case {
    std::int32_t bw;
    std::uint32_t int_freq;
    std::uint8_t reg_0a, reg_0b;
  };
  // The upper limits belong to the lower range: 7,000,000 takes 0x2a, one hertz more takes 0x0b.
  // Up to 2,430,000 Hz the IF moves with the bandwidth, for example 2,650,000 - 1,025,000 =
  // 1,625,000. 300,000 and the negative value both end on the same narrow filter.
  const Case cases[] = {
      {8'000'000, 4'570'000, 0x10, 0x0b}, {7'000'001, 4'570'000, 0x10, 0x0b}, {7'000'000, 4'570'000, 0x10, 0x2a},
      {6'000'001, 4'570'000, 0x10, 0x2a}, {6'000'000, 3'570'000, 0x10, 0x6b}, {2'430'001, 3'570'000, 0x10, 0x6b},
      {2'430'000, 1'815'000, 0x00, 0x8f}, {2'000'000, 2'650'000 - 1'025'000, 0x00, 0xaf},
      {1'700'000, 2'300'000 - 850'000, 0x00, 0xef}, {300'000, 2'125'000, 0x00, 0xe6},
      {-5, 2'125'000, 0x00, 0xe6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bw);
    TunerRig t;
    t.init();
    ASSERT_TRUE(t.tuner.set_bandwidth(t.rig.dev, c.bw, 2'048'000));
    EXPECT_EQ(t.tuner.get_if_freq(), c.int_freq);
    const auto w = t.writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].reg, 0x0a);
    EXPECT_EQ(w[0].value & 0x10, c.reg_0a);
    EXPECT_EQ(w[1].reg, 0x0b);
    // Bit 0x10 of register 0x0b is left out of the comparison, as in the filter table.
    EXPECT_EQ(w[1].value & 0xef, c.reg_0b & 0xef);
  }
}

TEST(R82xxExit, StandbyOnlyAfterInit) {
  TunerRig t;
  // Before init, exit reports success without touching the bus.
  ASSERT_TRUE(t.tuner.exit(t.rig.dev));
  EXPECT_EQ(t.rig.chip->transfer_count(), 0u);

  t.init();
  ASSERT_TRUE(t.tuner.exit(t.rig.dev));
  // Whole register values are compared here, not masked bits, so the result must not depend on the
  // tuning state before exit.
  EXPECT_EQ(t.writes(), (std::vector<RegWrite>{{0x06, 0xb1}, {0x05, 0xa0}, {0x07, 0x3a}, {0x08, 0x40},
                                               {0x09, 0xc0}, {0x0a, 0x36}, {0x0c, 0x35}, {0x0f, 0x68},
                                               {0x11, 0x03}, {0x17, 0xf4}, {0x19, 0x0c}}));
  EXPECT_TRUE(t.tuner.init_done);
}

TEST(R82xxRecord, TalksToTheR828dAtItsAddressAndReportsItsInfo) {
  TunerRig t(R82xxChip::R828D);
  t.init();
  EXPECT_EQ(t.tuner.get_info(), r828d_info());
  EXPECT_EQ(t.tuner.get_xtal_freq(), 16'000'000u);
  t.tuner.set_xtal_freq(16'000'016);
  EXPECT_EQ(t.tuner.get_xtal_freq(), 16'000'016u);
  ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, 100'000'000));
  EXPECT_TRUE(i2c_writes(t.rig.chip->log(), 0x34).empty());
  EXPECT_FALSE(i2c_writes(t.rig.chip->log(), 0x74).empty());
}

TEST(R82xxRecord, DebugRenderingNamesEveryFieldInOrder) {
  TunerRig t(R82xxChip::R828D, BlogVariant::V4L);
  t.init();
  ASSERT_TRUE(t.tuner.set_freq(t.rig.dev, 100'000'000));
  // The cast picks the formatter of the base class, so the text has to come through the Tuner
  // interface.
  const std::string s = fmt::format("{}", static_cast<const Tuner&>(t.tuner));
  EXPECT_TRUE(s.starts_with("R82xx { info: TunerInfo { id: \"r828d\", name: \"Rafael Micro R828D\", i2c_addr: 0x74, "
                            "check_addr: 0x00, check_val: 0x69 }, regs: [0x"))
      << s;
  std::size_t at = 0;
  for (std::string_view field :
       {"regs: ", "int_freq: 3570000", "xtal_cap_sel: XtalHighCap0p", "xtal: 16000000", "use_predetect: false",
        "has_lock: true", "fil_cal_code: 0", "init_done: true", "chip: R828D", "i2c_addr: 0x74", "blog: V4L",
        "last_input_sel: Some(AirIn)"}) {
    // Searching from the previous match enforces the order. It also makes the second "i2c_addr:
    // 0x74" the one after the chip field, since the info part at the front contains the same text.
    const auto pos = s.find(field, at);
    ASSERT_NE(pos, std::string::npos) << field << " in " << s;
    at = pos;
  }
}

TEST(NoTunerTest, EverythingSucceedsAndNothingMoves) {
  Rig rig;
  NoTuner n;
  EXPECT_EQ(n.debug_string(), "NoTuner");
  EXPECT_TRUE(n.init(rig.dev));
  EXPECT_EQ(n.get_info(), TunerInfo{});
  EXPECT_TRUE(n.get_gains().empty());
  EXPECT_EQ(n.get_gain(rig.dev), 0);
  EXPECT_TRUE(n.set_gain(rig.dev, TunerGain::manual(100)));
  EXPECT_TRUE(n.set_freq(rig.dev, 100'000'000));
  EXPECT_TRUE(n.set_bandwidth(rig.dev, 1'000'000, 2'048'000));
  n.set_xtal_freq(28'800'000);
  // The value just set is ignored, so the getter still reports 0.
  EXPECT_EQ(n.get_xtal_freq(), 0u);
  EXPECT_EQ(n.get_if_freq(), 0u);
  EXPECT_TRUE(n.exit(rig.dev));
  EXPECT_EQ(rig.chip->transfer_count(), 0u);
}

TEST(R82xxBits, ReversalTable) {
  EXPECT_EQ(r82xx_bit_reverse(0x01), 0x80);
  EXPECT_EQ(r82xx_bit_reverse(0x96), 0x69);
  EXPECT_EQ(r82xx_bit_reverse(0xf0), 0x0f);
  // Reversing twice must give back the byte, for all 256 values. The counter is an int because an
  // 8-bit one would wrap before reaching 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(r82xx_bit_reverse(r82xx_bit_reverse(static_cast<std::uint8_t>(b))), b);
}

}  // namespace
