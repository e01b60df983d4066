/*
 * Drives an R82xx tuner through masked register writes: each change is merged into a shadow copy
 * of the write-only registers and then sent over I2C. init loads the start values, calibrates the
 * filter at 56 MHz and writes the fixed setup, so it comes before tuning. set_bandwidth chooses
 * the filter and the intermediate frequency, which the next set_freq adds to the wanted centre.
 * set_freq then writes the band settings, programs the PLL and selects the antenna input, in that
 * order, because the input step overrides some of the band settings.
 */
#include "rtlsdr_driver/tuners/r82xx.h"

#include <algorithm>

#include "rtlsdr_driver/log.h"

namespace orvek::rtlsdr {

namespace {

using Write = std::array<std::uint8_t, 3>;  // register, mask, value

// Counts data bytes only. The register byte comes on top, which is why write_regs uses a buffer of
// one more.
constexpr std::size_t kMaxI2cData = 8;
// The range spans exactly one octave and its upper end is excluded, so at most one power-of-two
// divider in set_pll can bring a frequency into it.
constexpr std::uint32_t kVcoMinKhz = 1'770'000;
constexpr std::uint32_t kVcoMaxKhz = 3'540'000;
constexpr std::uint32_t kCalibrationFreq = 56'000'000;
constexpr std::uint32_t kDefaultIf = 3'570'000;
constexpr std::uint32_t kHfUpconvert = 28'800'000;  // the Blog models' HF upconverter, and their HF band edge
constexpr std::uint32_t kR828dCableEdge = 345'000'000;

// One row holds the settings from start_mhz up to the next row's start. set_freq writes open_d to
// register 0x17, rf_mux_ploy to 0x1a, tf_c to 0x1b and one of the capacitor values to 0x10.
struct FreqRange {
  std::uint32_t start_mhz;
  std::uint8_t open_d, rf_mux_ploy, tf_c, xtal_cap20p, xtal_cap10p, xtal_cap0p;
};

// Rows must stay in ascending order, since set_freq keeps the last one whose start is not above
// the LO. The row starting at 0 guarantees a match.
constexpr FreqRange kFreqRanges[] = {
    {0, 0x08, 0x02, 0xdf, 0x02, 0x01, 0x00},   {50, 0x08, 0x02, 0xbe, 0x02, 0x01, 0x00},
    {55, 0x08, 0x02, 0x8b, 0x02, 0x01, 0x00},  {60, 0x08, 0x02, 0x7b, 0x02, 0x01, 0x00},
    {65, 0x08, 0x02, 0x69, 0x02, 0x01, 0x00},  {70, 0x08, 0x02, 0x58, 0x02, 0x01, 0x00},
    {75, 0x00, 0x02, 0x44, 0x02, 0x01, 0x00},  {80, 0x00, 0x02, 0x44, 0x02, 0x01, 0x00},
    {90, 0x00, 0x02, 0x34, 0x01, 0x01, 0x00},  {100, 0x00, 0x02, 0x34, 0x01, 0x01, 0x00},
    {110, 0x00, 0x02, 0x24, 0x01, 0x01, 0x00}, {120, 0x00, 0x02, 0x24, 0x01, 0x01, 0x00},
    {140, 0x00, 0x02, 0x14, 0x01, 0x01, 0x00}, {180, 0x00, 0x02, 0x13, 0x00, 0x00, 0x00},
    {220, 0x00, 0x02, 0x13, 0x00, 0x00, 0x00}, {250, 0x00, 0x02, 0x11, 0x00, 0x00, 0x00},
    {280, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}, {310, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00},
    {450, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00}, {588, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00},
    {650, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00},
};

// Entry i is what moving from index i-1 to i adds, in tenths of a dB, so the gain at an index is
// the sum up to and including it. LNA index 3 gives 0 + 9 + 13 + 40 = 62.
constexpr std::int32_t kLnaGainSteps[16] = {0, 9, 13, 40, 38, 13, 31, 22, 26, 31, 26, 14, 19, 5, 35, 13};
// The last step is negative: mixer index 15 gives less gain than index 14.
constexpr std::int32_t kMixerGainSteps[16] = {0, 5, 10, 10, 19, 9, 10, 25, 17, 10, 8, 16, 13, 6, 3, -8};
constexpr std::int32_t kVgaGainSteps[16] = {0, 26, 26, 30, 42, 35, 24, 13, 14, 32, 36, 34, 35, 37, 35, 36};
constexpr std::int32_t kVgaBaseGain = -47;

// Must stay in descending order, because set_bandwidth keeps the last entry that is still wide
// enough.
constexpr std::int32_t kIfLowPass[10] = {1700000, 1600000, 1550000, 1450000, 1200000,
                                         900000,  700000,  550000,  450000,  350000};

// Entry i is i with its four bits in reverse order: 3 (0011) gives 12 (1100).
constexpr std::uint8_t kNibbleReverse[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

constexpr Write kStandardSetup[] = {{0x0c, 0x0f, 0x00}, {0x13, 0x3f, 0x31}, {0x1d, 0x38, 0x00}};

constexpr Write kCalibrationStart[] = {{0x0b, 0x60, 0x60}, {0x0f, 0x04, 0x04}, {0x10, 0x03, 0x00}};
constexpr Write kCalibrationTrigger[] = {{0x0b, 0x10, 0x10}, {0x0b, 0x04, 0x00}};

// After the calibration; register 0x0a is written first, with the code found.
constexpr Write kFilterSetup[] = {{0x0b, 0xef, 0x6b}, {0x07, 0x80, 0x00}, {0x06, 0x30, 0x10}, {0x1e, 0x60, 0x60},
                                  {0x05, 0x80, 0x00}, {0x1f, 0x80, 0x00}, {0x0f, 0x80, 0x00}, {0x19, 0x60, 0x60}};

// Order matters here, as some registers occur more than once with overlapping masks. Bits 0x30 of
// 0x1a are first set to 0x30 and later to 0x20, so merging or sorting the entries would drop the
// intermediate states.
constexpr Write kSystemSetup[] = {
    {0x1d, 0xc7, 0xc5}, {0x1c, 0xf8, 0x20}, {0x0d, 0xff, 0x53}, {0x0e, 0xff, 0x75}, {0x05, 0x60, 0x00},
    {0x06, 0x08, 0x00}, {0x11, 0x38, 0x38}, {0x17, 0x30, 0x30}, {0x0a, 0x60, 0x40}, {0x1d, 0x38, 0x00},
    {0x1c, 0x04, 0x00}, {0x06, 0x40, 0x00}, {0x1a, 0x30, 0x30}, {0x1d, 0x38, 0x18}, {0x1c, 0x04, 0x04},
    {0x1e, 0x1f, 0x0e}, {0x1a, 0x30, 0x20}, {0x10, 0x04, 0x04},
};

// Full masks make these values independent of what the shadow held before. The shadow holds them
// afterwards, so normal operation needs init again.
constexpr Write kStandby[] = {{0x06, 0xff, 0xb1}, {0x05, 0xff, 0xa0}, {0x07, 0xff, 0x3a}, {0x08, 0xff, 0x40},
                              {0x09, 0xff, 0xc0}, {0x0a, 0xff, 0x36}, {0x0c, 0xff, 0x35}, {0x0f, 0xff, 0x68},
                              {0x11, 0xff, 0x03}, {0x17, 0xff, 0xf4}, {0x19, 0xff, 0x0c}};

RtlSdrError no_pll_values(std::uint64_t freq_hz) {
  return RtlSdrError::message(fmt::format("[R82xx] No valid PLL values for {} Hz!", freq_hz));
}

template <typename T>
std::string hex_list(std::span<const T> bytes) {
  std::string out = "[";
  // The width of 4 includes the 0x prefix, so 5 prints as 0x05.
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:#04x}", i ? ", " : "", bytes[i]);
  return out + "]";
}

}  // namespace

// Entry i belongs to register 0x05 + i; register 0x0c, for instance, starts as 0xf5.
const std::array<std::uint8_t, NUM_CACHE_REGS> kR82xxInitArray = {
    0x83, 0x32, 0x75, 0xc0, 0x40, 0xd6, 0x6c, 0xf5, 0x63, 0x75, 0x68, 0x6c, 0x83, 0x80,
    0x00, 0x0f, 0x00, 0xc0, 0x30, 0x48, 0xcc, 0x60, 0x00, 0x54, 0xae, 0x4a, 0xc0};

// These are the running totals set_gain passes through when it raises LNA and mixer in turn: 9,
// then 9 + 5 = 14, then 14 + 13 = 27. The total 483, at LNA 14 and mixer 14, is not listed.
const std::array<std::int32_t, 29> kR82xxGains = {0,   9,   14,  27,  37,  77,  87,  125, 144, 157,
                                                  166, 197, 207, 229, 254, 280, 297, 328, 338, 364,
                                                  372, 386, 402, 421, 434, 439, 445, 480, 496};

// Reverses each nibble through the table and swaps the two: 0x12 becomes 0x48.
std::uint8_t r82xx_bit_reverse(std::uint8_t b) {
  return static_cast<std::uint8_t>(kNibbleReverse[b & 0x0f] << 4 | kNibbleReverse[b >> 4]);
}

std::string_view to_string(R82xxChip c) {
  switch (c) {
    case R82xxChip::R820T: return "R820T";
    case R82xxChip::R828D: return "R828D";
  }
  // Reached only by a value that matches none of the enumerators.
  return "?";
}

std::string_view to_string(XtalCap c) {
  switch (c) {
    case XtalCap::XtalLowCap30p: return "XtalLowCap30p";
    case XtalCap::XtalLowCap20p: return "XtalLowCap20p";
    case XtalCap::XtalLowCap10p: return "XtalLowCap10p";
    case XtalCap::XtalLowCap0p: return "XtalLowCap0p";
    case XtalCap::XtalHighCap0p: return "XtalHighCap0p";
  }
  return "?";
}

std::string_view to_string(TunerInput i) {
  switch (i) {
    case TunerInput::Cable1: return "Cable1";
    case TunerInput::Cable2: return "Cable2";
    case TunerInput::AirIn: return "AirIn";
  }
  return "?";
}

// Transfers use the i2c_addr derived here from the chip type, not the address stored in info.
R82xx::R82xx(TunerInfo info_, R82xxChip chip_, BlogVariant blog_, std::uint32_t xtal_hz)
    : info(std::move(info_)),
      regs(kR82xxInitArray),
      xtal(xtal_hz),
      chip(chip_),
      i2c_addr(chip_ == R82xxChip::R828D ? 0x74 : 0x34),
      blog(blog_) {}

// Prints the shadow and the stored fields without any I2C traffic, so the registers shown are the
// last values handed to write_regs.
std::string R82xx::debug_string() const {
  return fmt::format(
      "R82xx {{ info: TunerInfo {{ id: \"{}\", name: \"{}\", i2c_addr: {:#04x}, check_addr: {:#04x}, check_val: "
      "{:#04x} }}, regs: {}, int_freq: {}, xtal_cap_sel: {}, xtal: {}, use_predetect: {}, has_lock: {}, "
      "fil_cal_code: {}, init_done: {}, chip: {}, i2c_addr: {:#04x}, blog: {}, last_input_sel: {} }}",
      info.id, info.name, info.i2c_addr, info.check_addr, info.check_val,
      hex_list(std::span<const std::uint8_t>(regs)), int_freq, to_string(xtal_cap_sel), xtal, use_predetect,
      has_lock, fil_cal_code, init_done, to_string(chip), i2c_addr, to_string(blog),
      last_input_sel ? fmt::format("Some({})", to_string(*last_input_sel)) : std::string("None"));
}

Result<void> R82xx::write_regs(DeviceHandle& handle, std::uint8_t start, std::span<const std::uint8_t> bytes) {
  // A start below 0x05 would wrap to a huge offset, so callers must keep to the shadowed
  // registers.
  const std::size_t offset = start - kR82xxShadowStart;
  std::copy(bytes.begin(), bytes.end(), regs.begin() + static_cast<std::ptrdiff_t>(offset));
  std::array<std::uint8_t, kMaxI2cData + 1> msg{};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = std::min(kMaxI2cData, bytes.size() - done);
    // Each message names the register its chunk begins at. The 27 bytes of init go out as 8, 8, 8
    // and 3, starting at 0x05, 0x0d, 0x15 and 0x1d.
    msg[0] = static_cast<std::uint8_t>(start + done);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), n, msg.begin() + 1);
    auto r = handle.i2c_write(static_cast<std::uint8_t>(i2c_addr), std::span(msg.data(), n + 1));
    if (!r) return std::unexpected(std::move(r.error()));
    done += n;
  }
  return {};
}

Result<void> R82xx::write_reg_mask(DeviceHandle& handle, std::uint8_t reg, std::uint8_t value, std::uint8_t mask) {
  // Bits outside the mask keep their shadow value. With 0xf5 in register 0x0c, mask 0x0f and value
  // 0x00 send 0xf0. The write goes out even if nothing changes.
  const auto next = static_cast<std::uint8_t>((shadow(reg) & ~mask) | (value & mask));
  return write_regs(handle, reg, std::span(&next, 1));
}

// Writing the lone byte 0x00 sets the register to read from, so index i of the result is register
// i.
Result<std::vector<std::uint8_t>> R82xx::read_regs(DeviceHandle& handle, std::size_t n) {
  const std::uint8_t from = 0x00;
  auto w = handle.i2c_write(static_cast<std::uint8_t>(i2c_addr), std::span(&from, 1));
  if (!w) return std::unexpected(std::move(w.error()));
  std::vector<std::uint8_t> bytes(n);
  auto r = handle.i2c_read(static_cast<std::uint8_t>(i2c_addr), bytes);
  if (!r) return std::unexpected(std::move(r.error()));
  // The status bits decide dividers and calibration: missing bytes must not be taken for zeros.
  if (*r != n) return std::unexpected(short_read_error(*r, n));
  for (auto& b : bytes) b = r82xx_bit_reverse(b);
  return bytes;
}

// A Write holds mask before value, whereas write_reg_mask takes value before mask, hence the
// swapped indexes. The first failure stops the sequence, with the earlier writes already made.
Result<void> R82xx::apply(DeviceHandle& handle, std::span<const Write> writes) {
  for (const Write& w : writes) {
    auto r = write_reg_mask(handle, w[0], w[2], w[1]);
    if (!r) return r;
  }
  return {};
}

Result<void> R82xx::init(DeviceHandle& handle) {
  xtal_cap_sel = XtalCap::XtalHighCap0p;
  // The start values overwrite registers 0x05 and 0x06, which hold the input switches, so the
  // remembered input no longer applies. Without the reset, select_input could skip a switch that
  // is needed.
  last_input_sel.reset();
  use_predetect = false;

  if (auto r = write_regs(handle, kR82xxShadowStart, kR82xxInitArray); !r) return r;

  if (auto r = apply(handle, kStandardSetup); !r) return r;
  int_freq = kDefaultIf;

  // A code of 0x0f counts as a failed calibration and earns one more pass. If the second pass also
  // gives 0x0f, code 0 is used instead.
  for (int pass = 0; pass < 2; ++pass) {
    if (auto r = apply(handle, kCalibrationStart); !r) return r;
    if (auto r = set_pll(handle, kCalibrationFreq); !r) return r;
    if (auto r = apply(handle, kCalibrationTrigger); !r) return r;
    auto status = read_regs(handle, 5);
    if (!status) return std::unexpected(std::move(status.error()));
    fil_cal_code = (*status)[4] & 0x0f;
    if (fil_cal_code != 0x0f) break;
    if (pass == 1) fil_cal_code = 0;
  }

  if (auto r = write_reg_mask(handle, 0x0a, static_cast<std::uint8_t>(0x10 | fil_cal_code), 0x1f); !r) return r;
  if (auto r = apply(handle, kFilterSetup); !r) return r;
  if (auto r = apply(handle, kSystemSetup); !r) return r;

  // Set only after the whole sequence has succeeded; until then exit writes nothing.
  init_done = true;
  return {};
}

Result<void> R82xx::set_pll(DeviceHandle& handle, std::uint64_t freq_hz) {
  // The rounded kHz value serves only the choice of divider and the log. The PLL arithmetic below
  // works from the exact Hz.
  const std::uint64_t freq_khz = (freq_hz + 500) / 1000;
  log(LogLevel::info, target::r82xx, "freq (kHz): {}", freq_khz);

  if (auto r = write_reg_mask(handle, 0x10, 0x00, 0x10); !r) return r;
  if (auto r = write_reg_mask(handle, 0x1a, 0x00, 0x0c); !r) return r;
  if (auto r = write_reg_mask(handle, 0x12, 0x80, 0xe0); !r) return r;

  std::uint64_t mix_div = 128;
  std::uint8_t div_num = 0;
  // Tries dividers 2 to 64, with n as the register code. For 56 MHz, 32 gives 1,792,000 kHz, which
  // is in range, so mix_div is 32 and div_num 4. From 1770 MHz upwards none fits; 128 then stays
  // and the limit on nint refuses the frequency.
  for (std::uint64_t d = 2, n = 0; d <= 64; d *= 2, ++n) {
    const std::uint64_t vco_khz = freq_khz * d;
    if (vco_khz >= kVcoMinKhz && vco_khz < kVcoMaxKhz) {
      mix_div = d;
      div_num = static_cast<std::uint8_t>(n);
      break;
    }
  }

  auto status = read_regs(handle, 5);
  if (!status) return std::unexpected(std::move(status.error()));
  // Bits 4 and 5 of status register 4 are compared with a reference that depends on the model, and
  // the divider code moves by at most one step. Only the code written to 0x10 changes; mix_div
  // stays as chosen.
  const std::uint8_t vco_fine_tune = ((*status)[4] >> 4) & 3;
  const std::uint8_t vco_power_ref = (chip == R82xxChip::R828D || blog == BlogVariant::V4L) ? 1 : 2;
  if (vco_fine_tune > vco_power_ref) --div_num;
  else if (vco_fine_tune < vco_power_ref) ++div_num;
  if (auto r = write_reg_mask(handle, 0x10, static_cast<std::uint8_t>(div_num << 5), 0xe0); !r) return r;

  const std::uint64_t vco_freq = freq_hz * mix_div;
  log(LogLevel::info, target::r82xx, "vco_freq: {}", vco_freq);
  // A zero crystal (a correction of -1e6 ppm) would divide by zero; no divider can serve it.
  const std::uint64_t nint = xtal == 0 ? UINT64_MAX : vco_freq / (2 * std::uint64_t{xtal});
  log(LogLevel::info, target::r82xx, "nint: {}", nint);
  // The limit is 63 for a reference of 2 and 127 for a reference of 1. The check also guarantees
  // that the narrowing to 8 bits below loses nothing.
  if (nint > 128u / vco_power_ref - 1) return std::unexpected(no_pll_values(freq_hz));

  // What remains after nint whole steps of twice the crystal, in kHz. At 56 MHz with a 28.8 MHz
  // crystal, nint is 31 and the rest is 1792 - 1785.6 MHz, that is 6400.
  std::uint32_t vco_fra = static_cast<std::uint32_t>((vco_freq - 2 * std::uint64_t{xtal} * nint) / 1000);

  // Splits nint into 13 + 4 * ni + si, with si in the top two bits of the register. For nint 31
  // the offset is 18, so ni is 4, si is 2 and the register gets 4 + 128 = 0x84.
  const auto offset = static_cast<std::int8_t>(static_cast<int>(nint) - 13);
  const auto ni = static_cast<std::int8_t>(offset / 4);
  const auto si = static_cast<std::int8_t>(offset - 4 * ni);
  const auto pll_reg = static_cast<std::uint8_t>(ni + 64 * si);
  log(LogLevel::info, target::r82xx, "ni: {}, si: {}, reg: {}", ni, si, pll_reg);
  if (auto r = write_reg_mask(handle, 0x14, pll_reg, 0xff); !r) return r;

  std::uint16_t sdm = 0;
  // With no remainder, bit 0x08 of register 0x12 is set and the fraction is written as 0;
  // otherwise the bit is cleared and the fraction worked out.
  if (vco_fra == 0) {
    if (auto r = write_reg_mask(handle, 0x12, 0x08, 0x08); !r) return r;
  } else {
    if (auto r = write_reg_mask(handle, 0x12, 0x00, 0x08); !r) return r;
    const std::uint32_t ref_khz = (xtal + 500) / 1000;
    std::uint32_t n_sdm = 2;
    // Builds the 16-bit fraction vco_fra / (2 * ref_khz) by successive approximation: each round
    // halves the step, and a step that fits is subtracted and sets its bit. For 6400 of 57600 kHz
    // the result is 7282, close to 65536 / 9. The break ends the search at the lowest bits, before
    // the step can shrink to nothing.
    while (vco_fra > 1) {
      const std::uint32_t step = (2 * ref_khz) / n_sdm;
      if (vco_fra > step) {
        sdm = static_cast<std::uint16_t>(sdm + 32768 / (n_sdm / 2));
        if (n_sdm >= 32768) break;
        vco_fra -= step;
      }
      n_sdm <<= 1;
    }
  }
  if (auto r = write_reg_mask(handle, 0x16, static_cast<std::uint8_t>(sdm >> 8), 0xff); !r) return r;
  if (auto r = write_reg_mask(handle, 0x15, static_cast<std::uint8_t>(sdm & 0xff), 0xff); !r) return r;

  status = read_regs(handle, 5);
  if (!status) return std::unexpected(std::move(status.error()));
  // Bit 0x40 of status register 2 reports the lock. If it is clear, register 0x12 is written once
  // more and the status read a second time.
  bool locked = ((*status)[2] & 0x40) != 0;
  if (!locked) {
    if (auto r = write_reg_mask(handle, 0x12, 0x80, 0xe0); !r) return r;
    status = read_regs(handle, 5);
    if (!status) return std::unexpected(std::move(status.error()));
    locked = ((*status)[2] & 0x40) != 0;
  }
  if (locked) {
    has_lock = true;
    return write_reg_mask(handle, 0x1a, 0x08, 0x08);
  }
  log(LogLevel::info, target::r82xx, "[R82xx] PLL not locked!");
  // A missing lock is not an error: the call succeeds, and only has_lock and the log tell the
  // caller.
  has_lock = false;
  return {};
}

Result<void> R82xx::set_freq(DeviceHandle& handle, std::uint32_t freq_hz) {
  log(LogLevel::info, target::r82xx, "set_freq - freq: {}", freq_hz);
  const bool upconvert = blog == BlogVariant::V4L || (blog == BlogVariant::V4 && chip == R82xxChip::R828D);
  std::uint64_t lo_freq = freq_hz;
  // On these models a low centre is shifted up before tuning. 7.1 MHz with an IF of 3.57 MHz gives
  // an LO of 39.47 MHz, so the band row and the PLL follow the shifted frequency.
  if (upconvert && freq_hz < kHfUpconvert) lo_freq += kHfUpconvert;
  // 64 bits: a centre near the top of the 32-bit range plus the IF must not wrap to a low frequency.
  lo_freq += int_freq;
  log(LogLevel::info, target::r82xx, "set_freq - lo_freq: {}", lo_freq);

  const std::uint64_t lo_mhz = lo_freq / 1'000'000;
  const FreqRange* range = &kFreqRanges[0];
  for (const FreqRange& f : kFreqRanges) {
    if (f.start_mhz <= lo_mhz) range = &f;
  }
  std::uint8_t cap = 0;
  // The three lowest-capacitance choices differ in the table column used, and bit 0x08 marks the
  // XtalLow variants. init selects XtalHighCap0p, which leaves that bit clear.
  switch (xtal_cap_sel) {
    case XtalCap::XtalLowCap30p:
    case XtalCap::XtalLowCap20p: cap = range->xtal_cap20p | 0x08; break;
    case XtalCap::XtalLowCap10p: cap = range->xtal_cap10p | 0x08; break;
    case XtalCap::XtalLowCap0p: cap = range->xtal_cap0p | 0x08; break;
    case XtalCap::XtalHighCap0p: cap = range->xtal_cap0p; break;
  }
  const Write band[] = {{0x17, 0x08, range->open_d}, {0x1a, 0xc3, range->rf_mux_ploy}, {0x1b, 0xff, range->tf_c},
                        {0x10, 0x0b, cap},           {0x08, 0x3f, 0x00},               {0x09, 0x3f, 0x00}};
  if (auto r = apply(handle, band); !r) return r;

  if (auto r = set_pll(handle, lo_freq); !r) return r;
  // Gets the wanted centre, not the LO, because the input edges are defined on the received
  // frequency. It must follow the band writes, as it replaces some of their values in 0x17, 0x1a
  // and 0x1b.
  return select_input(handle, freq_hz);
}

Result<void> R82xx::select_input(DeviceHandle& handle, std::uint32_t f) {
  constexpr Write kHfPath[] = {{0x1a, 0xc3, 0x40}, {0x1b, 0xff, 0x00}};
  switch (blog) {
    case BlogVariant::None: {
      if (chip == R82xxChip::R820T) return {};
      const TunerInput input = f <= kR828dCableEdge ? TunerInput::Cable1 : TunerInput::AirIn;
      // last_input_sel is updated only after all switch writes have succeeded, so a failed switch
      // is tried again at the next tuning.
      if (last_input_sel == input) return {};
      if (auto r = write_reg_mask(handle, 0x05, input == TunerInput::Cable1 ? 0x60 : 0x00, 0x60); !r) return r;
      last_input_sel = input;
      return {};
    }
    case BlogVariant::V4: {
      if (chip != R82xxChip::R828D) return {};
      const bool notch_off = f <= 2'200'000 || (f >= 85'000'000 && f <= 112'000'000) ||
                             (f >= 172'000'000 && f <= 242'000'000);
      // Written at every tuning, even if the input stays the same, because set_freq has just put
      // the band row's value into this bit.
      if (auto r = write_reg_mask(handle, 0x17, notch_off ? 0x00 : 0x08, 0x08); !r) return r;
      const TunerInput input = f <= kHfUpconvert   ? TunerInput::Cable2
                               : f <= 250'000'000 ? TunerInput::Cable1
                                                  : TunerInput::AirIn;
      if (input == TunerInput::Cable2) {
        // For the same reason this comes before the early return: the band row has overwritten
        // 0x1a and 0x1b.
        if (auto r = apply(handle, kHfPath); !r) return r;
      }
      if (last_input_sel == input) return {};
      if (auto r = write_reg_mask(handle, 0x06, input == TunerInput::Cable2 ? 0x08 : 0x00, 0x08); !r) return r;
      if (auto r = handle.set_gpio_bit(5, input != TunerInput::Cable2); !r) return r;
      if (auto r = write_reg_mask(handle, 0x05, input == TunerInput::Cable1 ? 0x40 : 0x00, 0x40); !r) return r;
      if (auto r = write_reg_mask(handle, 0x05, input == TunerInput::AirIn ? 0x00 : 0x20, 0x20); !r) return r;
      last_input_sel = input;
      return {};
    }
    case BlogVariant::V4L: {
      const bool hf = f <= kHfUpconvert;
      // As on the V4, the HF values must be restored after each band write, whether or not the
      // input changes.
      if (hf) {
        if (auto r = apply(handle, kHfPath); !r) return r;
      }
      const TunerInput input = hf ? TunerInput::Cable1 : TunerInput::AirIn;
      if (last_input_sel == input) return {};
      if (auto r = handle.set_gpio_bit(5, input == TunerInput::AirIn); !r) return r;
      if (auto r = write_reg_mask(handle, 0x05, hf ? 0x40 : 0x00, 0x40); !r) return r;
      if (auto r = write_reg_mask(handle, 0x05, hf ? 0x20 : 0x00, 0x20); !r) return r;
      last_input_sel = input;
      return {};
    }
  }
  return {};
}

std::vector<std::int32_t> R82xx::get_gains() const { return {kR82xxGains.begin(), kR82xxGains.end()}; }

Result<std::int32_t> R82xx::get_gain(DeviceHandle& handle) {
  auto status = read_regs(handle, 4);
  if (!status) return std::unexpected(std::move(status.error()));
  // Register 3 reports the gain indexes in use, LNA in the low nibble and mixer in the high one.
  // The VGA index comes from the shadow, since 0x0c cannot be read.
  const std::uint8_t b = (*status)[3];
  const int lna = b & 0x0f;
  const int mix = b >> 4;
  const int vga = shadow(0x0c) & 0x0f;
  // The sum includes the VGA, so it differs from the value given to set_gain. LNA 3, mixer 3 and
  // VGA 8 give -47 + 62 + 25 + 210 = 250, where set_gain counts 87.
  std::int32_t total = kVgaBaseGain;
  for (int i = 0; i <= lna; ++i) total += kLnaGainSteps[i];
  for (int i = 0; i <= mix; ++i) total += kMixerGainSteps[i];
  for (int i = 0; i <= vga; ++i) total += kVgaGainSteps[i];
  return total;
}

Result<void> R82xx::set_gain(DeviceHandle& handle, const TunerGain& gain) {
  const auto* manual = std::get_if<TunerGain::Manual>(&gain.value);
  if (!manual) {
    // Automatic mode uses the opposite values of the two bits in kManualPrep and sets the VGA
    // index to 11; manual mode sets it to 8.
    constexpr Write kAuto[] = {{0x05, 0x10, 0x00}, {0x07, 0x10, 0x10}, {0x0c, 0x9f, 0x0b}};
    return apply(handle, kAuto);
  }
  constexpr Write kManualPrep[] = {{0x05, 0x10, 0x10}, {0x07, 0x10, 0x00}};
  if (auto r = apply(handle, kManualPrep); !r) return r;
  // The bytes are not used, but a failed read ends the call before any gain is written.
  if (auto status = read_regs(handle, 4); !status) return std::unexpected(std::move(status.error()));
  if (auto r = write_reg_mask(handle, 0x0c, 0x08, 0x9f); !r) return r;

  const std::int32_t g = manual->tenths_db;
  std::uint8_t lna = 0, mix = 0;
  std::int32_t total = 0;
  // Raises LNA and mixer in turn until the total reaches the request, so a value between two steps
  // is rounded up: 90 gives LNA 4 and mixer 3, total 125. Zero or less leaves both at 0. Fifteen
  // rounds keep the indexes within the tables; a request above 496 ends with both at 15.
  for (int i = 0; i < 15; ++i) {
    if (total >= g) break;
    total += kLnaGainSteps[++lna];
    if (total >= g) break;
    total += kMixerGainSteps[++mix];
  }
  // Register 0x05 also holds the input switches, which the mask leaves alone.
  if (auto r = write_reg_mask(handle, 0x05, lna, 0x0f); !r) return r;
  return write_reg_mask(handle, 0x07, mix, 0x0f);
}

// The sample rate is ignored. Callers must read get_if_freq afterwards and retune, since int_freq
// may have changed.
Result<void> R82xx::set_bandwidth(DeviceHandle& handle, std::int32_t bw, std::uint32_t) {
  std::uint8_t reg_0a = 0x10;
  std::uint8_t reg_0b = 0;
  if (bw > 7'000'000) {
    int_freq = 4'570'000;
    reg_0b = 0x0b;
  } else if (bw > 6'000'000) {
    int_freq = 4'570'000;
    reg_0b = 0x2a;
  } else if (bw > 2'430'000) {
    int_freq = 3'570'000;
    reg_0b = 0x6b;
  } else {
    reg_0a = 0x00;
    reg_0b = 0x80;
    std::int32_t base = 2'300'000;
    std::int32_t real_bw = 0;
    // Each optional section takes its share off bw and adds it to the passband. For 2.4 MHz both
    // apply, leaving 1.67 MHz for the low-pass; entry 0 gives a real bandwidth of 2.43 MHz, reg_0b
    // 0x8f and an IF of 3.03 - 1.215 = 1.815 MHz.
    if (bw > 2'050'000) {
      bw -= 380'000;
      base += 380'000;
      real_bw += 380'000;
    } else {
      reg_0b |= 0x20;
    }
    if (bw > 1'700'000) {
      bw -= 350'000;
      base += 350'000;
      real_bw += 350'000;
    } else {
      reg_0b |= 0x40;
    }
    int i = 0;
    for (int k = 0; k < 10; ++k) {
      // Ends on the narrowest low-pass that still covers bw. At most 1.7 MHz can be left here, so
      // entry 0 is always wide enough.
      if (kIfLowPass[k] >= bw) i = k;
    }
    reg_0b = static_cast<std::uint8_t>(reg_0b | (15 - i));
    real_bw += kIfLowPass[i];
    int_freq = static_cast<std::uint32_t>(base - real_bw / 2);
  }
  if (auto r = write_reg_mask(handle, 0x0a, reg_0a, 0x10); !r) return r;
  return write_reg_mask(handle, 0x0b, reg_0b, 0xef);
}

Result<void> R82xx::exit(DeviceHandle& handle) {
  if (!init_done) return {};
  return apply(handle, kStandby);
}

}  // namespace orvek::rtlsdr
