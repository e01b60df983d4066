#pragma once
// RtlSdrDevice: one opened RTL2832U dongle, its register access (DeviceHandle), its tuner and its settings;
// opening and powering down, and the tuning operations.

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "rtlsdr_driver/device_handle.h"
#include "rtlsdr_driver/tuner.h"

namespace orvek::rtlsdr {

inline constexpr std::uint32_t kRtlXtal = 28'800'000;
inline constexpr std::uint32_t kR828dXtal = 16'000'000;
inline constexpr std::uint8_t kEepromI2cAddr = 0xa0;
inline constexpr std::size_t kEepromSize = 256;

// The demodulator's default FIR low-pass.
inline constexpr std::array<std::int32_t, 16> kDefaultFir = {-54, -36, -41, -40, -32, -14, 14,  53,
                                                             101, 156, 215, 273, 327, 372, 404, 421};

// The probe table, tried in this order.
std::span<const TunerInfo> known_tuners();

// "RTLSDRBlog" with "Blog V4" or "Blog V4L"; None otherwise, also when a text is missing.
BlogVariant detect_blog_model(const std::optional<std::string>& manufacturer,
                              const std::optional<std::string>& product);

// The entry of known_tuners that answers with its check value; nothing when none does. Needs the I2C
// repeater on.
std::optional<TunerInfo> probe_tuner(DeviceHandle& handle);

// The FIR coefficients as the demodulator takes them: eight 8-bit values, then eight 12-bit values in pairs
// of three bytes.
std::array<std::uint8_t, 20> fir_bytes(const std::array<std::int32_t, 16>& fir);

class AsyncReader;

class RtlSdrDevice : public DeviceHandle {
 public:
  // A record over an opened USB device, with NoTuner and nothing claimed unless `interface` is given.
  explicit RtlSdrDevice(std::shared_ptr<usb::Device> device, std::shared_ptr<usb::Interface> interface = nullptr);
  ~RtlSdrDevice();
  RtlSdrDevice(RtlSdrDevice&&) = default;
  RtlSdrDevice& operator=(RtlSdrDevice&&) = delete;

  // Finds the known dongle whose system-reported serial equals `serial` byte for byte, opens it, initialises
  // the demodulator and the tuner and reads the EEPROM's options. Through the system's USB access.
  static Result<RtlSdrDevice> open(const std::string& serial);
  static Result<RtlSdrDevice> open(usb::Backend& usb, const std::string& serial);

  // Moves the device into a reader thread that streams its samples (async_read.h). On failure the device is
  // destroyed, which powers it down.
  static Result<AsyncReader> start_stream(RtlSdrDevice device);

  // Powers down (unless already done) and releases everything; a failure is logged, never returned.
  void close();
  // Tuner standby and demodulator power-off; does nothing once it has succeeded.
  Result<void> deinit_baseband();

  Result<void> reset_demod();
  Result<void> set_fir();
  Result<void> init_baseband();
  // The 256 bytes of the EEPROM; returns 256.
  Result<std::size_t> read_eeprom(std::span<std::uint8_t, kEepromSize> buffer);

  // Tuning.
  Result<void> set_center_freq(std::uint32_t freq_hz);
  Result<void> set_sample_rate(std::uint32_t rate_hz);
  Result<void> set_if_freq(std::uint32_t freq_hz);
  Result<void> set_sample_freq_correction(std::int32_t ppm);
  Result<void> set_freq_correction(std::int32_t ppm);
  Result<void> set_direct_sampling();
  Result<void> set_tuner_gain(const TunerGain& gain);
  Result<void> set_bias_tee(bool on);
  Result<void> reset_buffer();

  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial;
  std::unique_ptr<Tuner> tuner;
  std::array<std::int32_t, 16> fir = kDefaultFir;
  std::uint32_t freq = 0;
  std::uint32_t rate = 0;
  std::uint32_t bw = 0;  // 0: the sample rate serves as bandwidth
  std::uint32_t xtal = kRtlXtal;
  std::uint32_t tuner_xtal = kRtlXtal;
  std::uint32_t offset_freq = 0;
  std::int32_t ppm = 0;
  bool force_bias_tee = false;
  bool direct_sampling_swap = false;
  std::uint8_t direct_sampling = 0;  // 0 off, 1 I input, 2 Q input
  BlogVariant blog = BlogVariant::None;
  bool powered_down = false;

 private:
  Result<void> with_repeater(const std::function<Result<void>()>& tuner_call);
};

// xtal × (1 + ppm / 10^6) in double precision, truncated to 32 bits with saturation.
std::uint32_t corrected_xtal(std::uint32_t xtal_hz, std::int32_t ppm);
// Truncated toward zero; negative and not-a-number give 0, values past the top give 4,294,967,295.
std::uint32_t saturating_u32(double v);

}  // namespace orvek::rtlsdr
