#pragma once
// The source of the soapy device kind: any receiver with a SoapySDR driver, found in the enumeration, claimed for
// as long as the source lives, set to the rate its plan gives with the frequency correction its driver takes, its
// CF32 stream converted to the wanted rate and delivered in whole blocks. Reads run on the reader thread itself.
// Log target orvek_sdr::soapy::source.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "sdr/chunker.h"
#include "sdr/conditioner.h"
#include "sdr/soapy/ffi.h"
#include "sdr/soapy/registry.h"
#include "sdr/source.h"
#include "sdr/tune.h"

namespace orvek::sdr {

inline constexpr std::string_view kSoapySourceLogTarget = "orvek_sdr::soapy::source";
// The device is read in pieces of at most this many samples, each within a one-second time-out.
inline constexpr std::size_t kSoapyReadSamples = 65536;
inline constexpr long kSoapyReadTimeoutUs = 1'000'000;

// Applies a gain request: with a gain mode the mode is set first (and with AGC on nothing else); the requested
// elements are set clamped to their declared ranges; an element the device does not declare, or a value that is
// not a number, is logged and skipped. The first device failure ends the request.
IoResult<void> check_soapy_gain_elements(SoapyDeviceOps& ops, bool has_agc,
                                         const std::vector<SoapyGainElement>& declared, bool agc,
                                         const std::vector<std::pair<std::string, double>>& requested);

// The correction a driver with hardware correction is given: for "rtlsdr" (any case) whole ppm, halves away from
// zero, within the 32-bit range; ppm itself for the others; 0 for a ppm that is not a number.
double soapy_frequency_correction(std::string_view driver, double ppm);

class SoapySource final : public IqSource {
 public:
  SoapySource(std::unique_ptr<SoapyDeviceOps> ops, SoapyClaim claim, const RatePlan& plan, double sample_rate_hz,
              double center_freq_hz, std::vector<SoapyGainElement> gains, bool has_agc, bool agc_active);
  // The device goes first (stream closed, device unmade), the claim last.
  ~SoapySource() override;

  IoResult<std::size_t> read_chunk(IqBlock& block) override;
  double sample_rate_hz() const override { return sample_rate_hz_; }
  double center_freq_hz() const override { return center_freq_hz_; }
  std::uint64_t dropped_total() const override { return chunker_.dropped; }
  IoResult<void> set_gain(const SourceGain& gain) override;
  void set_stop_flag(StopFlag flag) override { stop_flag_ = std::move(flag); }
  SourceCounters counters() const override { return counters_; }
  GainSteps gain_steps() const override { return {GainSteps::Soapy{clone_gain_elements(gains_), agc_active_}}; }

 private:
  ChunkStep step(std::span<Iq> rest);

  std::unique_ptr<SoapyDeviceOps> ops_;
  SoapyClaim claim_;
  ChunkerState chunker_;  // consecutive failures; overflows as drops
  std::vector<Iq> raw_;
  std::vector<Iq> conditioned_;
  std::size_t conditioned_pos_ = 0;
  IqConditioner conditioner_;
  std::vector<SoapyGainElement> gains_;
  StopFlag stop_flag_;
  double sample_rate_hz_;
  double center_freq_hz_;
  SourceCounters counters_;
  bool has_agc_;
  bool agc_active_;
};

// What the opening takes from a radio's configuration.
struct SoapyOpenParams {
  std::string driver;
  std::string serial;
  SoapyArgs args;
  bool agc = false;
  std::vector<std::pair<std::string, double>> elements;  // ascending by name
  bool bias_t = false;
  double center_hz = 0;
  double ppm = 0;
  std::uint32_t sample_rate = 0;
};

// Where the opening gets the bound library from.
using SoapyLibrarySource = std::function<std::expected<const SoapyLib*, SoapyLoadError>()>;

IoResult<std::unique_ptr<IqSource>> open_soapy(const SoapyOpenParams& params, const SoapyLibrarySource& library);
// The soapy row of the opener: the process's library and registry.
IoResult<std::unique_ptr<IqSource>> open_soapy_radio(const config::RadioConfig& radio);

}  // namespace orvek::sdr
