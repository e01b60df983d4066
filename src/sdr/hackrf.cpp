/*
 * Opens a HackRF through a device layer and delivers its samples as blocks at the wanted rate.
 * Opening checks all parameters first, then opens the device, creates the stream and starts it.
 * While reading, each step hands out converted samples left from the last transfer, or reads new
 * ones, counts their clipping and peak, and conditions them into the pending buffer. Gain changes
 * go straight to the device after the same range checks as at opening.
 */
#include "sdr/hackrf.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/json/write.h"
#include "base/log.h"
#include "sdr/full_scale.h"
#include "sdr/gain.h"

namespace orvek::sdr {
namespace {

// Counted afresh from the current time for each read; when it passes without samples, the step
// reports a transient condition and not a failure.
constexpr std::chrono::seconds kReadDeadline{1};
constexpr RateRange kHackRfRates{kHackRfMinRateHz, kHackRfMaxRateHz};

constexpr const char* kStepOpen = "デバイスを開く（周波数・サンプルレート・ゲインの設定を含む）";
constexpr const char* kStepStream = "RX ストリームの確保";
constexpr const char* kStepStart = "読み出しの開始";

IoError invalid(const char* text) { return IoError{IoErrorKind::invalid_input, text}; }

// An error of the layer met in a named opening step.
IoError in_step(const char* step, const std::string& layer_text) {
  return IoError{IoErrorKind::other, fmt::format("{}: {}", step, layer_text)};
}

// Nearest integer, halves away from zero, saturated to u64 (NaN as 0).
std::uint64_t round_u64(double v) {
  const double r = std::round(v);
  // Written as a negated comparison so that NaN lands here together with zero and negative values.
  if (!(r > 0.0)) return 0;
  // The constant is 2 to the power 64, the first value that does not fit. Casting it or anything
  // larger would be undefined, so it is caught before the cast.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// Goes through round_u64, so NaN and negative values become 0 here as well.
std::uint32_t saturate_u32(double v) {
  const std::uint64_t r = round_u64(v);
  return r > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(r);
}

// Floats in the log line as the project writes them; NaN and the infinities by name.
std::string float_text(double v) { return std::isfinite(v) ? json::f64_text(v) : fmt::format("{}", v); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<HackRfSerial> parse_hackrf_serial(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // One leading plus is accepted, after the spaces are gone: " +1a " passes "1a" on. A second plus
  // stays in the text for the digit parser.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_hackrf_serial_digits(text);
}

std::optional<RatePlan> hackrf_rate_plan(double wanted_hz) {
  return choose_rate_plan(wanted_hz, std::span(&kHackRfRates, 1));
}

// Divides the centre by the oscillator's error factor. With 100000000 Hz and 10 ppm the divisor is
// 1.00001 and the result 99999000 Hz. A ppm that is not finite, or that makes the divisor zero or
// negative, leaves the centre uncorrected.
std::uint64_t hackrf_tune_hz(double center_hz, double ppm) {
  double tune = center_hz;
  if (std::isfinite(ppm)) {
    const double d = 1.0 + ppm * 1e-6;
    if (d > 0.0) tune = center_hz / d;
  }
  return round_u64(tune);
}

// Both values are unsigned, so only the upper limit and the step need testing: LNA 16 passes and
// 14 is refused, VGA 20 passes and 21 is refused.
IoResult<void> check_hackrf_gain(std::uint8_t lna_db, std::uint8_t vga_db) {
  if (lna_db > 40 || lna_db % 8 != 0) return std::unexpected(invalid("LNA ゲインは 0〜40 dB の 8 dB 刻み"));
  if (vga_db > 62 || vga_db % 2 != 0) return std::unexpected(invalid("VGA ゲインは 0〜62 dB の 2 dB 刻み"));
  return {};
}

// Takes over the device and its already started stream. sample_rate_hz is the rate asked for,
// while the plan describes how the conditioner gets there from the hardware rate.
HackRfSource::HackRfSource(std::unique_ptr<HackRfDevice> device, std::unique_ptr<HackRfRxStream> stream,
                           const RatePlan& plan, double sample_rate_hz, double center_freq_hz, MonotonicClock& clock)
    : device_(std::move(device)),
      rx_stream_(std::move(stream)),
      clock_(clock),
      scratch_(kBlockSamples),
      conditioner_(build_conditioner(plan)),
      sample_rate_hz_(sample_rate_hz),
      center_freq_hz_(center_freq_hz) {}

HackRfSource::~HackRfSource() {
  // The stream is released while the device it was created from still exists; the explicit resets
  // keep this order independent of how the members are declared.
  rx_stream_.reset();
  device_.reset();
}

// Adds the drops counted by the chunker to the transfers the stream has dropped.
std::uint64_t HackRfSource::dropped_total() const { return chunker_.dropped + rx_stream_->dropped_transfers(); }

IoResult<std::size_t> HackRfSource::read_chunk(IqBlock& block) {
  // The peak starts again for each chunk, while the clipped and converted counts keep adding up.
  counters_.peak = 0.0f;
  return fill_block(block, chunker_, [this](std::span<Iq> rest) { return step(rest); }, stop_flag_,
                    kHackRfLogTarget);
}

// Copies as much as fits and remembers the position. With 100 samples pending and room for 60,
// this call gives 60 and the next step starts with the remaining 40.
ChunkStep HackRfSource::hand_out(std::span<Iq> rest) {
  const std::size_t n = std::min(rest.size(), pending_.size() - pending_pos_);
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), n, rest.begin());
  pending_pos_ += n;
  return {ChunkStep::Samples{n}};
}

ChunkStep HackRfSource::step(std::span<Iq> rest) {
  // Leftovers go first: reading now would overwrite pending samples that have not been delivered.
  if (pending_pos_ < pending_.size()) return hand_out(rest);
  auto read = rx_stream_->read(scratch_, clock_.now() + kReadDeadline);
  if (!read) return {ChunkStep::Fatal{IoError{IoErrorKind::other, fmt::format("HackRF read 失敗: {}", read.error())}}};
  // Keeps the span below within the scratch buffer, whatever count the layer reports.
  const std::size_t n = std::min(*read, scratch_.size());
  if (n == 0) return {ChunkStep::Transient{"HackRF read がタイムアウト（0 サンプル）", false}};
  const std::span<const Iq> got(scratch_.data(), n);
  // Measured on the device's own samples, before conditioning can change their level or number.
  count_conversion(counters_, n, measure_float_iq(got, kHackRfFullScale));
  pending_.clear();
  pending_pos_ = 0;
  condition_iq(conditioner_, got, pending_);
  // The conditioner can take in samples without giving any out yet; this is reported as transient
  // so that reading goes on.
  if (pending_.empty()) return {ChunkStep::Transient{"0サンプル", false}};
  return hand_out(rest);
}

// The kind and the ranges are checked before the device is touched, so a refused gain changes
// nothing. The amplifier, LNA and VGA are then set in turn; the first failure skips the rest, and
// the settings already made stay.
IoResult<void> HackRfSource::set_gain(const SourceGain& gain) {
  if (auto r = accept_gain_kind(GainBackend::hack_rf, gain); !r) return r;
  const auto& g = std::get<SourceGain::HackRf>(gain.kind);
  if (auto r = check_hackrf_gain(g.lna_db, g.vga_db); !r) return r;
  HackRfLayerResult<void> r = device_->set_amp(g.amp);
  if (r) r = device_->set_lna_gain(g.lna_db);
  if (r) r = device_->set_vga_gain(g.vga_db);
  if (!r) return std::unexpected(IoError{IoErrorKind::other, r.error()});
  return {};
}

IoResult<std::unique_ptr<IqSource>> open_hackrf(const HackRfOpenParams& p, HackRfLayer& layer,
                                                MonotonicClock& clock) {
  // Gain, serial and rate are all checked before layer.open, so bad parameters are reported as
  // invalid input without involving the device.
  if (auto r = check_hackrf_gain(p.lna_db, p.vga_db); !r) return std::unexpected(r.error());
  const auto serial = parse_hackrf_serial(p.serial);
  if (!serial) return std::unexpected(invalid("HackRF の serial が 16 進でない"));
  const double wanted = p.sample_rate;
  const auto plan = hackrf_rate_plan(wanted);
  if (!plan) return std::unexpected(invalid("HackRF はこのサンプルレートを受けられない"));
  const std::uint64_t tune = hackrf_tune_hz(p.center_hz, p.ppm);

  HackRfOpenSettings settings;
  settings.serial = *serial;
  settings.frequency_hz = tune;
  // The hardware gets the rate chosen by the plan, which may differ from the one asked for.
  settings.sample_rate_hz = saturate_u32(plan->rate);
  settings.lna_db = p.lna_db;
  settings.vga_db = p.vga_db;
  settings.amp = p.amp;
  settings.antenna_power = p.bias_t;
  auto device = layer.open(settings);
  if (!device) return std::unexpected(in_step(kStepOpen, device.error()));
  auto stream = (*device)->create_rx_stream();
  if (!stream) return std::unexpected(in_step(kStepStream, stream.error()));
  // On a failure here the stream goes before the device, as at every end.
  if (auto r = (*stream)->start(); !r) return std::unexpected(in_step(kStepStart, r.error()));

  log::info(kHackRfLogTarget,
            "HackRF: 開いた serial={} rate={}（ハード {}） tune={}Hz（中心 {}Hz, {}ppm） amp={} lna={}dB vga={}dB bias_t={}",
            p.serial, p.sample_rate, float_text(plan->rate), tune, float_text(p.center_hz), float_text(p.ppm), p.amp,
            p.lna_db, p.vga_db, p.bias_t);
  // All steps that can fail are done, so the source starts out with a running stream. It keeps the
  // uncorrected centre frequency, not the tuned one.
  return std::make_unique<HackRfSource>(std::move(*device), std::move(*stream), *plan, wanted, p.center_hz, clock);
}

IoResult<std::unique_ptr<IqSource>> open_hackrf(const config::RadioConfig& config, HackRfLayer& layer,
                                                MonotonicClock& clock) {
  const auto* device = std::get_if<config::DeviceSelector::HackRf>(&config.device.kind);
  const auto* gain = std::get_if<config::GainConfig::HackRf>(&config.gain.kind);
  // The device and the gain are separate choices in the configuration, so both have to be of the
  // HackRF kind before either is read.
  if (device == nullptr || gain == nullptr)
    return std::unexpected(invalid("デバイス種別とゲイン設定の種別が一致しない"));
  HackRfOpenParams p;
  p.serial = device->serial;
  p.center_hz = static_cast<double>(config.center_hz);
  p.sample_rate = config.sample_rate;
  p.ppm = config.ppm;
  p.amp = gain->amp;
  p.lna_db = gain->lna_db;
  p.vga_db = gain->vga_db;
  p.bias_t = gain->bias_t;
  return open_hackrf(p, layer, clock);
}

IoResult<std::unique_ptr<IqSource>> open_hackrf_radio(const config::RadioConfig& config) {
  return open_hackrf(config, libhackrf_layer(), real_monotonic_clock());
}

}  // namespace orvek::sdr
