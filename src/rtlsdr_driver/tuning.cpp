// Tuning a dongle: sample rate, centre frequency, IF, frequency correction, direct sampling, gain, bias-T.

#include <cmath>
#include <limits>

#include "rtlsdr_driver/device.h"
#include "rtlsdr_driver/log.h"

namespace orvek::rtlsdr {

namespace {

// Reduces the device call to success or error, so the setters below can chain their writes. One
// byte is sent unless len says otherwise.
Result<void> demod_write(RtlSdrDevice& d, std::uint8_t page, std::uint8_t addr, std::uint16_t value,
                         std::uint8_t len = 1) {
  auto r = d.demod_write_reg(page, addr, value, len);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Converting an out-of-range double to an integer is undefined in C++, so the limits are checked
// first. A zero crystal in set_if_freq leads here with an infinity, or with NaN if the frequency
// is also 0.
std::int32_t i32_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

}  // namespace

Result<void> RtlSdrDevice::set_center_freq(std::uint32_t f) {
  if (direct_sampling != 0) {
    // With direct sampling the tuner is bypassed and the demodulator's own mixer does the tuning.
    if (auto r = set_if_freq(f); !r) return r;
  } else {
    if (auto r = with_repeater([&] { return tuner->set_freq(*this, f - offset_freq); }); !r) return r;
  }
  // Stored only after success, so later retunes go back to the last frequency that worked.
  freq = f;
  return {};
}

Result<void> RtlSdrDevice::set_sample_rate(std::uint32_t r) {
  if (!((r > 225'000 && r <= 300'000) || (r > 900'000 && r <= 3'200'000))) {
    return std::unexpected(RtlSdrError::message(fmt::format("Invalid sample rate: {} Hz", r)));
  }
  const std::uint64_t ratio = ((std::uint64_t{xtal} << 22) / r) & 0x0ffffffc;
  log(LogLevel::info, target::rtlsdr, "set_sample_rate: rate: {}, xtal: {}, rsamp_ratio: {}", r, xtal, ratio);
  // The mask removes bit 28, and copying bit 27 upwards restores it. With a 28.8 MHz crystal, 250
  // kHz needs 0x1ccccccc: ratio is 0x0ccccccc and real_ratio is whole again. Rates above 900 kHz
  // stay below bit 27 and are unaffected.
  const std::uint64_t real_ratio = ratio | ((ratio & 0x08000000) << 1);
  log(LogLevel::info, target::rtlsdr, "real_resamp_ratio: {}", real_ratio);
  const double real_rate = static_cast<double>(xtal) * 4194304.0 / static_cast<double>(real_ratio);
  if (real_rate != static_cast<double>(r)) log(LogLevel::info, target::rtlsdr, "Exact sample rate is {} Hz", real_rate);
  rate = saturating_u32(real_rate);

  const std::uint32_t bandwidth = bw != 0 ? bw : rate;
  if (auto s = with_repeater([&] { return tuner->set_bandwidth(*this, static_cast<std::int32_t>(bandwidth), rate); });
      !s)
    return s;

  // set_bandwidth may have moved these tuners' IF, so the demodulator has to be given the new one
  // and the tuner retuned with it.
  const std::string id = tuner->get_info().id;
  if (id == "r820t" || id == "r828d") {
    if (auto s = set_if_freq(tuner->get_if_freq()); !s) return s;
    if (auto s = set_center_freq(freq); !s) return s;
  }
  if (auto s = demod_write(*this, 1, 0x9f, static_cast<std::uint16_t>(ratio >> 16), 2); !s) return s;
  if (auto s = demod_write(*this, 1, 0xa1, static_cast<std::uint16_t>(ratio & 0xffff), 2); !s) return s;
  if (auto s = set_sample_freq_correction(ppm); !s) return s;
  // Sets bit 0x04 and clears it again, once the new ratio and correction are in place.
  if (auto s = demod_write(*this, 1, 0x01, 0x14); !s) return s;
  return demod_write(*this, 1, 0x01, 0x10);
}

Result<void> RtlSdrDevice::set_if_freq(std::uint32_t f) {
  const std::uint32_t rtl_xtal = corrected_xtal(xtal, ppm);
  // The negated IF as a fraction of the crystal, scaled by 2^22 and sent as 22-bit two's
  // complement. 3.57 MHz at 28.8 MHz gives -519918, written as 0x38, 0x11 and 0x12.
  const std::int32_t v = i32_saturating(static_cast<double>(f) * -4194304.0 / static_cast<double>(rtl_xtal));
  const auto bits = static_cast<std::uint32_t>(v);
  if (auto r = demod_write(*this, 1, 0x19, (bits >> 16) & 0x3f); !r) return r;
  if (auto r = demod_write(*this, 1, 0x1a, (bits >> 8) & 0xff); !r) return r;
  return demod_write(*this, 1, 0x1b, bits & 0xff);
}

Result<void> RtlSdrDevice::set_sample_freq_correction(std::int32_t p) {
  // ppm scaled by 2^24 with the sign reversed, of which 14 bits are sent. 1 ppm gives -16, so 0xf0
  // goes to 0x3f and 0x3f to 0x3e.
  const std::int64_t offset = -(std::int64_t{p} * (std::int64_t{1} << 24)) / 1'000'000;
  if (auto r = demod_write(*this, 1, 0x3f, static_cast<std::uint16_t>(offset & 0xff)); !r) return r;
  return demod_write(*this, 1, 0x3e, static_cast<std::uint16_t>((offset >> 8) & 0x3f));
}

Result<void> RtlSdrDevice::set_freq_correction(std::int32_t p) {
  if (p == ppm) return {};
  ppm = p;
  if (auto r = set_sample_freq_correction(p); !r) return r;
  // The tuner's PLL computes from this crystal value, so it must be set before the retune at the
  // end.
  tuner->set_xtal_freq(corrected_xtal(tuner_xtal, p));
  if (direct_sampling == 0) {
    if (auto r = set_if_freq(tuner->get_if_freq()); !r) return r;
  }
  return set_center_freq(freq);
}

Result<void> RtlSdrDevice::set_direct_sampling() {
  if (auto r = with_repeater([&] { return tuner->exit(*this); }); !r) return r;
  if (auto r = demod_write(*this, 1, 0xb1, 0x1a); !r) return r;
  if (auto r = demod_write(*this, 1, 0x15, 0x00); !r) return r;
  if (auto r = demod_write(*this, 0, 0x08, 0x4d); !r) return r;
  if (direct_sampling_swap) {
    if (auto r = demod_write(*this, 0, 0x06, 0x90); !r) return r;
    direct_sampling = 2;
    log(LogLevel::info, target::rtlsdr, "Enabled direct sampling mode: ON (swapped)");
  } else {
    if (auto r = demod_write(*this, 0, 0x06, 0x80); !r) return r;
    // Must be set before set_center_freq, which otherwise would tune the tuner that has just been
    // put into standby.
    direct_sampling = 1;
    log(LogLevel::info, target::rtlsdr, "Enabled direct sampling mode: ON");
  }
  return set_center_freq(freq);
}

Result<void> RtlSdrDevice::set_tuner_gain(const TunerGain& gain) {
  return with_repeater([&] { return tuner->set_gain(*this, gain); });
}

// force_bias_tee wins over a request to switch off.
Result<void> RtlSdrDevice::set_bias_tee(bool on) { return set_gpio_bit(0, on || force_bias_tee); }

Result<void> RtlSdrDevice::reset_buffer() {
  // The register is set and then returned to zero; both writes are needed, in this order.
  if (auto r = write_reg(Block::usb, reg::usb_epa_ctl, 0x1002, 2); !r) return std::unexpected(std::move(r.error()));
  if (auto r = write_reg(Block::usb, reg::usb_epa_ctl, 0x0000, 2); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace orvek::rtlsdr
