/*
 * Opens a SoapySDR receiver and delivers its samples at the wanted rate. open_soapy_radio turns a
 * radio's configuration into parameters for open_soapy, which finds, claims, makes and configures
 * the device, starts its stream and hands device and claim to a SoapySource. From then on
 * read_chunk lets fill_block call step repeatedly, and step reads the device only when the
 * converted samples left from the previous read are used up. Opening and later gain changes go
 * through the same check_soapy_gain_elements.
 */
#include "sdr/soapy/source.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "sdr/full_scale.h"
#include "sdr/gain.h"

namespace orvek::sdr {
namespace {

// Folds only A to Z, independent of the locale. The size test comes first because std::equal takes
// no end for b.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Starting from minus infinity lets an empty list, or one whose maxima are all NaN, end up
// non-finite and select the text saying that no rate was declared. Maxima of 2400000 and 3200000
// report 3200000 Hz.
IoError rate_refusal(std::uint32_t wanted, const std::vector<RateRange>& ranges) {
  double highest = -std::numeric_limits<double>::infinity();
  for (const RateRange& r : ranges)
    if (!std::isnan(r.max)) highest = std::max(highest, r.max);
  const std::string detail = std::isfinite(highest) ? fmt::format("機種の最大レートは {:.0f} Hz", highest)
                                                    : std::string("機種がレートを申告していない");
  return IoError{IoErrorKind::invalid_input,
                 fmt::format("この機種はサンプルレート {} Hz を受けられない（{}）", wanted, detail)};
}

}  // namespace

IoResult<void> check_soapy_gain_elements(SoapyDeviceOps& ops, bool has_agc,
                                         const std::vector<SoapyGainElement>& declared, bool agc,
                                         const std::vector<std::pair<std::string, double>>& requested) {
  if (has_agc) {
    // A request without AGC switches the device's AGC off.
    if (auto r = ops.set_gain_mode(agc); !r) return r;
    // With AGC on the elements stay untouched. On a device without a gain mode, agc is ignored and
    // the elements are set even if it is true.
    if (agc) return {};
  }
  // With a declared range of 0 to 40 dB, a request for 55 sets 40. Elements set before a failing
  // one keep their new values; nothing is rolled back.
  for (const auto& [name, db] : requested) {
    const auto it = std::find_if(declared.begin(), declared.end(),
                                 [&](const SoapyGainElement& e) { return e.name == name; });
    if (it == declared.end()) {
      log::warn(kSoapySourceLogTarget, "SoapySDR: この機種が申告していないゲイン要素 {} は無視する", name);
      continue;
    }
    // A NaN would pass through the min/max below unchanged and reach the device. Infinities are
    // skipped here too, not clamped.
    if (!std::isfinite(db)) {
      log::warn(kSoapySourceLogTarget, "SoapySDR: ゲイン要素 {} の値が数でないので無視する", name);
      continue;
    }
    // Not std::clamp: a device may declare its bounds the wrong way round.
    if (auto r = ops.set_gain_element(name, std::min(std::max(db, it->min_db), it->max_db)); !r) return r;
  }
  return {};
}

double soapy_frequency_correction(std::string_view driver, double ppm) {
  if (!std::isfinite(ppm)) return 0.0;
  if (!equals_ascii_nocase(driver, "rtlsdr")) return ppm;
  // 2.5 becomes 3 and -2.5 becomes -3.
  const double r = std::round(ppm);  // halves away from zero
  return std::clamp(r, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                    static_cast<double>(std::numeric_limits<std::int32_t>::max()));
}

// ---- the source ----

SoapySource::SoapySource(std::unique_ptr<SoapyDeviceOps> ops, SoapyClaim claim, const RatePlan& plan,
                         double sample_rate_hz, double center_freq_hz, std::vector<SoapyGainElement> gains,
                         bool has_agc, bool agc_active)
    : ops_(std::move(ops)),
      claim_(std::move(claim)),
      raw_(kSoapyReadSamples, Iq{}),
      conditioner_(build_conditioner(plan)),
      gains_(std::move(gains)),
      sample_rate_hz_(sample_rate_hz),
      center_freq_hz_(center_freq_hz),
      has_agc_(has_agc),
      agc_active_(agc_active) {}

// Members end in reverse order of declaration, which would release the claim before the device.
// Resetting ops_ by hand first keeps another opener from claiming a device that is still open.
SoapySource::~SoapySource() {
  ops_.reset();
  claim_.release();
}

IoResult<std::size_t> SoapySource::read_chunk(IqBlock& block) {
  // The peak covers a single read_chunk, so it restarts here, while the clipped and converted
  // counts keep accumulating.
  counters_.peak = 0.0f;
  const StopFlag stop = stop_flag_;
  return fill_block(block, chunker_, [this](std::span<Iq> rest) { return step(rest); }, stop,
                    kSoapySourceLogTarget);
}

// Hands out at most rest.size() converted samples. A device read that gives none becomes a
// Transient or Fatal result, never a count of zero samples.
ChunkStep SoapySource::step(std::span<Iq> rest) {
  if (conditioned_pos_ >= conditioned_.size()) {
    const int r = ops_->read_stream(raw_.data(), raw_.size(), kSoapyReadTimeoutUs);
    if (r >= 1) {
      // Keeps the span inside raw_ even if the driver reports more samples than were asked for.
      const std::size_t m = std::min(static_cast<std::size_t>(r), raw_.size());
      const std::span<const Iq> got(raw_.data(), m);
      // Measured on the raw samples, before rate conversion can change their magnitudes, so
      // clipping refers to what the device delivered.
      count_conversion(counters_, m, measure_float_iq(got, kFloat32FullScale));
      conditioned_.clear();
      conditioned_pos_ = 0;
      condition_iq(conditioner_, got, conditioned_);
      // A short read can leave the conditioner with no output yet; that is a transient result, and
      // the next step reads again.
      if (conditioned_.empty()) return {ChunkStep::Transient{"0サンプル", false}};
    } else if (r == 0) {
      return {ChunkStep::Transient{"SoapySDR readStream が 0 サンプルを返した", false}};
    } else if (r == kSoapyTimeout) {
      return {ChunkStep::Transient{"SoapySDR readStream がタイムアウト", false}};
    } else if (r == kSoapyOverflow) {
      // The only transient marked true: the chunker counts overflows as drops, which dropped_total
      // reports.
      return {ChunkStep::Transient{"SoapySDR readStream が overflow を報告", true}};
    } else if (r == kSoapyCorruption) {
      return {ChunkStep::Transient{"SoapySDR readStream が corruption を報告", false}};
    } else {
      std::string why = ops_->last_error_text();
      if (why.empty()) why = "理由は不明";
      return {ChunkStep::Fatal{IoError{IoErrorKind::other, fmt::format("SoapySDR readStream 失敗（{}）: {}", r, why)}}};
    }
  }
  // What does not fit stays for the next step, even across read_chunk calls. With 5000 samples
  // left and room for 3000, 3000 are copied and the next step delivers the other 2000 without
  // reading the device.
  const std::size_t c = std::min(rest.size(), conditioned_.size() - conditioned_pos_);
  std::copy_n(conditioned_.begin() + static_cast<std::ptrdiff_t>(conditioned_pos_), c, rest.begin());
  conditioned_pos_ += c;
  return {ChunkStep::Samples{c}};
}

IoResult<void> SoapySource::set_gain(const SourceGain& gain) {
  // Has to precede the std::get below, which throws when the variant holds another kind.
  if (auto r = accept_gain_kind(GainBackend::soapy, gain); !r) return r;
  const auto& g = std::get<SourceGain::Soapy>(gain.kind);
  if (auto r = check_soapy_gain_elements(*ops_, has_agc_, gains_, g.agc, g.elements); !r) return r;
  // Reached only after the device took the request; gain_steps reports this value.
  agc_active_ = g.agc && has_agc_;
  return {};
}

// ---- opening ----

IoResult<std::unique_ptr<IqSource>> open_soapy(const SoapyOpenParams& p, const SoapyLibrarySource& library) {
  auto loaded = library();
  if (!loaded) return std::unexpected(soapy_load_io_error(loaded.error()));
  const SoapyLib& lib = **loaded;

  auto enumerated = open_soapy_device(*lib.entries, p.driver, p.serial, p.args);
  if (!enumerated) return std::unexpected(std::move(enumerated.error()));
  const SoapyArgs& m = *enumerated;

  // Claimed before the device is made. The false marks a source's hold, so a competing claim fails
  // at once instead of waiting.
  auto claim = claim_soapy_device(p.driver, p.serial, m, false);
  if (!claim) {
    return std::unexpected(IoError{IoErrorKind::resource_busy, claim.error() == SoapyBusy::AlreadyOpen
                                                                   ? "このデバイスはすでに開いている"
                                                                   : "このデバイスは能力の問い合わせ中で開けなかった"});
  }
  // From here on an error releases the device first, then the claim (the order of the locals' ends).
  auto made = soapy_make_device(lib.entries, soapy_device_args(p.driver, p.serial, m));
  if (!made) return std::unexpected(std::move(made.error()));
  std::unique_ptr<SoapyDeviceOps> ops = std::move(*made);

  auto ranges = ops->sample_rate_ranges();
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  const auto plan = choose_rate_plan(static_cast<double>(p.sample_rate), *ranges);
  if (!plan) return std::unexpected(rate_refusal(p.sample_rate, *ranges));
  if (auto r = ops->set_sample_rate(plan->rate); !r) return std::unexpected(std::move(r.error()));
  const double actual = ops->sample_rate();
  // Written as a negated comparison so that a NaN rate is refused as well. For a planned 2400000
  // Hz, 2400000.5 passes and 2400002 does not.
  if (!(std::fabs(actual - plan->rate) <= 1.0))
    return std::unexpected(IoError{IoErrorKind::other,
                                   fmt::format("要求 {:.0f} Hz に対して機種が {:.0f} Hz を設定した", plan->rate, actual)});

  // A driver named hackrf is never asked and takes the software correction below.
  bool hardware_correction = false;
  if (!equals_ascii_nocase(p.driver, "hackrf")) {
    auto has = ops->has_frequency_correction();
    if (!has) return std::unexpected(std::move(has.error()));
    hardware_correction = *has;
  }
  if (hardware_correction) {
    if (auto r = ops->set_frequency(p.center_hz); !r) return std::unexpected(std::move(r.error()));
    if (auto r = ops->set_frequency_correction(soapy_frequency_correction(p.driver, p.ppm)); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    double f = p.center_hz;
    // Without hardware correction the tuning frequency itself is shifted: 100 MHz at 10 ppm tunes
    // to about 99999000 Hz. A non-finite ppm, or one of -1000000 or below, which would make the
    // divisor zero or negative, leaves the centre uncorrected.
    if (std::isfinite(p.center_hz) && std::isfinite(p.ppm)) {
      const double k = 1.0 + p.ppm * 1e-6;
      if (k > 0.0) f = p.center_hz / k;
    }
    if (auto r = ops->set_frequency(f); !r) return std::unexpected(std::move(r.error()));
  }

  auto gains = ops->gain_elements();
  if (!gains) return std::unexpected(std::move(gains.error()));
  const bool has_agc = ops->has_gain_mode();
  if (auto r = check_soapy_gain_elements(*ops, has_agc, *gains, p.agc, p.elements); !r)
    return std::unexpected(std::move(r.error()));

  // The setting is written for false too, so the supply is switched off explicitly. A failure is
  // only logged and the opening goes on.
  const auto bias_setting = soapy_bias_tee_setting(p.driver);
  if (bias_setting) {
    if (auto r = ops->write_setting(*bias_setting, p.bias_t ? "true" : "false"); !r)
      log::warn(kSoapySourceLogTarget, "SoapySDR: 給電の設定（{}）に失敗した: {}", *bias_setting, r.error().message);
  }

  // Stored under the same driver, serial and enumerated arguments as the claim, and before the
  // stream starts, so the record remains even if starting fails. bias_t says that the driver has
  // such a setting, not that it is on.
  SoapyDeviceCaps caps;
  caps.gains = clone_gain_elements(*gains);
  caps.has_agc = has_agc;
  for (const RateRange& r : *ranges) caps.rate_ranges.push_back({r.min, r.max});
  caps.bias_t = bias_setting.has_value();
  store_soapy_caps(p.driver, p.serial, m, caps);

  if (auto r = ops->start_stream(); !r) return std::unexpected(std::move(r.error()));

  // The source reports the requested rate and centre, not the device's planned rate or the shifted
  // tuning frequency.
  return std::unique_ptr<IqSource>(std::make_unique<SoapySource>(std::move(ops), std::move(*claim), *plan,
                                                                 static_cast<double>(p.sample_rate), p.center_hz,
                                                                 std::move(*gains), has_agc, has_agc && p.agc));
}

IoResult<std::unique_ptr<IqSource>> open_soapy_radio(const config::RadioConfig& radio) {
  const auto* device = std::get_if<config::DeviceSelector::Soapy>(&radio.device.kind);
  const auto* gain = std::get_if<config::GainConfig::Soapy>(&radio.gain.kind);
  // get_if gives null for another alternative, so both the device and the gain settings must be of
  // the soapy kind.
  if (device == nullptr || gain == nullptr)
    return std::unexpected(IoError{IoErrorKind::invalid_input, "デバイス種別とゲイン設定の種別が一致しない"});
  SoapyOpenParams p;
  p.driver = device->driver;
  p.serial = device->serial;
  p.args = device->args;
  p.agc = gain->agc;
  p.elements.assign(gain->elements.begin(), gain->elements.end());
  p.bias_t = gain->bias_t;
  p.center_hz = static_cast<double>(radio.center_hz);
  p.ppm = radio.ppm;
  p.sample_rate = radio.sample_rate;
  return open_soapy(p, soapy_library);
}

}  // namespace orvek::sdr
