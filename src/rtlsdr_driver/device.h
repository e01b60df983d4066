#pragma once
// RtlSdrDevice: one RTL2832U dongle, its register access (DeviceHandle), its tuner and its settings.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rtlsdr_driver/device_handle.h"
#include "rtlsdr_driver/tuner.h"

namespace orvek::rtlsdr {

inline constexpr std::uint32_t kRtlXtal = 28'800'000;

// The demodulator's default FIR low-pass.
inline constexpr std::array<std::int32_t, 16> kDefaultFir = {-54, -36, -41, -40, -32, -14, 14,  53,
                                                             101, 156, 215, 273, 327, 372, 404, 421};

class RtlSdrDevice : public DeviceHandle {
 public:
  // A record over an opened USB device, with NoTuner and nothing claimed unless `interface` is given.
  explicit RtlSdrDevice(std::shared_ptr<usb::Device> device, std::shared_ptr<usb::Interface> interface = nullptr);

  RtlSdrDevice(RtlSdrDevice&&) = default;
  RtlSdrDevice& operator=(RtlSdrDevice&&) = default;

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
};

}  // namespace orvek::rtlsdr
