// JSON lines: building the frames line of a typical frame record (the bulk of a session's lines), beside
// RapidJSON's Writer building the same text, and appending it to a local file, beside a plain write(2) loop of
// the same bytes. Goals: at least 1.5 M lines/s built and 200 k lines/s appended.
//
// RapidJSON has no 32-bit float form: it is handed the doubles that print as the floats' shortest texts, and the
// setup checks that both lines are byte for byte the same.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "base/clock.h"
#include "base/json/write.h"
#include "engine/jsonl.h"
#include "../common/frame_event.h"

namespace {

using namespace orvek;
using namespace orvek::engine;
namespace fs = std::filesystem;

FrameRecord typical_frame() {
  FrameRecord r = bench::frame_record();
  r.timing_off = -2;  // a negative figure, as a drifting channel gives
  return r;
}

double shortest_as_double(float f) { return std::strtod(json::f32_text(f).c_str(), nullptr); }

struct RapidFrame {
  FrameRecord r;
  double midamble, gridlock, amp_ratio;
};

void rapid_line(rapidjson::Writer<rapidjson::StringBuffer>& w, const RapidFrame& f) {
  const FrameRecord& r = f.r;
  w.StartObject();
  w.Key("ts", 2);
  w.String(r.ts.data(), static_cast<rapidjson::SizeType>(r.ts.size()));
  w.Key("radio", 5);
  w.String(r.radio.data(), static_cast<rapidjson::SizeType>(r.radio.size()));
  w.Key("ch", 2);
  w.String(r.ch.data(), static_cast<rapidjson::SizeType>(r.ch.size()));
  w.Key("dir", 3);
  w.String(r.dir == config::Direction::Up ? "up" : "down");
  w.Key("freq_hz", 7);
  w.Uint64(r.freq_hz);
  w.Key("si", 2);
  w.Uint64(r.si);
  w.Key("kind", 4);
  const auto kind = to_string(r.kind);
  w.String(kind.data(), static_cast<rapidjson::SizeType>(kind.size()));
  if (r.slot) {
    w.Key("slot", 4);
    w.Uint(*r.slot);
  }
  if (r.burst_frame) {
    w.Key("burst_frame", 11);
    w.String(r.burst_frame->data(), static_cast<rapidjson::SizeType>(r.burst_frame->size()));
  }
  w.Key("subframes", 9);
  w.StartArray();
  for (const auto s : r.subframes) w.Uint(s);
  w.EndArray();
  w.Key("midamble", 8);
  w.Double(f.midamble);
  w.Key("gridlock", 8);
  w.Double(f.gridlock);
  w.Key("amp_ratio", 9);
  w.Double(f.amp_ratio);
  w.Key("timing_off", 10);
  w.Int(r.timing_off);
  w.Key("code_ok", 7);
  w.Bool(r.code_ok);
  w.Key("corrected", 9);
  w.Uint(r.corrected);
  if (r.fec_bits) {
    w.Key("fec_bits", 8);
    w.Uint(*r.fec_bits);
  }
  w.Key("raw_hex", 7);
  w.String(r.raw_hex.data(), static_cast<rapidjson::SizeType>(r.raw_hex.size()));
  w.Key("payload_hex", 11);
  w.String(r.payload_hex.data(), static_cast<rapidjson::SizeType>(r.payload_hex.size()));
  w.EndObject();
}

const FrameRecord& frame() {
  static const FrameRecord f = [] {
    FrameRecord r = typical_frame();
    RapidFrame rf{r, shortest_as_double(r.midamble), shortest_as_double(r.gridlock), shortest_as_double(r.amp_ratio)};
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    rapid_line(w, rf);
    if (frames_line(r) != sb.GetString()) {
      std::fprintf(stderr, "the two lines differ:\n%s\n%s\n", frames_line(r).c_str(), sb.GetString());
      std::abort();
    }
    return r;
  }();
  return f;
}

void BM_FramesLine(benchmark::State& state) {
  const FrameRecord& r = frame();
  std::string out;
  for (auto _ : state) {
    frames_line(out, r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RapidJsonFramesLine(benchmark::State& state) {
  const RapidFrame f{frame(), shortest_as_double(frame().midamble), shortest_as_double(frame().gridlock),
                     shortest_as_double(frame().amp_ratio)};
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  for (auto _ : state) {
    sb.Clear();
    w.Reset(sb);
    rapid_line(w, f);
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetItemsProcessed(state.iterations());
}

// A folder of its own under the temporary folder, removed afterwards.
struct BenchDir {
  BenchDir() : path(fs::temp_directory_path() / ("orvek-jsonl-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
  }
  ~BenchDir() { fs::remove_all(path); }
  fs::path path;
};

void BM_AppendLine(benchmark::State& state) {
  BenchDir dir;
  const std::string line = frames_line(frame());
  JsonlWriter w(dir.path, 3, std::make_shared<SystemClock>());
  for (auto _ : state) {
    if (w.append_line("down-03", JsonlKind::Frames, line)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size() + 1));
}

void BM_PlainWriteLoop(benchmark::State& state) {
  BenchDir dir;
  fs::create_directories(dir.path);
  const std::string bytes = frames_line(frame()) + "\n";
  const int fd = ::open((dir.path / "plain.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        state.SkipWithError("write failed");
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_FramesLine);
BENCHMARK(BM_RapidJsonFramesLine);
// A fixed count keeps the files at about 80 MB.
BENCHMARK(BM_AppendLine)->Iterations(200'000);
BENCHMARK(BM_PlainWriteLoop)->Iterations(200'000);
