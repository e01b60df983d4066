/*
 * Keeps the voice settings and the gain learned for each channel in memory and in a JSON file.
 * Loading never fails outright: whatever cannot be read falls back to defaults with a warning. The
 * store is shared, and its lock covers both the change and the save that follows, so the file is
 * written from a consistent pair of settings and gains. Settings pass through
 * sanitize_voice_params on loading and on setting, and changes raise a generation counter.
 */
#include "engine/voice_tuning.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/atomic_file.h"
#include "base/json/parse.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/read_file.h"
#include "engine/channel_file_name.h"

namespace orvek::engine {

using audio_dsp::Params;
using audio_dsp::VoiceSpeed;

namespace {

// Without a sink the line goes to stderr.
void warn(const WarnSink& sink, const std::string& line) {
  if (sink) sink(line);
  else fmt::print(stderr, "WARN {}: {}\n", kVoiceTuningLogTarget, line);
}

// The "params" members in file order; the array form holds the values in this order too. Every one is optional.
constexpr json::FieldSpec kFields[] = {
    {"auto", false},          {"agc_enabled", false},   {"target_dbfs", false},   {"max_boost_db", false},
    {"speed", false},         {"gate_dbfs", false},     {"fixed_gain_db", false}, {"noise_reduction", false},
    {"low_cut_hz", false},    {"high_cut_hz", false},   {"presence_db", false},   {"compression", false}};
// The position found here is cast straight to VoiceSpeed, so the order must match the enumerators.
constexpr std::string_view kSpeedNames[] = {"slow", "normal", "fast"};

// Lenient on purpose of use: a missing or non-object value gives no gains, an entry that is not a
// number is skipped, and the others are clamped to the learned range.
ChannelGains read_gains(const json::Value* v) {
  ChannelGains g;
  if (!v || !v->is_object()) return g;
  for (const auto& m : v->as_object()) {
    if (!m.value.is_number()) continue;
    const float x = static_cast<float>(m.value.to_f64());
    g[m.key] = std::min(std::max(x, kMinLearnedGainDb), kMaxLearnedGainDb);
  }
  return g;
}

struct Loaded {
  Params params;
  ChannelGains gains;
};


Loaded load_contents(const std::filesystem::path& path, const WarnSink& sink) {
  std::error_code ec;
  // Only a definite "not there" returns defaults silently. If the check itself fails, the read
  // below is still tried, so that its error gets reported.
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  auto read = read_file_bytes(path);
  if (!read) {
    const FileReadError& e = read.error();
    warn(sink, fmt::format("{}: 読めないので初期値で始める: {}", path.string(),
                           e.refusal.empty() ? std::string(std::strerror(e.code)) : e.refusal));
    return {};
  }
  const std::string& bytes = *read;
  auto parsed = json::parse(bytes);
  if (!parsed) {
    warn(sink, fmt::format("{}: 壊れているので初期値で始める: {}", path.string(), parsed.error().message()));
    return {};
  }
  if (!parsed->is_object()) {
    warn(sink, fmt::format("{}: 形が違うので初期値で始める", path.string()));
    return {};
  }
  Loaded out;
  if (const json::Value* pv = parsed->find("params")) {
    auto p = read_voice_tuning(*pv);
    // Bad settings cost only the settings; the channel gains below are still read.
    if (p) out.params = *p;
    else warn(sink, fmt::format("{}: 設定が読めないので初期値にする: {}", path.string(), p.error().message));
  }
  out.gains = read_gains(parsed->find("channel_gains"));
  return out;
}

}  // namespace

json::ReadResult<VoiceSpeed> read_voice_speed(const json::Value& v, const json::ReadContext& ctx) {
  auto n = json::read_name(v, kSpeedNames, ctx);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<VoiceSpeed>(*n);
}

// Starts from default Params and overwrites the members that are present, so an absent one keeps
// its default. An error discards the whole record.
json::ReadResult<Params> read_voice_tuning(const json::Value& v, const json::ReadContext& ctx) {
  Params p;
  auto number = [&](float& dst, const json::Value& f) { return json::assign(dst, json::read_f32_or_infinity(f, ctx)); };
  auto err = json::read_record(v, "struct Params", kFields, ctx,
                               [&](std::size_t i, const json::Value& f) -> std::optional<json::ReadError> {
                                 // i is the position in kFields, so the cases must stay in step
                                 // with that table: a field inserted there shifts every case after
                                 // it. The default branch serves position 11, compression.
                                 switch (i) {
                                   case 0: return json::assign(p.auto_, json::read_bool(f, ctx));
                                   case 1: return json::assign(p.agc_enabled, json::read_bool(f, ctx));
                                   case 2: return number(p.target_dbfs, f);
                                   case 3: return number(p.max_boost_db, f);
                                   case 4: return json::assign(p.speed, read_voice_speed(f, ctx));
                                   case 5: return number(p.gate_dbfs, f);
                                   case 6: return number(p.fixed_gain_db, f);
                                   case 7: return number(p.noise_reduction, f);
                                   case 8: return number(p.low_cut_hz, f);
                                   case 9: return number(p.high_cut_hz, f);
                                   case 10: return number(p.presence_db, f);
                                   default: return number(p.compression, f);
                                 }
                               });
  if (err) return std::unexpected(std::move(*err));
  return p;
}

std::shared_ptr<VoiceTuningStore> load_voice_tuning(std::optional<std::filesystem::path> path, WarnSink sink) {
  Loaded c;
  if (path) c = load_contents(*path, sink);
  // A file may hold more gains than the limit, so the excess goes before the store is built.
  trim_channel_gains(c.gains);
  auto store = std::make_shared<VoiceTuningStore>();
  // path and sink are moved only now, after load_contents has used them. A store without a path
  // works in memory and saves nothing.
  store->file_path = std::move(path);
  store->channel_gains = std::move(c.gains);
  store->params = audio_dsp::sanitize_voice_params(c.params);
  store->warn = std::move(sink);
  return store;
}

// The keys must be spelled as in kFields, or saved settings would not be read back.
void write_json(json::Writer& w, const Params& p) {
  w.begin_object();
  w.key("auto"), w.boolean(p.auto_);
  w.key("agc_enabled"), w.boolean(p.agc_enabled);
  w.key("target_dbfs"), w.f32(p.target_dbfs);
  w.key("max_boost_db"), w.f32(p.max_boost_db);
  w.key("speed"), w.string(audio_dsp::to_string(p.speed));
  w.key("gate_dbfs"), w.f32(p.gate_dbfs);
  w.key("fixed_gain_db"), w.f32(p.fixed_gain_db);
  w.key("noise_reduction"), w.f32(p.noise_reduction);
  w.key("low_cut_hz"), w.f32(p.low_cut_hz);
  w.key("high_cut_hz"), w.f32(p.high_cut_hz);
  w.key("presence_db"), w.f32(p.presence_db);
  w.key("compression"), w.f32(p.compression);
  w.end_object();
}

std::string voice_tuning_text(const ChannelGains& gains, const Params& p) {
  std::string out;
  json::Writer w(out, json::Writer::Style::indented);
  w.begin_object();
  w.key("params");
  write_json(w, p);
  w.key("channel_gains");
  w.begin_object();
  for (const auto& [k, v] : gains) {
    w.key(k);
    w.f32(v);  // a value that is not finite is written as null
  }
  w.end_object();
  w.end_object();
  return out;
}

std::expected<void, std::string> save_voice_tuning(const std::optional<std::filesystem::path>& path,
                                                   const ChannelGains& gains, const Params& params) {
  // Having nowhere to save counts as success.
  if (!path) return {};
  // A bare file name has an empty parent path, for which there is no directory to create.
  if (path->has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path->string(), ec.message()));
  }
  if (auto r = write_file_atomic(*path, voice_tuning_text(gains, params)); !r)
    return std::unexpected(fmt::format("{}: {}", path->string(), r.error()));
  return {};
}

// Entries go from the front of the map's order, not by age. The one named by keep is stepped over,
// which needs a limit of at least 1 so that another entry is there to erase.
void trim_channel_gains(ChannelGains& gains, const std::string* keep) {
  while (gains.size() > kMaxChannelGains) {
    auto it = gains.begin();
    if (keep && it->first == *keep) ++it;
    gains.erase(it);
  }
}

void record_channel_gain(VoiceTuningStore& store, const std::string& key, float gain_db) {
  std::lock_guard lock(store.lock);
  float g = std::min(std::max(gain_db, kMinLearnedGainDb), kMaxLearnedGainDb);
  // Averages the new value with the stored one, so older measurements fade by half each time: a
  // stored 6 and a new 10 give 8, and another 10 gives 9.
  if (auto it = store.channel_gains.find(key); it != store.channel_gains.end()) g = (g + it->second) * 0.5f;
  store.channel_gains[key] = g;
  // Passing the key protects the gain just recorded, which might otherwise be the first in line
  // for removal.
  trim_channel_gains(store.channel_gains, &key);
  // A failed save is only a warning, sent with the lock still held; the gain stays in memory and
  // is written with the next successful save.
  if (auto r = save_voice_tuning(store.file_path, store.channel_gains, store.params); !r)
    warn(store.warn, fmt::format("波ごとの倍率を保存できなかった: {}", r.error()));
}

std::optional<float> lookup_channel_gain(VoiceTuningStore& store, const std::string& key) {
  std::lock_guard lock(store.lock);
  // With auto off the learned gains stay stored but are not handed out.
  if (!store.params.auto_) return std::nullopt;
  auto it = store.channel_gains.find(key);
  if (it == store.channel_gains.end()) return std::nullopt;
  return it->second;
}

float channel_start_gain(VoiceTuningStore& store, std::string_view channel_name, float max_boost_db) {
  // Gains are looked up under the file-name form of the channel name, so they must be recorded
  // under that form to be found.
  const auto found = lookup_channel_gain(store, channel_file_name(channel_name));
  // An unknown channel, auto switched off and a value that is not finite all start from 12 dB.
  const float g = found && std::isfinite(*found) ? *found : 12.0f;
  // Raising the limit to at least -12 keeps the range from turning inside out. A stored 15 with a
  // boost of 10 starts at 10; a boost of -20 gives -12.
  const float limit = std::max(max_boost_db, -12.0f);
  return std::min(std::max(g, -12.0f), limit);
}

std::expected<void, std::string> set_voice_params(VoiceTuningStore& store, const Params& params) {
  const Params p = audio_dsp::sanitize_voice_params(params);
  std::lock_guard lock(store.lock);
  // Compared after sanitizing and before the overwrite, so a request that comes out the same as
  // the current settings does not raise the generation.
  if (!audio_dsp::same_params(store.params, p)) store.generation.fetch_add(1);
  store.params = p;
  // An error here concerns the file only: the new settings are already in force.
  return save_voice_tuning(store.file_path, store.channel_gains, store.params);
}

}  // namespace orvek::engine
