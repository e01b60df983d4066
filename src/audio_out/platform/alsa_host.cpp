/*
 * Plays audio through ALSA: it lists PCM hints as endpoints, finds a configuration an endpoint
 * accepts, and builds a stream whose own thread pulls rendered samples from a callback and writes
 * them to the device. An endpoint keeps only its hint texts and direction, so each query and each
 * build opens the PCM afresh; a successful build moves the handle into the stream. The owner and
 * the playback thread share two atomic flags, and the thread is joined before the PCM is drained
 * or dropped.
 */
#include "audio_out/platform/alsa_host.h"

#include <alsa/asoundlib.h>
#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/json/parse.h"
#include "base/thread.h"

namespace orvek::audio_out {

namespace {

// alsa-lib prints its own complaints to standard error; ours go back as values.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

std::string alsa_text(int err) { return snd_strerror(err); }

// The formats tried in this order; the first the device takes natively is its default. U24 and DSD map to
// formats the mixer has no callback for, so such a device is refused with the format's name.
struct FormatMap {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};
constexpr FormatMap kPreference[] = {
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::f32},   {SND_PCM_FORMAT_S16_LE, SampleFormat::i16},
    {SND_PCM_FORMAT_S32_LE, SampleFormat::i32},     {SND_PCM_FORMAT_S24_LE, SampleFormat::i24},
    {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::f64}, {SND_PCM_FORMAT_U16_LE, SampleFormat::u16},
    {SND_PCM_FORMAT_S8, SampleFormat::i8},          {SND_PCM_FORMAT_U8, SampleFormat::u8},
    {SND_PCM_FORMAT_U32_LE, SampleFormat::u32},     {SND_PCM_FORMAT_U24_LE, SampleFormat::u24},
    {SND_PCM_FORMAT_DSD_U8, SampleFormat::dsdu8},   {SND_PCM_FORMAT_DSD_U16_LE, SampleFormat::dsdu16},
    {SND_PCM_FORMAT_DSD_U32_LE, SampleFormat::dsdu32},
};

// i64 and u64 have no row above, so they give nothing and build_output_stream refuses them by
// name.
std::optional<snd_pcm_format_t> alsa_format(SampleFormat f) {
  for (const auto& m : kPreference)
    if (m.ours == f) return m.alsa;
  return std::nullopt;
}

struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

std::expected<Pcm, std::string> open_pcm(const std::string& name) {
  snd_pcm_t* p = nullptr;
  // The mode stays with the handle: a write to a full buffer gives -EAGAIN instead of waiting, and
  // drain() has to switch it off.
  const int rc = snd_pcm_open(&p, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) return std::unexpected(alsa_text(rc));
  return Pcm(p);
}

// Construction plays nothing; start() launches run(), which uses the members until it ends, so
// they must outlive the join.
class AlsaStream : public OutputStream {
 public:
  AlsaStream(Pcm pcm, StreamConfig config, snd_pcm_uframes_t period, DataCallback data, ErrorCallback error)
      : pcm_(std::move(pcm)),
        config_(config),
        period_(period),
        buffer_((period * config.channels * sample_bytes(config.format) + 7) / 8),
        data_(std::move(data)),
        error_(std::move(error)) {}

  // The join comes first because run() may still be waiting on the PCM or writing to it. Frames
  // still queued are discarded.
  ~AlsaStream() override {
    stop_thread();
    snd_pcm_drop(pcm_.get());
  }

  std::expected<void, std::string> start() override {
    auto t = spawn_named("orvek-alsa-out", [this] { run(); });
    if (!t) return std::unexpected(std::move(t.error()));
    thread_ = std::move(*t);
    return {};
  }

  void request_stop() override { stop_ = true; }

  std::expected<void, std::string> drain() override {
    stop_thread();
    if (failed_) return {};
    // In blocking mode snd_pcm_drain waits until the queued frames have played; non-blocking, it
    // would return -EAGAIN.
    snd_pcm_nonblock(pcm_.get(), 0);
    const int rc = snd_pcm_drain(pcm_.get());
    if (rc < 0) return std::unexpected(alsa_text(rc));
    return {};
  }

 private:
  // May run twice, as when the destructor follows drain(): the reset leaves nothing to join. Must
  // not be called on the playback thread, where error_ runs, since that thread would join itself.
  void stop_thread() {
    stop_ = true;
    if (thread_) (void)thread_->join();
    thread_.reset();
  }

  // Returns false when the stream cannot go on.
  bool handle(int err) {
    if (err == -EAGAIN) return true;
    if (err == -EPIPE || err == -ESTRPIPE) {
      if (snd_pcm_recover(pcm_.get(), err, 1) >= 0) return true;  // underrun or suspend: silently resumed
    }
    // Also reached when recovery fails, still with the first code. run() returns on false, so one
    // run reports at most one failure.
    failed_ = true;
    if (err == -ENODEV || err == -EBADFD || err == -EIO) {
      error_(StreamError{StreamErrorKind::device_not_available, alsa_text(err)});
    } else {
      error_(StreamError{StreamErrorKind::other, alsa_text(err)});
    }
    return false;
  }

  void run() {
    auto* buf = buffer_.data();
    while (!stop_) {
      // A bounded wait, so a drop is seen without a wake-up descriptor of our own.
      const int w = snd_pcm_wait(pcm_.get(), 50);
      // Timed out: go round and look at stop_ again, so a stop is held up here for about 50 ms at
      // most.
      if (w == 0) continue;
      if (w < 0 && !handle(w)) return;
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
      if (avail < 0) {
        if (!handle(static_cast<int>(avail))) return;
        continue;
      }
      while (avail > 0 && !stop_) {
        // buffer_ holds one period, so larger gaps are filled in turns: 1200 free frames with a
        // period of 480 go as 480, 480 and 240. The callback counts samples, so 480 stereo frames
        // ask it for 960.
        const auto n = std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(avail), period_);
        data_(buf, n * config_.channels);
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm_.get(), buf, n);
        if (written < 0) {
          if (!handle(static_cast<int>(written))) return;
          // After a recovery the old avail no longer holds, so it is read anew.
          break;
        }
        avail -= written;
      }
    }
  }

  Pcm pcm_;
  StreamConfig config_;
  snd_pcm_uframes_t period_;
  // Rounded up to 8-byte words: 441 mono i16 frames are 882 bytes, and (882 + 7) / 8 gives 111
  // words, or 888 bytes.
  std::vector<std::uint64_t> buffer_;  // one period, aligned for every sample type
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::optional<Joinable> thread_;
};

class AlsaEndpoint : public Endpoint {
 public:
  AlsaEndpoint(std::optional<std::string> name, std::optional<std::string> desc, DataFlow flow)
      : name_(std::move(name)), desc_(std::move(desc)), flow_(flow) {}

  DataFlow data_flow() const override { return flow_; }
  std::optional<std::string> friendly_name() const override {
    if (!desc_ || desc_->empty()) return std::nullopt;
    // Without a line break, find gives npos and the whole text is kept; "USB Audio\nFront" gives
    // "USB Audio".
    return desc_->substr(0, desc_->find('\n'));
  }
  std::optional<std::string> description() const override {
    if (!desc_ || desc_->empty()) return std::nullopt;
    std::string d = *desc_;
    for (char& c : d)
      if (c == '\n') c = ' ';
    return d;
  }
  // A NAME that is not UTF-8 is no identifier: the endpoint is then known by its name.
  std::optional<std::string> identifier() const override {
    if (!name_ || !json::valid_utf8(*name_)) return std::nullopt;
    return name_;
  }

  // Opens the PCM only to ask: the choices narrow hw but are never committed, and the handle
  // closes on return.
  std::expected<StreamConfig, std::string> default_output_config() override {
    if (!name_) return std::unexpected(std::string("名前のないデバイスです"));
    auto pcm = open_pcm(*name_);
    if (!pcm) return std::unexpected(pcm.error());
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int rc = snd_pcm_hw_params_any(pcm->get(), hw);
    if (rc < 0) return std::unexpected(alsa_text(rc));
    StreamConfig c;
    bool found = false;
    for (const auto& m : kPreference) {
      if (snd_pcm_hw_params_test_format(pcm->get(), hw, m.alsa) == 0) {
        snd_pcm_hw_params_set_format(pcm->get(), hw, m.alsa);
        c.format = m.ours;
        found = true;
        break;
      }
    }
    if (!found) return std::unexpected(std::string("使えるサンプル形式がありません"));
    // Starting wishes: each near call overwrites its value with the closest one still possible
    // after the choices before it, so a mono device at 44100 Hz yields 1 and 44100.
    unsigned channels = 2, rate = 48000;
    if ((rc = snd_pcm_hw_params_set_channels_near(pcm->get(), hw, &channels)) < 0)
      return std::unexpected(alsa_text(rc));
    if ((rc = snd_pcm_hw_params_set_rate_near(pcm->get(), hw, &rate, nullptr)) < 0)
      return std::unexpected(alsa_text(rc));
    c.channels = static_cast<std::uint16_t>(channels);
    c.sample_rate = rate;
    return c;
  }

  std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(const StreamConfig& config,
                                                                                 DataCallback data,
                                                                                 ErrorCallback error) override {
    if (!name_) return std::unexpected(std::string("名前のないデバイスです"));
    const auto format = alsa_format(config.format);
    if (!format) return std::unexpected(fmt::format("対応していないサンプル形式です: {}", to_string(config.format)));
    auto pcm = open_pcm(*name_);
    if (!pcm) return std::unexpected(pcm.error());
    snd_pcm_t* p = pcm->get();
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int rc = snd_pcm_hw_params_any(p, hw);
    // rc carries the first failure past the remaining required steps. Channels and rate must match
    // config exactly, unlike the near calls in default_output_config.
    if (rc >= 0) rc = snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0) rc = snd_pcm_hw_params_set_format(p, hw, *format);
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(p, hw, config.channels);
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate(p, hw, config.sample_rate, 0);
    // ALSA's own default is the largest buffer a device allows (seconds on some): ask for 10 ms periods and
    // about 50 ms of buffer, the latency of a desktop mixer's shared mode.
    unsigned period_us = 10'000, buffer_us = 50'000;
    // Both results are ignored, because the times are wishes and a device may settle on others. At
    // 48000 Hz they ask for 2400 and 480 frames.
    if (rc >= 0) snd_pcm_hw_params_set_buffer_time_near(p, hw, &buffer_us, nullptr);
    if (rc >= 0) snd_pcm_hw_params_set_period_time_near(p, hw, &period_us, nullptr);
    if (rc >= 0) rc = snd_pcm_hw_params(p, hw);
    if (rc < 0) return std::unexpected(alsa_text(rc));
    snd_pcm_uframes_t period = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    // A period of zero would leave buffer_ empty and every write zero frames long; 10 ms takes its
    // place, 441 frames at 44100 Hz.
    if (period == 0) period = config.sample_rate / 100;
    if ((rc = snd_pcm_prepare(p)) < 0) return std::unexpected(alsa_text(rc));
    return std::make_unique<AlsaStream>(std::move(*pcm), config, period, std::move(data), std::move(error));
  }

 private:
  std::optional<std::string> name_, desc_;
  DataFlow flow_;
};

// The string ALSA returns is allocated with malloc and belongs to the caller, hence the copy and
// the free.
std::optional<std::string> hint_text(const void* hint, const char* id) {
  char* v = snd_device_name_get_hint(hint, id);
  if (!v) return std::nullopt;
  std::string s(v);
  std::free(v);
  return s;
}

class AlsaHost : public AudioHost {
 public:
  // The handler is process-wide, so it is not limited to calls made through this host.
  AlsaHost() { snd_lib_error_set_handler(quiet_alsa); }
  std::string_view name() const override { return "alsa"; }

  std::expected<std::vector<std::unique_ptr<Endpoint>>, std::string> active_endpoints() override {
    void** hints = nullptr;
    const int rc = snd_device_name_hint(-1, "pcm", &hints);
    if (rc < 0) return std::unexpected(alsa_text(rc));
    std::vector<std::unique_ptr<Endpoint>> out;
    for (void** h = hints; *h; ++h) {
      const auto ioid = hint_text(*h, "IOID");
      // ALSA leaves IOID out for a PCM that goes both ways, so that one counts as output too.
      const DataFlow flow = !ioid || *ioid == "Output" ? DataFlow::render : DataFlow::capture;
      out.push_back(std::make_unique<AlsaEndpoint>(hint_text(*h, "NAME"), hint_text(*h, "DESC"), flow));
    }
    snd_device_name_free_hint(hints);
    return out;
  }
};

}  // namespace

std::unique_ptr<AudioHost> make_alsa_host() { return std::make_unique<AlsaHost>(); }

}  // namespace orvek::audio_out
