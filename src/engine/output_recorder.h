#pragma once
// The session's output recorder: every decoded block of a monitored channel becomes frames and events lines in
// the channel's JSON-lines files and on the TCP sink, frame, data, audio and constellation events, counts in the
// reception books, and voice in the channel's WAV file and on the voice path. The decode thread drives it through
// `DecodeSteps`; it lives as long as the thread's state and closes its WAV files when that goes.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/decode_state.h"
#include "engine/jsonl.h"
#include "engine/tcp_sink.h"
#include "engine/wav.h"

namespace orvek::engine {

// A per-file count of lines written since the last reset reaching this restarts all counts.
inline constexpr std::uint64_t kLineCountLimit = 64;

// What the recorder is built with besides the session's output settings.
struct RecorderSeams {
  std::shared_ptr<AppendFs> lines = system_append_fs();
  std::shared_ptr<WavFs> wav = system_wav_fs();
};

class RecorderSteps final : public DecodeSteps {
 public:
  // Files go to `output.dir` as the session gives it; `tcp_sink` is the engine's slot (none: nothing forwarded).
  RecorderSteps(const config::OutputConfig& output, std::shared_ptr<const SessionClock> clock,
                std::shared_ptr<TcpSinkSlot> tcp_sink, RecorderSeams seams = {});

  void write_outputs(DecodeState& state, const std::string& id, const std::string& name,
                     ChannelOutput& output) override;
  void reset_line_counters(DecodeState& state, bool force) override;
  void channel_housekeeping(DecodeState& state) override;
  std::vector<WriterError> stats_tick(DecodeState& state, std::uint64_t dropped, std::uint64_t overflow,
                                      bool flush_now) override;
  std::vector<WriterError> close_all_wav(DecodeState& state) override;

  WavRecorder& wav() { return wav_; }
  // Lines written to the (file key, kind) file since the counters were last reset; 0 for a file never written.
  std::uint64_t line_count(std::string_view file_key, JsonlKind kind) const;

 private:
  void count_line(std::string_view file_key, JsonlKind kind);
  void write_line(DecodeState& state, std::string_view file_key, JsonlKind kind, bool to_file);

  bool write_frames_;
  bool write_events_;
  JsonlWriter jsonl_;
  WavRecorder wav_;
  std::shared_ptr<TcpSinkSlot> tcp_sink_;
  std::string line_;  // one line at a time, reused
  std::map<std::string, std::array<std::uint64_t, 2>, std::less<>> line_counts_;
  bool line_limit_reached_ = false;
  std::optional<MonotonicClock::time_point> last_reset_;
};

}  // namespace orvek::engine
