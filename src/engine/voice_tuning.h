#pragma once
// Process-wide voice tuning: the user's clean-up settings and a gain learned per voice channel, persisted in
// "voice_tuning.json". Shared by the application, the engine and every session's decode thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio_dsp/denoise.h"
#include "base/json/read.h"
#include "base/json/write.h"

namespace orvek::engine {

inline constexpr std::size_t kMaxChannelGains = 256;
inline constexpr float kMinLearnedGainDb = -12.0f;
inline constexpr float kMaxLearnedGainDb = 36.0f;
inline constexpr std::string_view kVoiceTuningLogTarget = "orvek_engine::voice_tuning";

using ChannelGains = std::map<std::string, float>;  // std::less<std::string> compares bytes
// Receives each warning line; the default writes it to standard error under the log target.
using WarnSink = std::function<void(const std::string&)>;

struct VoiceTuningStore {
  std::optional<std::filesystem::path> file_path;  // none: memory only, saving writes nothing
  std::mutex lock;                                  // guards channel_gains and params
  ChannelGains channel_gains;
  audio_dsp::Params params;                         // always sanitised
  std::atomic<std::uint64_t> generation{0};         // raised when params change; read without the lock
  WarnSink warn;
};

// Never fails: a missing file is silent, every other problem is one warning and defaults.
std::shared_ptr<VoiceTuningStore> load_voice_tuning(std::optional<std::filesystem::path> path, WarnSink warn = {});

// The settings from JSON ("struct Params"): an object by key or an array by position, every field optional with
// its default; numbers as the nearest f32 (beyond the range: an infinity), nothing clamped here. The file, the
// desktop's and the web console's "set_voice_tuning" read them alike; `ctx` names a null on the caller's road.
json::ReadResult<audio_dsp::Params> read_voice_tuning(const json::Value& v, const json::ReadContext& ctx = {});
// "slow", "normal" or "fast", as a string or an object whose one member has that name and the value null.
json::ReadResult<audio_dsp::VoiceSpeed> read_voice_speed(const json::Value& v, const json::ReadContext& ctx = {});

// The settings as one JSON object, keys in file order ("auto", "agc_enabled", "target_dbfs", ...); a float that
// is not finite is null. The file and the settings' command results share it.
void write_json(json::Writer& w, const audio_dsp::Params& p);

// The file text: two-space indented, "params" in file order, then "channel_gains" in key order.
std::string voice_tuning_text(const ChannelGains& gains, const audio_dsp::Params& params);

// Caller holds the store's lock. Creates missing folders; errors read "{path}: {reason}".
std::expected<void, std::string> save_voice_tuning(const std::optional<std::filesystem::path>& path,
                                                   const ChannelGains& gains, const audio_dsp::Params& params);

// Averages `gain_db` (clamped to -12..36) into the stored value, trims and saves; a failed save is a warning and
// the value stays in memory. The caller has checked that the key is not empty and the gain finite.
void record_channel_gain(VoiceTuningStore& store, const std::string& key, float gain_db);

// The learned gain for a gain key; nothing when there is none or when `auto` is off.
std::optional<float> lookup_channel_gain(VoiceTuningStore& store, const std::string& key);

// Drops the smallest keys (never `keep`) until at most 256 remain.
void trim_channel_gains(ChannelGains& gains, const std::string* keep = nullptr);

// Where a voice segment's gain control starts for a channel: the gain learned under the channel name's
// file-name form, else 12 dB, limited to -12 .. max(max_boost_db, -12). The channel voice path and the tuning
// preview both start here, so both look gains up by the key they are stored under.
float channel_start_gain(VoiceTuningStore& store, std::string_view channel_name, float max_boost_db);

// Replaces the settings (sanitised), raising the generation when any value differs, and saves under the lock.
std::expected<void, std::string> set_voice_params(VoiceTuningStore& store, const audio_dsp::Params& params);

}  // namespace orvek::engine
