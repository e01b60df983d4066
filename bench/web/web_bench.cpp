// Writing the two largest reply bodies: a 16 MiB JSON-lines chunk (read_jsonl at its byte limit: frame and event
// records as text, quotes to escape on every line) and a list of 100 presets of 24 channels. Our writers write
// straight from the records; nlohmann-json dumps the same data, once from a document built beforehand and once
// building it from the records as well.
//
// And the server's whole part of reading a 64 MiB events file in 4 MiB pages as the page does (read_jsonl_in,
// then the reply body), from the page cache, beside the plain way of the same job in the same run: pread() of
// each page into one buffer, split at line feeds into strings, nlohmann-json dumping them. Goal: 200 MB/s over
// HTTP, so this part well above it. Run as bench/ratio.py build/release/bench/web/web_bench
// BM_ReadJsonl64MiB_Orvek=BM_ReadJsonl64MiB_Plain (pinned, interleaved, medians).

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app_core/files.h"
#include "commands/replies.h"

namespace {

using namespace orvek;

constexpr std::size_t kChunkBytes = 16u << 20;
constexpr std::size_t kEventsBytes = 64u << 20;
constexpr std::size_t kPage = 4u << 20;
constexpr const char* kEventsName = "2026-12-15_CH1.events.jsonl";

app::JsonlChunk sixteen_mib_chunk() {
  app::JsonlChunk c;
  std::size_t size = 0;
  for (std::uint64_t n = 0; size < kChunkBytes; ++n) {
    std::string line;
    if (n % 3 == 0) {
      line = R"({"ts":"2024-06-01T03:00:00.123+09:00","radio":"radio-1","ch":"c)" + std::to_string(100 + n % 24) +
             R"(","dir":"down","kind":"data","summary":"登録 列車 )" + std::to_string(1000 + n % 9000) +
             R"(M 東京→新宿","detail":{"class_label":"快速","station":{"hex":"1c2d","station":"東京"},)"
             R"("train_no":")" + std::to_string(1000 + n % 9000) + R"(M"},"si":)" + std::to_string(n * 7919) + "}";
    } else {
      line = R"({"ts":"2024-06-01T03:00:00.123+09:00","radio":"radio-1","ch":"c101","dir":"down","freq_hz":)"
             R"(280012500,"si":)" + std::to_string(n) + R"(,"kind":"data","slot":)" + std::to_string(n % 4) +
             R"(,"midamble":0.9375,"code_ok":true,"corrected":0,"raw_hex":"9f3c0a77e1b2c4d5e6f708192a3b4c5d6e7f)"
             R"(8091a2b3c4d5","payload_hex":"0011223344556677889900aabbccddeeff0011223344"})";
    }
    size += line.size() + 1;
    c.lines.push_back(std::move(line));
  }
  c.next_offset = size;
  return c;
}

config::PresetList hundred_presets() {
  config::PresetList l;
  for (int p = 0; p < 100; ++p) {
    config::Preset pr;
    pr.id = fmt::format("preset-{}", p);
    pr.origin = p < 4 ? config::PresetOrigin::Standard : config::PresetOrigin::User;
    pr.label = fmt::format("路線 {} \"快速\"", p);
    pr.center_hz = 280000000 + 100000ull * p;
    pr.tables = "orv-std";
    for (int k = 0; k < 24; ++k) {
      config::Channel ch;
      ch.id = fmt::format("c{}", 100 + k);
      ch.name = fmt::format("{} {}", k % 2 ? "上り" : "下り", k);
      ch.freq_hz = pr.center_hz - 300000 + 25000ull * k;
      ch.direction = k % 2 ? config::Direction::Up : config::Direction::Down;
      ch.kind = k % 5 == 0 ? config::ChannelKind::Voice : config::ChannelKind::Data;
      if (k % 2) ch.pair = fmt::format("c{}", 99 + k);
      ch.group = fmt::format("グループ {}", k / 6);
      pr.channels.push_back(std::move(ch));
    }
    l.presets.push_back(std::move(pr));
  }
  l.skipped.push_back({"broken.toml", "label が空です"});
  return l;
}

nlohmann::ordered_json to_nlohmann(const app::JsonlChunk& c) {
  nlohmann::ordered_json j;
  j["lines"] = c.lines;
  if (c.next_offset) j["next_offset"] = *c.next_offset;
  else j["next_offset"] = nullptr;
  return j;
}

nlohmann::ordered_json to_nlohmann(const config::PresetList& l) {
  nlohmann::ordered_json presets = nlohmann::ordered_json::array();
  for (const config::Preset& p : l.presets) {
    nlohmann::ordered_json channels = nlohmann::ordered_json::array();
    for (const config::Channel& c : p.channels) {
      nlohmann::ordered_json jc;
      jc["id"] = c.id;
      jc["name"] = c.name;
      jc["freq_hz"] = c.freq_hz;
      jc["direction"] = config::to_string(c.direction);
      jc["kind"] = config::to_string(c.kind);
      if (c.pair) jc["pair"] = *c.pair;
      else jc["pair"] = nullptr;
      jc["group"] = c.group;
      channels.push_back(std::move(jc));
    }
    nlohmann::ordered_json jp;
    jp["id"] = p.id;
    jp["origin"] = config::to_string(p.origin);
    jp["label"] = p.label;
    jp["center_hz"] = p.center_hz;
    jp["tables"] = p.tables;
    jp["channels"] = std::move(channels);
    presets.push_back(std::move(jp));
  }
  nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
  for (const config::SkippedPreset& s : l.skipped) skipped.push_back({{"file", s.file}, {"reason", s.reason}});
  nlohmann::ordered_json j;
  j["presets"] = std::move(presets);
  j["skipped"] = std::move(skipped);
  return j;
}

const app::JsonlChunk& chunk() {
  static const app::JsonlChunk c = sixteen_mib_chunk();
  return c;
}

const config::PresetList& presets() {
  static const config::PresetList l = hundred_presets();
  return l;
}

template <typename F>
void run(benchmark::State& state, F&& write) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = write();
    bytes += body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_JsonlChunk16MiB_Orvek(benchmark::State& state) {
  // The operation's outcome as the dispatcher hands it over.
  const std::expected<app::JsonlChunk, std::string> outcome = chunk();
  run(state, [&] { return commands::reply_jsonl_chunk(outcome).body; });
}

void BM_JsonlChunk16MiB_NlohmannDump(benchmark::State& state) {
  const nlohmann::ordered_json j = to_nlohmann(chunk());
  run(state, [&] { return j.dump(); });
}

void BM_JsonlChunk16MiB_NlohmannBuildAndDump(benchmark::State& state) {
  const app::JsonlChunk& c = chunk();
  run(state, [&] { return to_nlohmann(c).dump(); });
}

void BM_PresetList100_Orvek(benchmark::State& state) {
  const std::expected<config::PresetList, std::string> outcome = presets();
  run(state, [&] { return commands::reply_presets(outcome).body; });
}

void BM_PresetList100_NlohmannDump(benchmark::State& state) {
  const nlohmann::ordered_json j = to_nlohmann(presets());
  run(state, [&] { return j.dump(); });
}

void BM_PresetList100_NlohmannBuildAndDump(benchmark::State& state) {
  const config::PresetList& l = presets();
  run(state, [&] { return to_nlohmann(l).dump(); });
}

// The events file of bench/web/rpc_files_bench.py: one call line with Japanese text, 64 MiB of it.
const std::filesystem::path& events_dir() {
  static const std::filesystem::path dir = [] {
    // Kept between runs: made again only when missing or short.
    const auto d = std::filesystem::temp_directory_path() / "orvek-web-bench-events";
    std::filesystem::create_directories(d);
    // file_size gives uintmax_t(-1) for a missing file, which would pass for a long one.
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(d / kEventsName, ec);
    if (!ec && size >= kEventsBytes) return d;
    std::string line =
        R"({"ts": "2026-12-15T12:00:00.000+09:00", "kind": "call", "channel": "CH1", "detail": {"train_no": "1234M", )"
        R"("text": "東京 行き 臨時 東京 行き 臨時 東京 行き 臨時 東京 行き 臨時 "}})"
        "\n";
    std::string block;
    for (int i = 0; i < 1000; ++i) block += line;
    std::ofstream f(d / kEventsName, std::ios::binary);
    for (std::size_t total = 0; total < kEventsBytes; total += block.size()) f << block;
    return d;
  }();
  return dir;
}

void BM_ReadJsonl64MiB_Orvek(benchmark::State& state) {
  const auto& dir = events_dir();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::optional<std::uint64_t> offset = 0;
    while (offset) {
      auto chunk = app::files::read_jsonl_in(dir, kEventsName, *offset, kPage);
      if (!chunk) {
        state.SkipWithError(chunk.error().c_str());
        return;
      }
      const std::string body = commands::reply_jsonl_chunk(chunk).body;
      benchmark::DoNotOptimize(body.data());
      for (const std::string& l : chunk->lines) bytes += l.size() + 1;
      offset = chunk->next_offset;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ReadJsonl64MiB_Plain(benchmark::State& state) {
  const auto& dir = events_dir();
  const int fd = ::open((dir / kEventsName).c_str(), O_RDONLY | O_CLOEXEC);
  std::string page(kPage, '\0');
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (off_t offset = 0;;) {
      const ssize_t got = ::pread(fd, page.data(), kPage, offset);
      if (got <= 0) break;
      const std::string_view text(page.data(), static_cast<std::size_t>(got));
      const std::size_t end = text.rfind('\n') + 1;
      nlohmann::ordered_json j;
      nlohmann::ordered_json& lines = j["lines"] = nlohmann::ordered_json::array();
      for (std::size_t at = 0; at < end;) {
        const std::size_t nl = text.find('\n', at);
        lines.push_back(std::string(text.substr(at, nl - at)));
        at = nl + 1;
      }
      offset += static_cast<off_t>(end);
      j["next_offset"] = offset;
      const std::string body = j.dump();
      benchmark::DoNotOptimize(body.data());
      bytes += end;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_ReadJsonl64MiB_Orvek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJsonl64MiB_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonlChunk16MiB_Orvek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonlChunk16MiB_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonlChunk16MiB_NlohmannBuildAndDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresetList100_Orvek)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresetList100_NlohmannDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresetList100_NlohmannBuildAndDump)->Unit(benchmark::kMicrosecond);

}  // namespace
