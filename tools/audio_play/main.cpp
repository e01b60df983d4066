// audio-play FILE.wav --render-to OUT.raw --rate R --channels C [--format F]
//
// Plays an 8000 samples/s mono WAV through the track mixer as one track and writes what an output device of
// rate R and C channels would receive, as raw interleaved samples of format F (native byte order), for sox to
// read. The speech goes in the way the page feeds it, a block at a time while the track plays, and the output
// is pulled in 10 ms device buffers through the format's output callback, until the track has played out.

#include <fmt/core.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "audio_out/mix.h"
#include "wav_read.h"

namespace {

using namespace orvek::audio_out;

constexpr std::string_view kUsage =
    "使い方: audio-play FILE.wav --render-to OUT.raw --rate R --channels C [--format F]\n"
    "  FILE.wav    8000 Hz モノラル 16 ビットの PCM WAV\n"
    "  --render-to ミキサーの出力を raw で書くファイル（チャンネルを交互に、ネイティブのバイト順）\n"
    "  --rate      出力のサンプルレート（1000..768000）\n"
    "  --channels  出力のチャンネル数（1..64）\n"
    "  --format    サンプル形式: i8 i16 i24 i32 i64 u8 u16 u32 u64 f32 f64（既定 f32。i24 は 32 ビットに入れる）\n";

constexpr std::string_view kTrack = "audio-play";
constexpr std::size_t kPushBlock = 800;     // 100 ms of speech per push
constexpr std::size_t kKeepAhead = 1600;    // push again once less than 200 ms is buffered

struct Options {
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
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (a == "--render-to" || a == "--rate" || a == "--channels" || a == "--format") {
      const auto v = value();
      if (!v) {
        error = fmt::format("{} に値がありません", a);
        return std::nullopt;
      }
      if (a == "--render-to") {
        o.render_to = *v;
      } else if (a == "--rate") {
        const auto r = parse_number<std::uint32_t>(*v, 1000, 768000);
        if (!r) {
          error = fmt::format("--rate は 1000..768000 の整数です: {}", *v);
          return std::nullopt;
        }
        o.rate = *r;
        have_rate = true;
      } else if (a == "--channels") {
        const auto c = parse_number<std::uint16_t>(*v, 1, 64);
        if (!c) {
          error = fmt::format("--channels は 1..64 の整数です: {}", *v);
          return std::nullopt;
        }
        o.channels = *c;
        have_channels = true;
      } else {
        const auto f = sample_format_from_name(*v);
        if (!f || !is_output_format(*f)) {
          error = fmt::format("出力できないサンプル形式です: {}", *v);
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
  if (o.input.empty()) error = "入力の WAV ファイルがありません";
  else if (o.render_to.empty()) error = "--render-to がありません";
  else if (!have_rate) error = "--rate がありません";
  else if (!have_channels) error = "--channels がありません";
  if (!error.empty()) return std::nullopt;
  return o;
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

  const auto pcm = orvek::audio_play::read_speech_wav(opt->input);
  if (!pcm) {
    fmt::print(stderr, "{}\n", pcm.error());
    return 1;
  }
  std::FILE* out = std::fopen(opt->render_to.c_str(), "wb");
  if (!out) {
    fmt::print(stderr, "出力ファイルを開けません: {}\n", opt->render_to);
    return 1;
  }

  auto mixer = std::make_shared<TrackMixer>();
  RenderState state = make_render_state(mixer, opt->channels, opt->rate);
  const RawDataCallback callback = raw_data_callback(opt->format);
  const std::size_t frames = std::max<std::uint32_t>(opt->rate / 100, 1);
  const std::size_t samples = frames * opt->channels;
  const std::size_t bytes = samples * sample_bytes(opt->format);
  std::vector<std::uint64_t> device((bytes + 7) / 8);  // aligned for every sample type

  std::size_t pushed = 0, written = 0;
  bool failed = false;
  for (;;) {
    while (pushed < pcm->size() && mixer->track_info(kTrack).value_or(TrackMixer::TrackInfo{}).length < kKeepAhead) {
      const std::size_t n = std::min(kPushBlock, pcm->size() - pushed);
      mixer->push_track_samples(kTrack, std::span(*pcm).subspan(pushed, n));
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
    fmt::print(stderr, "出力ファイルに書けません: {}\n", opt->render_to);
    return 1;
  }
  fmt::print(stderr, "{} サンプルを {} Hz {} チャンネル {} で {} フレームにしました\n", pcm->size(), opt->rate,
             opt->channels, to_string(opt->format), written);
  return 0;
}
