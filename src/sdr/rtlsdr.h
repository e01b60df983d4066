#pragma once
// The source of the `rtl_sdr` device kind: an RTL2832U dongle plugged into this computer, driven by the
// program's own driver (src/rtlsdr_driver). Opening configures the dongle step by step and starts the driver's
// reader thread; read_chunk assembles its byte blocks into whole sample blocks; gain changes travel to the
// reader thread as commands. Also the gain listing of the "rtl_gains" command and the driver-error helpers.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "rtlsdr_driver/async_read.h"
#include "rtlsdr_driver/device.h"
#include "rtlsdr_driver/usb.h"
#include "sdr/chunker.h"
#include "sdr/source.h"

namespace orvek::sdr {

inline constexpr std::string_view kRtlSdrTarget = "orvek_sdr::rtlsdr";

// The R82xx gain steps in dB, offered when a tuner cannot list its own; rtl_tcp reports the same list.
inline constexpr std::array<float, 29> R820T_GAIN_TABLE_DB = {
    0.0f,  0.9f,  1.4f,  2.7f,  3.7f,  7.7f,  8.7f,  12.5f, 14.4f, 15.7f, 16.6f, 19.7f, 20.7f, 22.9f, 25.4f,
    28.0f, 29.7f, 32.8f, 33.8f, 36.4f, 37.2f, 38.6f, 40.2f, 42.1f, 43.4f, 43.9f, 44.5f, 48.0f, 49.6f};

// Tenths of a dB to dB steps: ascending, duplicates removed.
std::vector<float> sort_gain_list(std::vector<std::int32_t> tenths_db);

// The gain steps a source offers for its tuner: its own list sorted, or R820T_GAIN_TABLE_DB with a warning
// when the list is empty.
std::vector<float> source_gain_steps(const rtlsdr::Tuner& tuner);

// Driver errors as source errors, kind other: "{step}: {text}", and the text alone.
IoError rtl_error_with_context(std::string_view step, const rtlsdr::RtlSdrError& error);
IoError rtl_error_to_io(const rtlsdr::RtlSdrError& error);

// Gives up an opened device before streaming: powers it down and releases it.
void close_rtl_device(rtlsdr::RtlSdrDevice device);

// The tuner's gain steps in dB as it lists them (unsorted, duplicates kept): opens the dongle, asks, closes it.
IoResult<std::vector<float>> list_rtl_gains(const std::string& serial);
IoResult<std::vector<float>> list_rtl_gains(rtlsdr::usb::Backend& usb, const std::string& serial);
// The same for a tuner at hand.
std::vector<float> tuner_gain_list(const rtlsdr::Tuner& tuner);

// Settings arithmetic of the opening: rounded half away from zero and saturated; not-a-number gives 0.
std::uint32_t rtl_tune_hz(std::uint64_t center_hz);
std::int32_t rtl_ppm(double ppm);
rtlsdr::TunerGain rtl_tuner_gain(const config::RtlGain& gain);

class RtlSdrSource final : public IqSource {
 public:
  RtlSdrSource(rtlsdr::AsyncReader reader, std::vector<float> gains, config::RtlGain gain, double sample_rate,
               double center_hz, MonotonicClock& clock);

  IoResult<std::size_t> read_chunk(IqBlock& block) override;
  double sample_rate_hz() const override { return sample_rate_; }
  double center_freq_hz() const override { return center_hz_; }
  std::uint64_t dropped_total() const override { return reader_.dropped() + chunker_.dropped; }
  IoResult<void> set_gain(const SourceGain& gain) override;
  void set_stop_flag(StopFlag flag) override { stop_ = std::move(flag); }
  SourceCounters counters() const override { return counters_; }
  GainSteps gain_steps() const override;

  const std::vector<float>& gains() const { return gains_; }
  rtlsdr::AsyncReader& reader() { return reader_; }

 private:
  ChunkStep step(std::span<Iq> rest);

  ChunkerState chunker_;
  rtlsdr::AsyncReader reader_;
  std::vector<std::uint8_t> buffer_;
  std::vector<float> gains_;
  config::RtlGain gain_;
  StopFlag stop_;
  std::size_t position_ = 0;
  double sample_rate_;
  double center_hz_;
  SourceCounters counters_;
  MonotonicClock* clock_;
};

// Opens the radio's dongle (its selector must be `rtl_sdr`, its gain `rtl_sdr`) and starts streaming.
IoResult<std::unique_ptr<IqSource>> open_rtl_sdr(const config::RadioConfig& radio);
// The same over a given USB access and clock (tests: the model's bus and a fake clock).
IoResult<std::unique_ptr<RtlSdrSource>> open_rtl_sdr(const config::RadioConfig& radio, rtlsdr::usb::Backend& usb,
                                                     MonotonicClock& clock);

}  // namespace orvek::sdr
