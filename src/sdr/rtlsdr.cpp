/*
 * Turns a radio configuration into a running dongle, and the dongle's byte stream into complex
 * samples. open_rtl_sdr applies the settings one at a time, copies out what it still needs and
 * hands the device to the reader; from then on the source works through that reader alone.
 * read_chunk lets fill_block call step, which takes one byte block at a time into buffer_ and
 * converts it from position_ onwards. set_gain sends the reader a command and waits for the
 * answer, and gain_ changes only when that answer is a success.
 */
#include "sdr/rtlsdr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "rtlsdr_driver/platform/libusb_backend.h"
#include "sdr/gain.h"

namespace orvek::sdr {

namespace {

using rtlsdr::AsyncReader;
using rtlsdr::RtlSdrDevice;
using rtlsdr::RtlSdrError;

// Both limits are tested before the cast, because converting an out-of-range double to an integer
// is undefined behaviour. NaN needs its own test: it fails both comparisons and would reach the
// cast.
std::int32_t round_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // half away from zero
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::string blog_text(rtlsdr::BlogVariant b) {
  switch (b) {
    case rtlsdr::BlogVariant::None: return "-";
    case rtlsdr::BlogVariant::V4: return "V4";
    case rtlsdr::BlogVariant::V4L: return "V4L";
  }
  return "-";
}

}  // namespace

// std::unique drops only neighbouring duplicates, so the sort must come first. Duplicates are
// compared as integer tenths, before the division: {90, 0, 90, 14} gives {0.0, 1.4, 9.0}.
std::vector<float> sort_gain_list(std::vector<std::int32_t> tenths_db) {
  std::sort(tenths_db.begin(), tenths_db.end());
  tenths_db.erase(std::unique(tenths_db.begin(), tenths_db.end()), tenths_db.end());
  std::vector<float> out;
  out.reserve(tenths_db.size());
  for (std::int32_t t : tenths_db) out.push_back(static_cast<float>(t) / 10.0f);
  return out;
}

// The result is never empty, so a manual gain has steps to offer even when the tuner lists none.
std::vector<float> source_gain_steps(const rtlsdr::Tuner& tuner) {
  std::vector<float> gains = sort_gain_list(tuner.get_gains());
  if (!gains.empty()) return gains;
  log::warn(kRtlSdrTarget, "RTL-SDR: チューナーのゲインの一覧を読めない（R820T の表で代える）: {}", "空だった");
  return {R820T_GAIN_TABLE_DB.begin(), R820T_GAIN_TABLE_DB.end()};
}

std::vector<float> tuner_gain_list(const rtlsdr::Tuner& tuner) {
  std::vector<float> out;
  for (std::int32_t t : tuner.get_gains()) out.push_back(static_cast<float>(t) / 10.0f);
  return out;
}

IoError rtl_error_with_context(std::string_view step, const RtlSdrError& error) {
  return IoError{IoErrorKind::other, fmt::format("{}: {}", step, error.text())};
}

IoError rtl_error_to_io(const RtlSdrError& error) { return IoError{IoErrorKind::other, error.text()}; }

// Takes the device by value: callers move theirs in and must not use it afterwards.
void close_rtl_device(RtlSdrDevice device) { device.close(); }

IoResult<std::vector<float>> list_rtl_gains(const std::string& serial) {
  rtlsdr::platform::LibusbBackend usb;
  return list_rtl_gains(usb, serial);
}

IoResult<std::vector<float>> list_rtl_gains(rtlsdr::usb::Backend& usb, const std::string& serial) {
  auto device = RtlSdrDevice::open(usb, serial);
  if (!device) return std::unexpected(rtl_error_to_io(device.error()));
  // The list is copied out first, because the tuner is reached through the device that the next
  // call gives up.
  std::vector<float> gains = tuner_gain_list(*device->tuner);
  close_rtl_device(std::move(*device));
  return gains;
}

// Clamps before the cast: a centre of 5000000000 Hz becomes 4294967295.
std::uint32_t rtl_tune_hz(std::uint64_t center_hz) {
  const double f = std::round(static_cast<double>(center_hz));
  return f >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(f);
}

// Infinity gives 0 just as NaN does, where round_i32 alone would saturate it. 1.5 becomes 2 and
// -0.5 becomes -1.
std::int32_t rtl_ppm(double ppm) { return std::isfinite(ppm) ? round_i32(ppm) : 0; }

// Manual gain is passed on in tenths of a dB. 49.6f is stored slightly below 49.6, so ten times it
// is about 495.99998: rounding gives 496, truncating would give 495.
rtlsdr::TunerGain rtl_tuner_gain(const config::RtlGain& gain) {
  if (const auto* m = std::get_if<config::RtlGain::ManualDb>(&gain.mode))
    return rtlsdr::TunerGain::manual(round_i32(static_cast<double>(m->db) * 10.0));
  return rtlsdr::TunerGain::automatic();
}

// ---- opening ----

IoResult<std::unique_ptr<IqSource>> open_rtl_sdr(const config::RadioConfig& radio) {
  rtlsdr::platform::LibusbBackend usb;
  auto source = open_rtl_sdr(radio, usb, real_monotonic_clock());
  if (!source) return std::unexpected(std::move(source.error()));
  return std::unique_ptr<IqSource>(std::move(*source));
}

// The returned source keeps the clock's address, so the clock must outlive it.
IoResult<std::unique_ptr<RtlSdrSource>> open_rtl_sdr(const config::RadioConfig& radio, rtlsdr::usb::Backend& usb,
                                                     MonotonicClock& clock) {
  const auto* selector = std::get_if<config::DeviceSelector::RtlSdr>(&radio.device.kind);
  const auto* settings = std::get_if<config::GainConfig::RtlSdr>(&radio.gain.kind);
  if (!selector || !settings)
    return std::unexpected(IoError{IoErrorKind::invalid_input, "デバイス種別とゲイン設定の種別が一致しない"});

  auto opened = RtlSdrDevice::open(usb, selector->serial);
  if (!opened) return std::unexpected(rtl_error_with_context("デバイスを開く", opened.error()));
  RtlSdrDevice device = std::move(*opened);
  // Every later step closes the dongle again when it fails.
  auto failed = [&](std::string_view step, const RtlSdrError& e) -> IoResult<std::unique_ptr<RtlSdrSource>> {
    IoError io = rtl_error_with_context(step, e);
    // This empties the captured device, so a caller of failed must return its result at once and
    // leave device alone.
    close_rtl_device(std::move(device));
    return std::unexpected(std::move(io));
  };
  if (settings->direct_sampling) {
    if (auto r = device.set_direct_sampling(); !r) return failed("ダイレクトサンプリング", r.error());
  }
  if (auto r = device.set_sample_rate(radio.sample_rate); !r) return failed("サンプルレート", r.error());
  const std::uint32_t tune = rtl_tune_hz(radio.center_hz);
  if (auto r = device.set_center_freq(tune); !r) return failed("周波数", r.error());
  if (auto r = device.set_freq_correction(rtl_ppm(radio.ppm)); !r) return failed("周波数補正", r.error());
  if (auto r = device.set_tuner_gain(rtl_tuner_gain(settings->gain)); !r) return failed("ゲイン", r.error());
  // Called for false too, so that a configured "off" is also written to the dongle.
  if (auto r = device.set_bias_tee(settings->bias_t); !r) return failed("バイアス T", r.error());
  if (auto r = device.reset_buffer(); !r) return failed("バッファのリセット", r.error());

  // Whatever the source or the log line needs from the device is taken here; start_stream consumes
  // it below.
  std::vector<float> gains = source_gain_steps(*device.tuner);
  const std::string tuner_name = device.tuner->get_info().name;
  const rtlsdr::BlogVariant blog = device.blog;
  auto reader = RtlSdrDevice::start_stream(std::move(device));
  // The device has already been moved away, so this error returns directly and not through failed,
  // which would close it.
  if (!reader) return std::unexpected(rtl_error_with_context("読み出しの開始", reader.error()));

  log::info(kRtlSdrTarget,
            "RTL-SDR: 開いた serial={} tuner={} blog={} rate={} tune={}Hz（中心 {}Hz, {}ppm） gain={} bias_t={} direct={}",
            selector->serial, tuner_name, blog_text(blog), radio.sample_rate, tune, radio.center_hz, radio.ppm,
            to_string(settings->gain), settings->bias_t, settings->direct_sampling);
  return std::make_unique<RtlSdrSource>(std::move(*reader), std::move(gains), settings->gain,
                                        static_cast<double>(radio.sample_rate), static_cast<double>(radio.center_hz),
                                        clock);
}

// ---- the source ----

RtlSdrSource::RtlSdrSource(AsyncReader reader, std::vector<float> gains, config::RtlGain gain, double sample_rate,
                           double center_hz, MonotonicClock& clock)
    : reader_(std::move(reader)),
      gains_(std::move(gains)),
      gain_(gain),
      sample_rate_(sample_rate),
      center_hz_(center_hz),
      clock_(&clock) {}

ChunkStep RtlSdrSource::step(std::span<Iq> rest) {
  // Fewer than 2 bytes left means no whole I/Q pair. A pair never spans two blocks: a single byte
  // left at the end goes when the next block replaces the buffer. position_ never passes
  // buffer_.size(), so the unsigned subtraction cannot wrap.
  if (buffer_.size() - position_ < 2) {
    auto m = recv_with_deadline([this] { return reader_.try_recv(); }, stop_, kRecvTimeout, *clock_);
    if (!m) {
      if (m.error() == RecvOutcome::stopped) {
        // Passes the stop on to the reader, which has a flag of its own apart from stop_.
        reader_.stop_flag()->store(true, std::memory_order_release);
        return {ChunkStep::Transient{"停止要求"}};
      }
      return {ChunkStep::Transient{"1 秒間サンプルが届かない"}};
    }
    // Two results are nested: the outer one tells how the wait ended, the inner one carries the
    // driver's own error, which ends the stream.
    if (!*m) return {ChunkStep::Fatal{rtl_error_to_io(m->error())}};
    auto* block = std::get_if<rtlsdr::StreamEvent::Block>(&(*m)->kind);
    if (!block) return {ChunkStep::Transient{"再設定の境界"}};
    buffer_ = std::move(block->bytes);  // the block's storage becomes the buffer: no copy
    position_ = 0;
    if (buffer_.size() < 2) return {ChunkStep::Transient{"0サンプル"}};
  }
  // Limited by the room in rest and by the pairs left in the block. With room for 1000 samples and
  // 384 bytes left, n is 192; the block is then used up and the next step waits for another.
  const std::size_t n = std::min(rest.size(), (buffer_.size() - position_) / 2);
  const ClipPeak figures = convert_u8_iq(std::span(buffer_).subspan(position_, 2 * n), rest.first(n));
  count_conversion(counters_, n, figures);
  position_ += 2 * n;
  return {ChunkStep::Samples{n}};
}

IoResult<std::size_t> RtlSdrSource::read_chunk(IqBlock& block) {
  // The peak starts again with each call, so it describes one chunk.
  counters_.peak = 0.0f;
  const std::uint64_t dropped_before = reader_.dropped();
  auto r = fill_block(block, chunker_, [this](std::span<Iq> rest) { return step(rest); }, stop_, kRtlSdrTarget);
  // The reader's count is cumulative, so only a rise during this call warns, once, with the total:
  // 10 before and 13 after logs 13.
  if (const std::uint64_t dropped = reader_.dropped(); dropped > dropped_before)
    log::warn(kRtlSdrTarget, "RTL-SDR: 復号が追いつかずチャンクを落とした（累計 {}）", dropped);
  return r;
}

// Blocks the caller until the reader has answered. On every error path gain_ keeps its former
// value.
IoResult<void> RtlSdrSource::set_gain(const SourceGain& gain) {
  if (auto ok = accept_gain_kind(GainBackend::rtl_sdr, gain); !ok) return ok;
  const config::RtlGain wanted = std::get<SourceGain::Rtl>(gain.kind).gain;
  if (reader_.stopped()) return std::unexpected(rtl_error_to_io(RtlSdrError::message("async reader has stopped")));
  // One slot is enough, as exactly one reply is expected. The sender travels with the command and
  // this side keeps only the receiver.
  Bounded<rtlsdr::StreamReply> reply(1);
  if (!reader_.commands().try_send(
          rtlsdr::StreamCommand{std::move(reply.sender), rtlsdr::SetTunerGain{rtl_tuner_gain(wanted)}}))
    return std::unexpected(rtl_error_to_io(RtlSdrError::message("async control channel is closed")));
  auto answer = reply.receiver.recv();
  if (!answer)
    return std::unexpected(rtl_error_to_io(RtlSdrError::message("async reader stopped before acknowledging control")));
  // An answer did arrive, but it can still carry the driver's refusal of the gain.
  if (!*answer) return std::unexpected(rtl_error_to_io(answer->error()));
  gain_ = wanted;
  return {};
}

// Follows gain_, so the answer can change after a successful set_gain.
GainSteps RtlSdrSource::gain_steps() const {
  if (std::holds_alternative<config::RtlGain::ManualDb>(gain_.mode)) return {GainSteps::TunerSteps{gains_}};
  return {GainSteps::TunerAuto{}};
}

}  // namespace orvek::sdr
