/*
 * Opens an Airspy by serial and turns the float I/Q transfers its library pushes into blocks that
 * a reader pulls. open_airspy checks the settings, claims the serial, sets up the device under a
 * guard and gives that guard to an AirspySource before streaming starts. Two threads then meet at
 * a bounded queue: airspy_rx_callback copies transfers in, while step takes one block at a time,
 * converts it into pending_ and lets hand_out deal it out. They also share the loss count and
 * failure flag in AirspyRxContext, which must outlive the open device.
 */
#include "sdr/airspy/source.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "base/log.h"
#include "base/unicode.h"
#include "sdr/full_scale.h"
#include "sdr/gain.h"
#include "sdr/hackrf.h"

namespace orvek::sdr {
namespace {

constexpr const char* kGainStepsText = "Airspy のゲインは LNA 0〜14、MIX / VGA 0〜15 の段数で指定する";

IoError invalid(const char* text) { return IoError{IoErrorKind::invalid_input, text}; }
IoError other(std::string text) { return IoError{IoErrorKind::other, std::move(text)}; }

// Upper bounds are enough because the steps are unsigned bytes.
bool gain_in_range(const config::AirspyGain& g) { return g.lna <= 14 && g.mixer <= 15 && g.vga <= 15; }

// Rounds to the nearest integer and clamps, since converting an out-of-range double to an integer
// is undefined. The negated comparison also sends NaN to 0; 2999999.6 becomes 3000000.
std::uint32_t saturate_u32(double v) {
  const double r = std::round(v);
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Copies under the lock, so the caller can walk the result without holding it.
std::vector<std::uint64_t> AirspySerials::snapshot() const {
  std::lock_guard lock(mutex);
  return {serials.begin(), serials.end()};
}

// Never destroyed, so a guard that ends during process exit still finds the mutex and the set.
AirspySerials& open_airspy_serials() {
  static auto* serials = new AirspySerials();
  return *serials;
}

// The serial stays registered while the close runs, so a new open of it is answered as busy until
// the device is released. The close itself happens outside the lock and does not hold up opens of
// other serials. A failed close still frees the serial.
AirspyDeviceGuard::~AirspyDeviceGuard() {
  close_airspy(lib_, device_);
  std::lock_guard lock(serials_.mutex);
  serials_.serials.erase(serial_);
}

int airspy_rx_callback(airspy_transfer* transfer) {
  if (transfer == nullptr || transfer->ctx == nullptr) return -1;
  auto* ctx = static_cast<AirspyRxContext*>(transfer->ctx);
  // A negative count wraps to a huge value, -1 to 4294967295, and is caught by the upper limit
  // below.
  const auto count = static_cast<std::uint32_t>(transfer->sample_count);
  if (transfer->sample_type != kAirspySampleTypeFloat32Iq || count > kAirspyMaxTransferSamples ||
      (count != 0 && transfer->samples == nullptr)) {
    // Set before the stream is told to stop, so that the reader can report a malformed transfer as
    // the cause.
    ctx->failed.store(true);
    return -1;
  }
  // Counts events, not samples: a transfer reporting 5000 lost samples adds 1, and adds another if
  // its own block then finds the queue full. Relaxed order is enough for a plain tally.
  if (transfer->dropped_samples > 0) ctx->drops.fetch_add(1, std::memory_order_relaxed);
  // An empty transfer has had its reported loss counted but puts no block in the queue.
  if (count == 0) return 0;
  try {
    const auto* samples = static_cast<const Iq*>(transfer->samples);
    // The block is a copy, because the library owns the sample buffer and may reuse it after the
    // callback returns.
    auto sent = ctx->blocks.try_send(AirspyBlock(samples, samples + count));
    if (sent) return 0;
    // A full queue costs the newest block; those already waiting stay in order.
    if (sent.error().error == SendError::Full) {
      ctx->drops.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    return -1;  // the reader has gone
  } catch (const std::bad_alloc&) {
    // A block we could not hold is a lost block, as with a full queue.
    ctx->drops.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
}

// Sixteen digits of four bits fill the 64-bit value exactly, so the shift cannot lose any. "1A"
// gives 1 * 16 + 10 = 26, and "001a" gives the same number, so both spellings name one registry
// entry. A "0x" prefix is refused because x is not a digit.
std::optional<std::uint64_t> parse_airspy_serial(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// Fixed rates become ranges of zero width, the form choose_rate_plan takes: 3000000 gives
// {3000000, 3000000}. A double holds every 32-bit rate exactly.
std::vector<RateRange> airspy_rate_ranges(std::span<const std::uint32_t> rates) {
  std::vector<RateRange> ranges;
  ranges.reserve(rates.size());
  for (std::uint32_t r : rates) ranges.push_back({static_cast<double>(r), static_cast<double>(r)});
  return ranges;
}

std::string airspy_gain_text(const config::AirspyGain& g) {
  return fmt::format("AirspyGain {{ lna: {}, mixer: {}, vga: {}, lna_agc: {}, mixer_agc: {} }}", g.lna, g.mixer,
                     g.vga, g.lna_agc, g.mixer_agc);
}

// Used both while opening and for later gain changes. The range check precedes the first call, so
// refused steps leave the device untouched.
IoResult<void> apply_airspy_gain(const AirspyLib& lib, airspy_device* device, const config::AirspyGain& g) {
  if (!gain_in_range(g)) return std::unexpected(invalid(kGainStepsText));
  struct Call {
    airspy_set_u8_fn fn;
    std::uint8_t value;
    const char* label;
  };
  // The AGCs go off before the manual steps are written and to their wanted state last.
  const Call calls[] = {
      {lib.airspy_set_lna_agc, 0, "LNA AGC 停止"},
      {lib.airspy_set_mixer_agc, 0, "MIX AGC 停止"},
      {lib.airspy_set_lna_gain, g.lna, "LNA ゲイン"},
      {lib.airspy_set_mixer_gain, g.mixer, "MIX ゲイン"},
      {lib.airspy_set_vga_gain, g.vga, "VGA ゲイン"},
      {lib.airspy_set_lna_agc, static_cast<std::uint8_t>(g.lna_agc ? 1 : 0), "LNA AGC"},
      {lib.airspy_set_mixer_agc, static_cast<std::uint8_t>(g.mixer_agc ? 1 : 0), "MIX AGC"},
  };
  // Calls made before a failure are not undone: if the mixer step fails, both AGCs are already off
  // and the new LNA step is in force.
  for (const Call& c : calls)
    if (auto r = airspy_check(lib.airspy_error_name, c.label, c.fn(device, c.value)); !r) return r;
  return {};
}

AirspySource::AirspySource(std::unique_ptr<AirspyDeviceGuard> device, const RatePlan& plan, double sample_rate_hz,
                           double center_freq_hz, MonotonicClock& clock)
    : device_(std::move(device)),
      clock_(clock),
      conditioner_(build_conditioner(plan)),
      sample_rate_hz_(sample_rate_hz),
      center_freq_hz_(center_freq_hz) {
  // The sending end goes into the heap-allocated context, whose address stays fixed for the
  // library; the receiving end stays with the reader.
  auto [tx, rx] = Bounded<AirspyBlock>(kAirspyQueueBlocks);
  rx_context_ = std::make_unique<AirspyRxContext>(std::move(tx));
  blocks_ = std::move(rx);
}

// The order is written out because members are destroyed in reverse order of declaration, which
// would free the queue and the context while the device is still open.
AirspySource::~AirspySource() {
  // The library's thread may call back until the device is closed: the context must outlive it.
  device_.reset();
  rx_context_.reset();
  blocks_ = Receiver<AirspyBlock>();
}

// The library borrows the context pointer until the device is closed; ownership stays with the
// source.
IoResult<void> AirspySource::start() {
  const AirspyLib& lib = device_->lib();
  return airspy_check(lib.airspy_error_name, "受信開始",
                      lib.airspy_start_rx(device_->device(), &airspy_rx_callback, rx_context_.get()));
}

IoResult<std::size_t> AirspySource::read_chunk(IqBlock& block) {
  // The peak covers one read_chunk call, while the other counters are not reset here.
  counters_.peak = 0.0f;
  return fill_block(block, chunker_, [this](std::span<Iq> rest) { return step(rest); }, stop_flag_,
                    kAirspySourceLogTarget);
}

// Copies as much as both sides allow. With 1000 samples pending, position 600 and room for 512, it
// hands out 400 and the next step needs a new block; with room for 100 it moves to 700 and the
// rest waits.
ChunkStep AirspySource::hand_out(std::span<Iq> rest) {
  const std::size_t n = std::min(rest.size(), pending_.size() - pending_pos_);
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), n, rest.begin());
  pending_pos_ += n;
  return {ChunkStep::Samples{n}};
}

// Leftovers go out first, then the failure flag is checked, and only then is a new block awaited.
// A block is taken only once pending_ is used up, so clearing it below loses no samples.
ChunkStep AirspySource::step(std::span<Iq> rest) {
  if (pending_pos_ < pending_.size()) return hand_out(rest);
  // Blocks still in the queue are not delivered once the flag is seen.
  if (rx_context_->failed.load()) return {ChunkStep::Fatal{other("Airspy が不正な IQ ブロックを返した")}};
  auto got = recv_with_deadline(
      [this]() -> std::optional<AirspyBlock> {
        // An empty queue and a closed one look the same here; the streaming query after the
        // deadline tells a slow device from a dead stream.
        auto r = blocks_.try_recv();
        if (!r) return std::nullopt;
        return std::move(*r);
      },
      stop_flag_, kRecvTimeout, clock_);
  if (!got) {
    if (got.error() == RecvOutcome::stopped) return {ChunkStep::Transient{"0サンプル", false}};
    // Compared with 1 directly because this call answers a question; any other value, error codes
    // included, counts as stopped.
    if (device_->lib().airspy_is_streaming(device_->device()) == 1)
      return {ChunkStep::Transient{"Airspy read がタイムアウト", false}};
    return {ChunkStep::Fatal{other("Airspy の受信ストリームが停止した（USB 接続を確認）")}};
  }
  // Measured on the raw block, so count and peak describe what the device delivered, before the
  // rate conversion.
  count_conversion(counters_, got->size(), measure_float_iq(*got, kFloat32FullScale));
  pending_.clear();
  pending_pos_ = 0;
  condition_iq(conditioner_, *got, pending_);
  got->clear();
  got->shrink_to_fit();
  // A block can leave the conditioner with no output; that is reported as a passing condition, not
  // as the end of the stream.
  if (pending_.empty()) return {ChunkStep::Transient{"0サンプル", false}};
  return hand_out(rest);
}

// The kind must be accepted first, since std::get throws when the variant holds another backend's
// gain.
IoResult<void> AirspySource::set_gain(const SourceGain& gain) {
  if (auto r = accept_gain_kind(GainBackend::airspy, gain); !r) return r;
  return apply_airspy_gain(device_->lib(), device_->device(), std::get<SourceGain::Airspy>(gain.kind));
}

IoResult<std::unique_ptr<IqSource>> open_airspy(const AirspyOpenParams& p, const AirspyLibrarySource& library,
                                                AirspySerials& serials, MonotonicClock& clock) {
  if (!gain_in_range(p.gain)) return std::unexpected(invalid(kGainStepsText));
  const auto serial = parse_airspy_serial(p.serial);
  if (!serial) return std::unexpected(invalid("Airspy の serial は 1〜16 桁の 16 進数で指定する"));
  // NaN needs the isfinite test because it would pass the comparison with 1000. The centre is
  // compared at its full 64 bits, before any narrowing.
  if (p.center_hz < kAirspyMinTuneHz || p.center_hz > kAirspyMaxTuneHz || !std::isfinite(p.ppm) ||
      std::fabs(p.ppm) > 1000.0 || p.sample_rate == 0)
    return std::unexpected(invalid("Airspy の周波数・ppm・サンプルレートが範囲外"));
  const double center = static_cast<double>(p.center_hz);
  // The same software correction as the HackRF's: a positive ppm tunes below the centre.
  const std::uint64_t tune = hackrf_tune_hz(center, p.ppm);
  // A centre inside the limits can leave them through the correction: 24000000 Hz at 10 ppm tunes
  // about 240 Hz too low. The check also makes the later cast to 32 bits lossless.
  if (tune < kAirspyMinTuneHz || tune > kAirspyMaxTuneHz)
    return std::unexpected(invalid("Airspy の ppm 補正後の周波数が範囲外"));

  auto loaded = library();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The guard keeps this reference, so the table the source function supplies must outlive the
  // opened device.
  const AirspyLib& lib = **loaded;

  airspy_device* handle = nullptr;
  {
    // Held across the library's open, so that two opens of one serial cannot both reach it.
    std::lock_guard lock(serials.mutex);
    if (serials.serials.contains(*serial))
      return std::unexpected(IoError{IoErrorKind::resource_busy, fmt::format("Airspy {:016x} は使用中", *serial)});
    if (auto r = airspy_check(lib.airspy_error_name, "open", lib.airspy_open_sn(&handle, *serial)); !r)
      return std::unexpected(std::move(r.error()));
    if (handle == nullptr) return std::unexpected(other("Airspy open が NULL を返した"));
    // Registered only after a successful open, so a failed one leaves no serial marked as busy.
    serials.serials.insert(*serial);
  }
  // From here on every failure closes the device and unregisters the serial.
  auto guard = std::make_unique<AirspyDeviceGuard>(lib, serials, *serial, handle);
  auto check = [&lib](const char* label, int code) { return airspy_check(lib.airspy_error_name, label, code); };

  // The callback accepts no other format and would mark the stream as failed.
  if (auto r = check("サンプル形式", lib.airspy_set_sample_type(handle, kAirspySampleTypeFloat32Iq)); !r)
    return std::unexpected(std::move(r.error()));
  std::uint32_t count = 0;
  // With length 0 the library writes the number of rates into the buffer; the second call fetches
  // that many.
  if (auto r = check("サンプルレート数", lib.airspy_get_samplerates(handle, &count, 0)); !r)
    return std::unexpected(std::move(r.error()));
  // Bounds the allocation below and rules out an empty list.
  if (count < 1 || count > kAirspyMaxRates) return std::unexpected(other("Airspy のサンプルレート数が不正"));
  std::vector<std::uint32_t> rates(count, 0);
  if (auto r = check("サンプルレート一覧", lib.airspy_get_samplerates(handle, rates.data(), count)); !r)
    return std::unexpected(std::move(r.error()));
  if (std::find(rates.begin(), rates.end(), 0u) != rates.end())
    return std::unexpected(other("Airspy が 0 Hz のサンプルレートを返した"));
  const double wanted = p.sample_rate;
  const auto ranges = airspy_rate_ranges(rates);
  const auto plan = choose_rate_plan(wanted, ranges);
  if (!plan) return std::unexpected(invalid("Airspy はこのサンプルレートへ変換できない"));
  // The device gets the plan's hardware rate; the conditioner built from the same plan bridges the
  // gap to the wanted one.
  if (auto r = check("サンプルレート", lib.airspy_set_samplerate(handle, saturate_u32(plan->rate))); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = check("周波数", lib.airspy_set_freq(handle, static_cast<std::uint32_t>(tune))); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = check("バイアス T", lib.airspy_set_rf_bias(handle, p.bias_t ? 1 : 0)); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = apply_airspy_gain(lib, handle, p.gain); !r) return std::unexpected(std::move(r.error()));

  // The source reports the wanted rate and the configured centre, not the hardware rate or the
  // corrected tuning. It now owns the guard, so a failed start closes the device through its
  // destructor.
  auto source = std::make_unique<AirspySource>(std::move(guard), *plan, wanted, center, clock);
  if (auto r = source->start(); !r) return std::unexpected(std::move(r.error()));
  log::info(kAirspySourceLogTarget, "Airspy: serial={} rate={}（ハード {}） tune={}Hz（中心 {}Hz, {}ppm） gain={} bias_t={}",
            p.serial, p.sample_rate, plan->rate, tune, center, p.ppm, airspy_gain_text(p.gain), p.bias_t);
  return std::unique_ptr<IqSource>(std::move(source));
}

// get_if gives null for any other kind, so a device and a gain setting of different kinds are
// refused before anything is opened.
IoResult<std::unique_ptr<IqSource>> open_airspy_radio(const config::RadioConfig& radio) {
  const auto* device = std::get_if<config::DeviceSelector::Airspy>(&radio.device.kind);
  const auto* gain = std::get_if<config::GainConfig::Airspy>(&radio.gain.kind);
  if (device == nullptr || gain == nullptr)
    return std::unexpected(invalid("デバイス種別とゲイン設定の種別が一致しない"));
  AirspyOpenParams p;
  p.serial = device->serial;
  p.center_hz = radio.center_hz;
  p.ppm = radio.ppm;
  p.sample_rate = radio.sample_rate;
  p.gain = gain->gain;
  p.bias_t = gain->bias_t;
  return open_airspy(p, airspy_library, open_airspy_serials(), real_monotonic_clock());
}

}  // namespace orvek::sdr
