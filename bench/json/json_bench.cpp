// Parse and write speed of the JSON kit, side by side with nlohmann-json on the same text: a configuration with
// 16 receivers (every device kind) and a 1 MiB document shaped like the program's records (events with texts,
// Japanese included, integers, floats, nested detail maps and spectrum rows).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "config/read.h"
#include "config/write.h"

#include "../common/sixteen_receivers.h"

namespace {

using namespace orvek;
using orvek::bench::sixteen_receivers;

// Times JSON parsing and writing on two texts, each built on first use and kept for the rest of
// the run. The parse benchmarks take a text through text_of and build a fresh tree from it on each
// pass. The write benchmarks parse that text once before timing starts, so only the writing is
// measured. The configuration benchmarks work between text and AppConfig instead of a generic
// tree. Readers report throughput in input bytes, writers in the bytes they produced.
std::string one_mib_document() {
  // The fixed seed gives the same document on each run with a given standard library, so timings
  // stay comparable.
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> db(-120.0f, -20.0f);
  const char* kinds[] = {"registration", "in_zone", "notice", "clock", "transfer", "sdu"};
  const char* texts[] = {"東京", "新宿", "横浜", "上り 1234M", "通告 第12号", "ABC-def_01"};
  json::Array events;
  std::string out;
  std::size_t size = 0;
  // The size is tested before a record is added, so the loop ends with the record that reaches
  // 1,048,576 bytes and the text may run past that by part of a record. One record in four is a
  // spectrum row.
  for (std::uint64_t n = 0; size < (1u << 20); ++n) {
    json::Object rec;
    if (n % 4 == 0) {
      json::Array bins;
      for (int b = 0; b < 64; ++b) bins.push_back(json::Value(static_cast<double>(db(rng))));
      rec.set("type", "waterfall");
      rec.set("radio_id", "radio-1");
      rec.set("seq", json::Value(n));
      rec.set("center_hz", json::Value(std::uint64_t{280000000} + n));
      rec.set("bins", json::Value(std::move(bins)));
    } else {
      json::Object detail;
      detail.set("slot", json::Value(static_cast<std::uint64_t>(n % 4)));
      detail.set("station", texts[n % 6]);
      // The offset of 3 keeps this text different from the station's: n = 7 gives station texts[1]
      // and a train number of texts[4] followed by "7".
      detail.set("train_no", json::Value(std::string(texts[(n + 3) % 6]) + std::to_string(n)));
      // The cast comes before the subtraction so that small remainders go negative instead of
      // wrapping: n = 1 gives -2, n = 19 gives 16.
      detail.set("formation", json::Value(static_cast<std::int64_t>(n % 20) - 3));
      detail.set("class_code", "0x1c");
      detail.set("quality", json::Value(0.001 * static_cast<double>(n % 997)));
      detail.set("flags", json::Value(json::Array{json::Value(true), json::Value(false), json::Value()}));
      rec.set("type", "data");
      rec.set("ts", "2024-06-01T03:00:00.123+09:00");
      rec.set("kind", kinds[n % 6]);
      // The quotes and the tab must be escaped in JSON, so both the writers and the parsers meet
      // escapes in each of these records.
      rec.set("summary", json::Value(std::string("型 ") + texts[n % 6] + " \"quoted\"\t" + std::to_string(n)));
      // n is 64 bits wide, so the product is too: n = 2 already gives 5308871522, more than 32
      // bits hold.
      rec.set("si", json::Value(n * 2654435761u));
      rec.set("detail", json::Value(std::move(detail)));
    }
    json::Value v(std::move(rec));
    // Each record is written once just to measure it, with 1 more for its comma. This has to
    // happen before the move below empties v.
    size += json::write_compact(v).size() + 1;
    events.push_back(std::move(v));
  }
  return json::write_compact(json::Value(std::move(events)));
}

const std::string& config_text() {
  // Made on the first call. The benchmarks that use it fetch the reference before their timed
  // loop, so building it is not measured.
  static const std::string text = *config::to_json_text(sixteen_receivers());
  return text;
}

const std::string& document_text() {
  static const std::string text = one_mib_document();
  return text;
}

// 0 selects the configuration, any other value the large document.
const std::string& text_of(int which) { return which == 0 ? config_text() : document_text(); }

void BM_Parse_Orvek(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The result lives for one pass, so freeing the tree is timed along with building it, as in
    // the nlohmann-json benchmark.
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Parse_Nlohmann(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Write_Orvek(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  const json::Value v = *json::parse(text);
  // Counts what this writer really produced, since two writers may spell the same document at
  // different lengths.
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string per pass, so allocating and growing the output is part of the cost.
    std::string out = json::write_compact(v);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The way a writer of many records runs: one buffer, cleared and reused.
void BM_Write_Orvek_ReusedBuffer(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  const json::Value v = *json::parse(text);
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Clearing keeps the capacity in practice, so once the first pass has grown the buffer, later
    // passes need not grow it again.
    out.clear();
    json::write_compact(v, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Write_Nlohmann(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  const nlohmann::json v = nlohmann::json::parse(text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // dump() without an argument gives the compact form, the counterpart of write_compact.
    std::string out = v.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The configuration through the record model: text -> AppConfig, and AppConfig -> both written forms.
void BM_ReadConfig16(benchmark::State& state) {
  const std::string& text = config_text();
  for (auto _ : state) {
    auto c = config::read_app_config_text(text);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteConfig16_Compact(benchmark::State& state) {
  const config::AppConfig c = sixteen_receivers();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t = config::to_json_text(c);
    bytes += t->size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_WriteConfig16_File(benchmark::State& state) {
  const config::AppConfig c = sixteen_receivers();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Bytes per second here refer to the indented text, so compare time per pass, not throughput,
    // with the compact benchmark.
    auto t = config::to_indented_text(c);
    bytes += t->size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Argument 0: the 16-receiver configuration; 1: the 1 MiB document.
BENCHMARK(BM_Parse_Orvek)->ArgName("doc")->Arg(0)->Arg(1);
BENCHMARK(BM_Parse_Nlohmann)->ArgName("doc")->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Orvek)->ArgName("doc")->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Orvek_ReusedBuffer)->ArgName("doc")->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Nlohmann)->ArgName("doc")->Arg(0)->Arg(1);
// These three take no document argument because they work on the configuration alone.
BENCHMARK(BM_ReadConfig16);
BENCHMARK(BM_WriteConfig16_Compact);
BENCHMARK(BM_WriteConfig16_File);

}  // namespace
