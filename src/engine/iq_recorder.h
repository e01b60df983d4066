#pragma once
// The reader thread's side of raw IQ recording: when a recording runs (the manual switch, or voice heard in the
// last 5 s with no recording failure in the last 30 s), the `.cu8` bytes of each block, the pre-roll of the last
// 5 s before a start, the 600-s file limit, and the IQ writer thread, started on first use and fed over a
// bounded queue that is only ever tried, never waited on, while the session receives.

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json/value.h"
#include "base/thread.h"
#include "config/config.h"
#include "engine/iq_writer.h"
#include "engine/platform/recording_fs.h"
#include "engine/reader_loop.h"

namespace orvek::engine {

// Byte counts fixed at session start, r = max(rate, 1) (NaN too), products saturating.
struct IqRecorderSizes {
  std::uint64_t preroll_limit = 0;  // 2 × ⌊5 r⌋: 5 s
  std::uint64_t file_limit = 0;     // 2 × ⌊600 r⌋: 600 s per file
  std::uint64_t progress_step = 0;  // 2 × ⌊r⌋: a progress report per second
  std::size_t queue_capacity = 0;   // messages: about 2 s of 262,144-sample blocks
  bool operator==(const IqRecorderSizes&) const = default;
};
IqRecorderSizes iq_recorder_sizes(double sample_rate);

// What a session gives its recorder.
struct IqRecorderSetup {
  IqRecordingInfo info;
  IqRecorderSizes sizes;  // iq_recorder_sizes of the source's rate
  std::filesystem::path output_dir;
  bool iq_on_voice = false;                                 // as the session started
  std::shared_ptr<std::atomic<bool>> manual;                // the engine's switch; cleared by a failure
  std::shared_ptr<std::atomic<std::uint64_t>> last_voice;   // session-clock ms of the last voice, 0 = none
  std::shared_ptr<const SessionClock> clock;
  IqStatusCallback status;
  std::shared_ptr<RecordingFs> fs;
  ThreadSpawner spawn;  // the writer's; empty: a named system thread
};

// The last bytes received while nothing recorded, oldest first, at most `limit` of them. It grows to its limit
// as bytes come and only then wraps, so a session that never fills it never holds the whole size.
class PrerollRing {
 public:
  explicit PrerollRing(std::uint64_t limit) : limit_(limit) {}
  void append(std::span<const std::uint8_t> bytes);
  // All of it in order; the ring is empty afterwards.
  std::vector<std::uint8_t> take();
  // Bytes taken and not used go back as the whole ring.
  void put_back(std::vector<std::uint8_t> bytes);
  void clear();
  std::size_t size() const { return len_; }
  // A copy in order, for tests.
  std::vector<std::uint8_t> copy() const;

 private:
  std::uint64_t limit_;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;  // the oldest byte, once the ring wraps
  std::size_t len_ = 0;
};

class IqRecorder final : public ReaderIqStage {
 public:
  explicit IqRecorder(IqRecorderSetup setup);
  ~IqRecorder() override;
  IqRecorder(const IqRecorder&) = delete;
  IqRecorder& operator=(const IqRecorder&) = delete;

  // ReaderIqStage: record_block, gain_applied (of the applied gain's text) and close_iq_recorder.
  void block(std::span<const sdr::Iq> samples) override { record_block(samples); }
  void gain_changed(std::string_view gain_json) override { gain_applied(gain_value(gain_json)); }
  void close() override { close_iq_recorder(); }

  void record_block(std::span<const std::complex<float>> samples);
  // A gain that differs from the one in use replaces it and marks the open recording.
  void gain_applied(json::Value gain);
  // Closes the open recording with a Finish; nothing when none is open.
  void finish_iq_recording();
  // The writer is gone: the open recording and a held-back message are given up, the writer joined, the failure
  // reported.
  void drop_iq_writer();
  // Clears the manual switch, notes the failure time and reports the failure, then that nothing records.
  void report_iq_failure(std::string_view message);
  // The end of the reader: the open recording finished, a held-back message delivered (waiting for room), the
  // queue closed and the writer joined. A second call does nothing.
  void close_iq_recorder();

  // For tests and the reader's own checks.
  const IqRecorderSizes& sizes() const { return sizes_; }
  const IqRecordingInfo& info() const { return info_; }
  const PrerollRing& preroll() const { return preroll_; }
  bool recording() const { return recording_.has_value(); }
  std::uint64_t written() const { return recording_ ? recording_->written : 0; }
  std::uint64_t dropped_chunks() const { return recording_ ? recording_->dropped_chunks : 0; }
  bool gain_changed_flag() const { return recording_ && recording_->gain_changed; }
  bool holding_back() const { return held_back_.has_value(); }
  bool writer_running() const { return writer_.has_value(); }
  const std::shared_ptr<IqRecordingShared>& gate() const { return gate_; }

 private:
  struct OpenRecording {
    std::shared_ptr<std::atomic<bool>> alive;
    std::uint64_t written = 0;  // toward the file limit, pre-roll included
    std::uint64_t dropped_chunks = 0;
    std::uint64_t since_progress = 0;
    bool gain_changed = false;
  };
  struct Writer {
    Sender<IqWriterMessage> queue;
    Joinable thread;
  };

  bool voice_trigger() const;
  // Opens a recording with the pre-roll, starting the writer on first use: true when one is open afterwards.
  bool start_recording(bool manual);
  bool spawn_writer();
  void send_to_iq_writer(IqWriterMessage message);

  IqRecordingInfo info_;
  std::filesystem::path output_dir_;
  PrerollRing preroll_;
  std::optional<Writer> writer_;
  std::optional<IqWriterMessage> held_back_;
  std::optional<OpenRecording> recording_;
  std::shared_ptr<std::atomic<bool>> manual_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_voice_;
  std::shared_ptr<const SessionClock> clock_;
  IqStatusCallback status_;
  std::shared_ptr<RecordingFs> fs_;
  std::shared_ptr<IqRecordingShared> gate_ = std::make_shared<IqRecordingShared>();
  bool iq_on_voice_;
  IqRecorderSizes sizes_;
  ThreadSpawner spawn_;
};

}  // namespace orvek::engine
