#include "engine/iq_writer.h"

#include <immintrin.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/json/builder.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/saturate.h"
#include "config/write.h"
#include "engine/channel_file_name.h"
#include "engine/gain_ladder.h"

namespace orvek::engine {

// ---- bytes ----

std::uint8_t cu8_byte(float x) {
  // In double the product and the sum are exact for every float, so halves round as written.
  const double v = std::round(127.5 + 127.5 * static_cast<double>(x));
  if (!(v > 0.0)) return 0;  // NaN too
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(v);
}

namespace {

// Four components: the same double arithmetic as cu8_byte. 127.5·x is exact, the sum rounds as the scalar sum
// does, and floor(v + 0.5) equals round(v) for every sum this can give (the one double where they part,
// 0.5 − 2⁻⁵⁴, is no 127.5 + 127.5·x of a float). max before min sends NaN to 0, as the scalar comparison does.
__attribute__((target("avx"))) inline __m128i cu8_four(__m128 f) {
  const __m256d scale = _mm256_set1_pd(127.5);
  const __m256d v =
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(f), scale), scale), _mm256_set1_pd(0.5));
  const __m256d r = _mm256_round_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(r, _mm256_setzero_pd()), _mm256_set1_pd(255.0)));
}

// 16 components per step; returns how many it converted.
__attribute__((target("avx"))) std::size_t cu8_bytes_avx(const float* x, std::size_t n, std::uint8_t* out) {
  const std::size_t steps = n / 16;
  for (std::size_t s = 0; s < steps; ++s) {
    const __m256 a = _mm256_loadu_ps(x + 16 * s), b = _mm256_loadu_ps(x + 16 * s + 8);
    const __m128i w0 = _mm_packs_epi32(cu8_four(_mm256_castps256_ps128(a)), cu8_four(_mm256_extractf128_ps(a, 1)));
    const __m128i w1 = _mm_packs_epi32(cu8_four(_mm256_castps256_ps128(b)), cu8_four(_mm256_extractf128_ps(b, 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * s), _mm_packus_epi16(w0, w1));
  }
  return steps * 16;
}

// The same with eight components per vector. The all-lanes zero-masked forms: the plain ones start from an
// undefined vector that g++ 12 warns about.
__attribute__((target("avx512f"))) inline __m256i cu8_eight(__m256 f) {
  const __m512d scale = _mm512_set1_pd(127.5);
  const __m512d v = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_maskz_cvtps_pd(0xff, f), scale), scale),
                                  _mm512_set1_pd(0.5));
  const __m512d r = _mm512_maskz_roundscale_pd(0xff, v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512d c =
      _mm512_maskz_min_pd(0xff, _mm512_maskz_max_pd(0xff, r, _mm512_setzero_pd()), _mm512_set1_pd(255.0));
  return _mm512_maskz_cvttpd_epi32(0xff, c);
}

__attribute__((target("avx512f"))) std::size_t cu8_bytes_avx512(const float* x, std::size_t n, std::uint8_t* out) {
  const std::size_t steps = n / 16;
  for (std::size_t s = 0; s < steps; ++s) {
    const __m256i a = cu8_eight(_mm256_loadu_ps(x + 16 * s));
    const __m512i low = _mm512_maskz_inserti64x4(0xff, _mm512_setzero_si512(), a, 0);
    const __m512i w = _mm512_maskz_inserti64x4(0xff, low, cu8_eight(_mm256_loadu_ps(x + 16 * s + 8)), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * s), _mm512_maskz_cvtepi32_epi8(0xffff, w));
  }
  return steps * 16;
}

bool have_avx512() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return yes;
}

bool have_avx() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return yes;
}

}  // namespace

std::string_view to_string(Cu8Kernel k) {
  switch (k) {
    case Cu8Kernel::plain: return "plain";
    case Cu8Kernel::avx: return "avx";
    case Cu8Kernel::avx512: return "avx512";
  }
  return "?";
}

std::vector<Cu8Kernel> cu8_kernels() {
  std::vector<Cu8Kernel> k{Cu8Kernel::plain};
  if (have_avx()) k.push_back(Cu8Kernel::avx);
  if (have_avx512()) k.push_back(Cu8Kernel::avx512);
  return k;
}

void append_cu8_bytes(std::vector<std::uint8_t>& out, std::span<const std::complex<float>> samples,
                      Cu8Kernel kernel) {
  const std::size_t at = out.size();
  const std::size_t n = 2 * samples.size();
  out.resize(at + n);
  std::uint8_t* p = out.data() + at;
  // A complex<float> is two floats, I then Q, with nothing between samples.
  const float* x = reinterpret_cast<const float*>(samples.data());
  std::size_t done = 0;
  switch (kernel) {
    case Cu8Kernel::plain: break;
    case Cu8Kernel::avx: done = cu8_bytes_avx(x, n, p); break;
    case Cu8Kernel::avx512: done = cu8_bytes_avx512(x, n, p); break;
  }
  for (std::size_t i = done; i < n; ++i) p[i] = cu8_byte(x[i]);
}

void append_cu8_bytes(std::vector<std::uint8_t>& out, std::span<const std::complex<float>> samples) {
  static const Cu8Kernel fastest = cu8_kernels().back();
  append_cu8_bytes(out, samples, fastest);
}

// ---- names and texts ----

std::uint64_t hz_toward_zero(double hz) { return saturating_u64(hz); }

std::string iq_file_stem(const ZonedTime& time, std::string_view label, std::string_view id, std::uint64_t center_hz,
                         double sample_rate) {
  const LocalDateTime l = time.local();
  std::string name = file_name_safe(label);
  if (name.empty()) name = file_name_safe(id);
  return fmt::format("{:04}-{:02}-{:02}_{:02}{:02}{:02}_{}_{}_{}", l.year, l.month, l.day, l.hour, l.minute, l.second,
                     name, center_hz, hz_toward_zero(sample_rate));
}

std::string started_utc_text(const ZonedTime& time) {
  const LocalDateTime u = ZonedTime::at(time.seconds, time.nanoseconds, TimeZone::utc()).local();
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}{:03}", u.year, u.month, u.day, u.hour, u.minute, u.second,
                     u.nanosecond / 1'000'000);
}

std::string iq_side_file_text(const IqSideFile& s) {
  std::string out;
  json::Writer w(out, json::Writer::Style::indented);
  w.begin_object();
  w.key("center_hz");
  w.f64(static_cast<double>(s.center_hz));
  w.key("sample_rate");
  w.f64(s.sample_rate);
  w.key("samples");
  w.u64(s.samples);
  w.key("started_utc");
  w.string(s.started_utc);
  w.key("preroll_samples");
  w.u64(s.preroll_samples);
  w.key("radio_label");
  w.string(s.radio_label);
  w.key("device");
  w.value(s.device);
  w.key("gain");
  w.value(s.gain);
  w.key("gain_changed");
  w.boolean(s.gain_changed);
  w.key("ppm");
  w.f64(s.ppm);
  w.key("trigger");
  w.string(to_string(s.trigger));
  w.key("dropped_chunks");
  w.u64(s.dropped_chunks);
  w.end_object();
  return out;
}

json::Value device_json(const config::DeviceSelector& d) {
  json::ValueBuilder b;
  if (!config::write_json(b, d)) return json::Value();
  return b.take();
}

json::Value gain_json(const config::GainConfig& g) {
  json::ValueBuilder b;
  config::write_json(b, g);
  return b.take();
}

json::Value gain_value(std::string_view gain_json_text) {
  auto v = json::parse(gain_json_text);
  return v ? std::move(*v) : json::Value();
}

IqRecordingInfo iq_recording_info(const config::RadioConfig& radio, double source_center_hz, double source_rate) {
  IqRecordingInfo info;
  info.radio_id = radio.id;
  info.radio_label = radio.label;
  info.device = device_json(radio.device);
  info.gain = gain_value(gain_to_json(radio.gain).value_or("null"));
  info.center_hz = hz_toward_zero(source_center_hz);
  info.sample_rate = source_rate;
  info.ppm = radio.ppm;
  return info;
}

// ---- the writer thread ----

std::size_t iq_queue_capacity(double sample_rate) {
  const double r = sample_rate >= 1.0 ? sample_rate : 1.0;  // NaN too
  const double n = std::ceil(2.0 * r / 262144.0);
  // A rate no source has: keep the figure representable.
  if (n >= 1e9) return 1'000'000'000;
  return std::max<std::size_t>(2, static_cast<std::size_t>(n));
}

IqWriterState iq_writer_state(const IqRecordingInfo& info, std::filesystem::path output_dir,
                              std::shared_ptr<RecordingFs> fs, IqStatusCallback status,
                              std::shared_ptr<std::atomic<bool>> manual, std::shared_ptr<const SessionClock> clock,
                              std::shared_ptr<IqRecordingShared> shared) {
  IqWriterState s;
  s.radio_id = info.radio_id;
  s.radio_label = info.radio_label;
  s.device = info.device;
  s.gain = info.gain;
  s.center_hz = info.center_hz;
  s.sample_rate = info.sample_rate;
  s.ppm = info.ppm;
  s.output_dir = std::move(output_dir);
  s.fs = std::move(fs);
  s.status = std::move(status);
  s.manual = std::move(manual);
  s.clock = std::move(clock);
  s.shared = std::move(shared);
  return s;
}

namespace {

constexpr std::string_view kNoOutputDir = "出力先が設定されていない";
constexpr int kMaxNameTries = 1000;

void hand_over(const IqWriterState& state, IqWriterStatus status) {
  if (state.status && *state.status) (*state.status)(status);
}

void progress(const IqWriterState& state, std::optional<std::filesystem::path> path, std::uint64_t bytes,
              std::uint64_t dropped, bool recording, std::optional<IqTrigger> trigger) {
  hand_over(state, IqWriterStatus{IqWriterStatus::Recording{std::move(path), bytes, dropped, recording, trigger}});
}

void report_iq_writer_error(IqWriterState& state, const std::filesystem::path& path, std::string message,
                            const std::shared_ptr<std::atomic<bool>>& active) {
  if (state.manual) state.manual->store(false);
  if (state.shared && state.clock) state.shared->error_stamp_ms.store(state.clock->now().unix_millis());
  if (active) active->store(false);
  hand_over(state, IqWriterStatus{IqWriterStatus::Failed{path_text(path), std::move(message)}});
}

void fail_iq_recording(IqWriterState& state, const RecordingFsError& error) {
  if (!state.recording) return;
  OpenIqFile& rec = *state.recording;
  // The buffered bytes go with the buffer; the side file is to describe what really is on disk.
  rec.buffer = {};
  if (rec.file) {
    if (auto len = rec.file->length()) rec.bytes = *len;
  }
  rec.file.reset();
  report_iq_writer_error(state, rec.path, error.message(), rec.active);
}

RecordingFsResult<> write_out(OpenIqFile& rec) {
  if (rec.buffer.empty()) return {};
  auto r = rec.file->write_all(rec.buffer);
  rec.buffer.clear();
  return r;
}

// Through the buffer: what does not fit sends the buffer out first; a write of the buffer's size or more goes
// straight to the file, anything smaller is copied.
RecordingFsResult<> write_through(OpenIqFile& rec, std::span<const std::uint8_t> data) {
  if (data.size() > kIqWriteBuffer - rec.buffer.size()) {
    if (auto r = write_out(rec); !r) return r;
  }
  if (data.size() >= kIqWriteBuffer) return rec.file->write_all(data);
  rec.buffer.insert(rec.buffer.end(), data.begin(), data.end());
  return {};
}

void on_stop(IqWriterState& state, const IqWriterMessage::Stop& m);

// The side file of `rec` as it stands: the samples on disk (the buffer's are not), the gain the writer knows.
void write_side_file(IqWriterState& state, OpenIqFile& rec, const json::Value& gain, bool gain_changed,
                     std::uint64_t dropped) {
  IqSideFile side;
  side.center_hz = state.center_hz;
  side.sample_rate = state.sample_rate;
  side.samples = (rec.bytes - std::min<std::uint64_t>(rec.bytes, rec.buffer.size())) / 2;
  side.started_utc = rec.started_utc;
  side.preroll_samples = rec.preroll_samples;
  side.radio_label = state.radio_label;
  side.device = state.device;
  side.gain = gain;
  side.gain_changed = gain_changed;
  side.ppm = state.ppm;
  side.trigger = rec.trigger;
  side.dropped_chunks = dropped;
  std::filesystem::path side_path = rec.path;
  side_path.replace_extension("json");
  if (auto r = state.fs->write_whole_file(side_path, iq_side_file_text(side)); !r && !rec.side_failure_told) {
    rec.side_failure_told = true;
    hand_over(state, IqWriterStatus{IqWriterStatus::Failed{path_text(side_path), r.error().message()}});
  }
}

// Once a second while recording: the buffered bytes go to the file and the side file follows them, so a
// recording cut by a crash plays, short of its last second at most.
void checkpoint(IqWriterState& state) {
  OpenIqFile& rec = *state.recording;
  auto r = write_out(rec);
  if (r) r = rec.file->flush();
  if (!r) return fail_iq_recording(state, r.error());
  write_side_file(state, rec, state.gain, false, rec.dropped);
}

// A recording the reader did not stop: described with the last gain and dropped count the writer knows.
void finish_open(IqWriterState& state) {
  if (state.recording) on_stop(state, IqWriterMessage::Stop{state.gain, state.recording->dropped, false});
}

void on_start(IqWriterState& state, IqWriterMessage::Start& m) {
  // The reader stops a recording before it starts the next; should a Start come first all the same, the open
  // one is finished as the queue's end finishes it rather than left without its side file.
  finish_open(state);
  if (state.shared) {
    // Never below 0: a Start the reader did not count must not leave it refusing every later start.
    auto& pending = state.shared->pending_starts;
    std::uint64_t n = pending.load();
    while (n > 0 && !pending.compare_exchange_weak(n, n - 1)) {
    }
  }
  const std::filesystem::path dir = state.output_dir / "iq";
  const std::string stem = iq_file_stem(m.time, state.radio_label, state.radio_id, state.center_hz, state.sample_rate);
  std::filesystem::path path = dir / fmt::format("{}.cu8", stem);

  auto fail_start = [&](std::string message) {
    report_iq_writer_error(state, path, std::move(message), m.active);
    progress(state, std::nullopt, 0, 0, false, std::nullopt);
  };
  if (state.output_dir.empty()) return fail_start(std::string(kNoOutputDir));
  if (!state.fs) return fail_start(RecordingFsError{ENOSYS, {}}.message());
  if (auto r = state.fs->create_dir_all(dir); !r) return fail_start(r.error().message());
  // Side files cut mid-write by a kill of an earlier run.
  (void)remove_stale_temporaries(dir);
  auto file = state.fs->create_new_file(path);
  for (int n = 2; !file && file.error().already_exists() && n <= kMaxNameTries; ++n) {
    path = dir / fmt::format("{}_{}.cu8", stem, n);
    file = state.fs->create_new_file(path);
  }
  if (!file) return fail_start(file.error().message());

  if (state.shared) state.shared->error_stamp_ms.store(0);
  OpenIqFile rec;
  rec.path = path;
  rec.started_utc = started_utc_text(m.time);
  rec.file = std::move(*file);
  rec.buffer.reserve(kIqWriteBuffer);
  rec.active = m.active;
  rec.preroll_samples = m.preroll.size() / 2;
  rec.trigger = m.voice ? IqTrigger::Voice : IqTrigger::Manual;
  state.recording = std::move(rec);

  OpenIqFile& open = *state.recording;
  if (auto r = write_through(open, m.preroll); !r) return fail_iq_recording(state, r.error());
  open.bytes = m.preroll.size();
  progress(state, open.path, open.bytes, 0, true, open.trigger);
  write_side_file(state, open, state.gain, false, 0);
}

void on_chunk(IqWriterState& state, const IqWriterMessage::Chunk& m) {
  if (!state.recording || !state.recording->file) return;
  OpenIqFile& rec = *state.recording;
  if (auto r = write_through(rec, m.data); !r) return fail_iq_recording(state, r.error());
  rec.bytes += m.data.size();
  rec.dropped = m.dropped;
  if (!m.report) return;
  checkpoint(state);
  if (!state.recording->file) return;
  progress(state, rec.path, rec.bytes, m.dropped, true, rec.trigger);
}

void on_stop(IqWriterState& state, const IqWriterMessage::Stop& m) {
  if (!state.recording) return;
  state.gain = m.gain;
  if (state.recording->file) {
    auto r = write_out(*state.recording);
    if (r) r = state.recording->file->flush();
    if (!r) fail_iq_recording(state, r.error());
  }
  OpenIqFile rec = std::move(*state.recording);
  state.recording.reset();
  rec.file.reset();
  write_side_file(state, rec, m.gain, m.gain_changed, m.dropped);
  progress(state, rec.path, rec.bytes, m.dropped, false, std::nullopt);
}

}  // namespace

void handle_iq_message(IqWriterState& state, IqWriterMessage message) {
  std::visit(
      [&state](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, IqWriterMessage::Start>)
          on_start(state, m);
        else if constexpr (std::is_same_v<M, IqWriterMessage::Chunk>)
          on_chunk(state, m);
        else
          on_stop(state, m);
      },
      message.kind);
}

void finish_iq_writer(IqWriterState& state) { finish_open(state); }

void run_iq_writer(IqWriterState& state, Receiver<IqWriterMessage>& queue) {
  while (auto m = queue.recv()) handle_iq_message(state, std::move(*m));
  finish_iq_writer(state);
}

std::expected<Joinable, std::string> spawn_iq_writer(IqWriterState state, Receiver<IqWriterMessage> queue,
                                                     const ThreadSpawner& spawn) {
  const std::string name = "orvek-iq-" + state.radio_id;
  auto body = [state = std::move(state), queue = std::move(queue)]() mutable { run_iq_writer(state, queue); };
  return spawn ? spawn(name, std::move(body)) : spawn_named(name, std::move(body));
}

}  // namespace orvek::engine
