// Loading "config.json" of 16 receivers as the program does (it runs under the preset lock for every file
// listing), beside nlohmann-json parsing the same text. Goal: a load within 100 µs.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "app_core/state.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/read_file.h"

#include "../common/sixteen_receivers.h"

namespace {

using namespace orvek;
namespace fs = std::filesystem;

// The four presets the receivers name (16 channels each, all their monitored ids among them) and a user one.
app::PresetSlot presets() {
  config::PresetList list;
  for (int p = 0; p < 5; ++p) {
    config::Preset preset;
    preset.id = p < 4 ? "kanto-" + std::to_string(p) : "mine";
    preset.origin = p < 4 ? config::PresetOrigin::Standard : config::PresetOrigin::User;
    preset.label = preset.id;
    preset.center_hz = 280000000 + 250000ull * p;
    for (int k = 0; k < 16; ++k)
      preset.channels.push_back({"ch" + std::to_string(100 + k), "波 " + std::to_string(k), 280000000ull + k * 12500u,
                                 {}, {}, {}, "関東"});
    list.presets.push_back(preset);
  }
  return list;
}

// A folder holding the saved file; `legacy` drops "ppm_sign" and the receivers' presets, so the load also
// migrates the sign and infers every preset.
struct StoreFolder {
  explicit StoreFolder(bool legacy) {
    dir = fs::temp_directory_path() / ("orvek-bench-store-" + std::to_string(::getpid()) + (legacy ? "-old" : ""));
    fs::create_directories(dir);
    config::AppConfig c = bench::sixteen_receivers();
    if (legacy)
      for (auto& r : c.radios) r.preset.reset();
    std::string text = *app::config_file_text(c);
    if (legacy) {
      json::Value v = *json::parse(text);
      v.as_object().erase("ppm_sign");
      text = json::write_indented(v);
    }
    path = dir / "config.json";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ~StoreFolder() { fs::remove_all(dir); }
  fs::path dir;
  fs::path path;
};

void BM_LoadConfigFile16(benchmark::State& state) {
  const StoreFolder store(state.range(0) != 0);
  const app::PresetSlot slot = presets();
  const std::size_t bytes = fs::file_size(store.path);
  for (auto _ : state) {
    config::AppConfig c = app::load_config_file(store.path, slot);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The shares of a load: reading the file, parsing it with the JSON kit.
void BM_ReadFile16(benchmark::State& state) {
  const StoreFolder store(false);
  for (auto _ : state) {
    auto text = read_text_file(store.path);
    benchmark::DoNotOptimize(text);
  }
}

void BM_ParseFileText16_Orvek(benchmark::State& state) {
  const StoreFolder store(false);
  const std::string text = *read_text_file(store.path);
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The peer: nlohmann-json parsing the same text into its own tree (no records read).
void BM_ParseFileText16_Nlohmann(benchmark::State& state) {
  const StoreFolder store(false);
  const std::string text = *read_text_file(store.path);
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A save: text, temporary file, fsync of file and folder, rename. Dominated by the disk.
void BM_WriteConfigFile16(benchmark::State& state) {
  const StoreFolder store(false);
  const config::AppConfig c = bench::sixteen_receivers();
  for (auto _ : state) {
    auto r = app::write_config_file(store.path, c);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_LoadConfigFile16)->ArgName("legacy")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFile16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseFileText16_Orvek)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseFileText16_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteConfigFile16)->Unit(benchmark::kMicrosecond);

}  // namespace
