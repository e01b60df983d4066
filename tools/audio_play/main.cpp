// audio-play FILE.wav --render-to OUT.raw --rate R --channels C [--format F]
// audio-play --list
// audio-play --device ID FILE.wav
//
// Plays an 8000 samples/s mono WAV through the track mixer as one track. With --render-to it writes what an
// output device of rate R and C channels would receive, as raw interleaved samples of format F (native byte
// order), for sox to read: the output is pulled in 10 ms device buffers through the format's output callback
// until the track has played out. --list prints the output devices ("ID<TAB>NAME"); --device plays on one of
// them, in the device's own format, until the track has played out and the device has drained what it holds.

#include <fmt/core.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "audio_out/device.h"
#include "audio_out/mix.h"
#include "audio_out/platform/alsa_host.h"
#include "wav_read.h"

namespace {

using namespace orvek::audio_out;

constexpr std::string_view kUsage =
    "使い方: audio-play FILE.wav --render-to OUT.raw --rate R --channels C [--format F]\n"
    "        audio-play --list\n"
    "        audio-play --device ID FILE.wav\n"
    "  FILE.wav    8000 Hz モノラル 16 ビットの PCM WAV\n"
    "  --render-to ミキサーの出力を raw で書くファイル（チャンネルを交互に、ネイティブのバイト順）\n"
    "  --rate      出力のサンプルレート（1000..768000）\n"
    "  --channels  出力のチャンネル数（1..64）\n"
    "  --format    サンプル形式: i8 i16 i24 i32 i64 u8 u16 u32 u64 f32 f64（既定 f32。i24 は 32 ビットに入れる）\n"
    "  --list      出力デバイスを「ID<TAB>名前」で一行ずつ書く\n"
    "  --device    ID の出力デバイスで、その既定の形式で再生し、鳴らし終えて止まるまで待つ\n";

constexpr std::string_view kTrack = "audio-play";
constexpr std::size_t kPushBlock = 800;   // 100 ms of speech per push while rendering to a file
constexpr std::size_t kKeepAhead = 1600;  // push again once less than 200 ms is buffered

struct Options {
  bool list = false;
  std::string device;
  std::string input;
  std::string render_to;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::f32;
};

template <typename T>
std::optional<T> parse_number(std::string_view s, T lo, T hi) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Options, or the usage error's text.
std::optional<Options> parse(int argc, char** argv, std::string& error) {
  Options o;
  bool have_rate = false, have_channels = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--list") {
      o.list = true;
      continue;
    }
    if (a == "--render-to" || a == "--rate" || a == "--channels" || a == "--format" || a == "--device") {
      if (i + 1 >= argc) {
        error = fmt::format("{} に値がありません", a);
        return std::nullopt;
      }
      const std::string_view v = argv[++i];
      if (a == "--render-to") {
        o.render_to = v;
      } else if (a == "--device") {
        o.device = v;
      } else if (a == "--rate") {
        const auto r = parse_number<std::uint32_t>(v, 1000, 768000);
        if (!r) {
          error = fmt::format("--rate は 1000..768000 の整数です: {}", v);
          return std::nullopt;
        }
        o.rate = *r;
        have_rate = true;
      } else if (a == "--channels") {
        const auto c = parse_number<std::uint16_t>(v, 1, 64);
        if (!c) {
          error = fmt::format("--channels は 1..64 の整数です: {}", v);
          return std::nullopt;
        }
        o.channels = *c;
        have_channels = true;
      } else {
        const auto f = sample_format_from_name(v);
        if (!f || !is_output_format(*f)) {
          error = fmt::format("出力できないサンプル形式です: {}", v);
          return std::nullopt;
        }
        o.format = *f;
      }
    } else if (a.starts_with("--")) {
      error = fmt::format("知らないオプションです: {}", a);
      return std::nullopt;
    } else if (o.input.empty()) {
      o.input = a;
    } else {
      error = fmt::format("入力ファイルは一つだけです: {}", a);
      return std::nullopt;
    }
  }
  const bool to_file = !o.render_to.empty();
  if (int(o.list) + int(!o.device.empty()) + int(to_file) != 1)
    error = "--list、--device、--render-to のどれか一つを使います";
  else if (o.list && !o.input.empty()) error = "--list は入力ファイルを取りません";
  else if (!o.list && o.input.empty()) error = "入力の WAV ファイルがありません";
  else if (to_file && !have_rate) error = "--rate がありません";
  else if (to_file && !have_channels) error = "--channels がありません";
  else if (!to_file && (have_rate || have_channels)) error = "--rate と --channels は --render-to で使います";
  if (!error.empty()) return std::nullopt;
  return o;
}

int list_devices() {
  const auto host = make_alsa_host();
  const auto devices = list_output_devices(*host);
  if (!devices) {
    fmt::print(stderr, "{}\n", fmt::format(fmt::runtime(kEnumerationFailed), devices.error()));
    return 1;
  }
  for (const auto& d : *devices) fmt::print("{}\t{}\n", d.id, d.name);
  return 0;
}

int render_to_file(const Options& opt, const std::vector<std::int16_t>& pcm) {
  std::FILE* out = std::fopen(opt.render_to.c_str(), "wb");
  if (!out) {
    fmt::print(stderr, "出力ファイルを開けません: {}\n", opt.render_to);
    return 1;
  }
  auto mixer = std::make_shared<TrackMixer>();
  RenderState state = make_render_state(mixer, opt.channels, opt.rate);
  const RawDataCallback callback = raw_data_callback(opt.format);
  const std::size_t frames = std::max<std::uint32_t>(opt.rate / 100, 1);
  const std::size_t samples = frames * opt.channels;
  const std::size_t bytes = samples * sample_bytes(opt.format);
  std::vector<std::uint64_t> device((bytes + 7) / 8);  // aligned for every sample type

  std::size_t pushed = 0, written = 0;
  bool failed = false;
  for (;;) {
    // Fed as the page feeds a live channel: a block at a time while the track plays.
    while (pushed < pcm.size() && mixer->track_info(kTrack).value_or(TrackMixer::TrackInfo{}).length < kKeepAhead) {
      const std::size_t n = std::min(kPushBlock, pcm.size() - pushed);
      mixer->push_track_samples(kTrack, std::span(pcm).subspan(pushed, n));
      pushed += n;
    }
    const auto info = mixer->track_info(kTrack);
    if (!info || info->length == 0) break;  // played out (or nothing to play)
    callback(state, device.data(), samples);
    if (std::fwrite(device.data(), 1, bytes, out) != bytes) {
      failed = true;
      break;
    }
    written += frames;
  }
  if (std::fclose(out) != 0 || failed) {
    fmt::print(stderr, "出力ファイルに書けません: {}\n", opt.render_to);
    return 1;
  }
  fmt::print(stderr, "{} サンプルを {} Hz {} チャンネル {} で {} フレームにしました\n", pcm.size(), opt.rate,
             opt.channels, to_string(opt.format), written);
  return 0;
}

int play_on_device(const std::string& id, const std::vector<std::int16_t>& pcm) {
  const auto host = make_alsa_host();
  auto mixer = std::make_shared<TrackMixer>();

  // The device may pull at any speed (a null sink takes everything at once), so the track is topped up from
  // the stream's own thread after each buffer: it never runs dry before the file ends, whatever the pace.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> failure;
  std::size_t pushed = 0;
  const auto top_up = [&] {
    constexpr std::size_t kBlock = kTrackCapacity / 2;
    while (pushed < pcm.size() && mixer->track_info(kTrack).value_or(TrackMixer::TrackInfo{}).length < kBlock) {
      const std::size_t n = std::min(kBlock, pcm.size() - pushed);
      mixer->push_track_samples(kTrack, std::span(pcm).subspan(pushed, n));
      pushed += n;
    }
  };
  top_up();
  if (pcm.empty()) return 0;

  // Once played out, the stream's thread waits here until this thread has asked it to stop: a device that
  // takes audio at any speed would otherwise fill the time it takes this thread to wake with silence.
  bool stopping = false;
  const auto after_buffer = [&] {
    top_up();
    const auto info = mixer->track_info(kTrack);
    if (pushed == pcm.size() && info && info->length == 0) {
      std::unique_lock lock(m);
      done = true;
      cv.notify_all();
      cv.wait(lock, [&] { return stopping; });
    }
  };
  const auto on_error = [&](const StreamError& e) {
    if (auto text = stream_failure_text(e)) {
      std::lock_guard lock(m);
      failure = std::move(text);
      cv.notify_all();
    }
  };
  auto opened = open_output_device(*host, id, mixer, on_error, after_buffer);
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error());
    return 1;
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done || failure.has_value(); });
  }
  // The stream's thread is held in after_buffer: it writes the buffer in hand and then stops pulling.
  opened->stream->request_stop();
  {
    std::lock_guard lock(m);
    stopping = true;
    cv.notify_all();
  }
  if (failure) {
    fmt::print(stderr, "{}\n", *failure);
    return 1;
  }
  if (auto drained = opened->stream->drain(); !drained) {
    fmt::print(stderr, "{}\n", fmt::format(fmt::runtime(kDeviceStopped), drained.error()));
    return 1;
  }
  opened->stream.reset();
  fmt::print(stderr, "{} サンプルを {} で {} Hz {} チャンネル {} で鳴らしました\n", pcm.size(), id,
             opened->config.sample_rate, opened->config.channels, to_string(opened->config.format));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
  }
  std::string error;
  const auto opt = parse(argc, argv, error);
  if (!opt) {
    fmt::print(stderr, "{}\n{}", error, kUsage);
    return 2;
  }
  if (opt->list) return list_devices();
  const auto pcm = orvek::audio_play::read_speech_wav(opt->input);
  if (!pcm) {
    fmt::print(stderr, "{}\n", pcm.error());
    return 1;
  }
  if (!opt->device.empty()) return play_on_device(opt->device, *pcm);
  return render_to_file(*opt, *pcm);
}
