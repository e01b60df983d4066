#pragma once
// Raw IQ recordings: the session's reader converts samples to `.cu8` bytes and decides when a recording starts
// and stops; the IQ writer thread of the session, fed by a bounded queue, names and creates the files, writes the
// bytes through a 1 MiB buffer and, when a recording stops, the JSON side file the file player reads back.
// Progress and failures go out through the session's status callback.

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
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json/value.h"
#include "base/thread.h"
#include "config/config.h"
#include "engine/events.h"
#include "engine/platform/recording_fs.h"
#include "engine/session_callbacks.h"

namespace orvek::engine {

// ---- bytes ----

// One float component as a `.cu8` byte: round(127.5 + 127.5·x), halves away from zero, clamped to 0…255; NaN
// gives 0. So 0 → 128, −1 → 0, +1 → 255.
std::uint8_t cu8_byte(float x);
// Appends the I and Q bytes of every sample, with the fastest conversion the processor has.
void append_cu8_bytes(std::vector<std::uint8_t>& out, std::span<const std::complex<float>> samples);

// The conversions; each gives exactly cu8_byte's bytes.
enum class Cu8Kernel : std::uint8_t { plain, avx, avx512 };
std::string_view to_string(Cu8Kernel k);
// The ones this processor can run, plain first.
std::vector<Cu8Kernel> cu8_kernels();
// append_cu8_bytes with a chosen conversion (one of cu8_kernels()), for tests and benchmarks.
void append_cu8_bytes(std::vector<std::uint8_t>& out, std::span<const std::complex<float>> samples, Cu8Kernel kernel);

// The write buffer in front of a recording file; a write of this size or more goes straight to the file.
inline constexpr std::size_t kIqWriteBuffer = 1'048'576;

// ---- names and texts ----

// A frequency or rate as the file name and the integer centre take it: toward zero, negative and NaN give 0,
// too large saturates.
std::uint64_t hz_toward_zero(double hz);
// "{local time %Y-%m-%d_%H%M%S}_{label, else id, file-name safe}_{centre}_{rate}".
std::string iq_file_stem(const ZonedTime& time, std::string_view label, std::string_view id, std::uint64_t center_hz,
                         double sample_rate);
// The instant in UTC as "%Y%m%d_%H%M%S" followed by three digits of milliseconds (cut, not rounded).
std::string started_utc_text(const ZonedTime& time);

// The side file's members, in the order they are written.
struct IqSideFile {
  std::uint64_t center_hz = 0;  // written as a float: 158000000.0
  double sample_rate = 0;
  std::uint64_t samples = 0;  // bytes ÷ 2, pre-roll included
  std::string started_utc;
  std::uint64_t preroll_samples = 0;
  std::string radio_label;
  json::Value device;
  json::Value gain;
  bool gain_changed = false;
  double ppm = 0;  // not finite: null
  IqTrigger trigger = IqTrigger::Manual;
  std::uint64_t dropped_chunks = 0;
};
// Indented by two spaces per level, no line feed after the final brace.
std::string iq_side_file_text(const IqSideFile& s);

// The receiver's selection and gain in their configuration-file form. A device that cannot be written (a path
// that is not valid Unicode) is null.
json::Value device_json(const config::DeviceSelector& d);
json::Value gain_json(const config::GainConfig& g);

// What the side files of a session's recordings are made from.
struct IqRecordingInfo {
  std::string radio_id;
  std::string radio_label;
  json::Value device;  // null when the selection cannot be written
  json::Value gain;    // the gain in use; null when it cannot be written
  std::uint64_t center_hz = 0;
  double sample_rate = 0;
  double ppm = 0;
};

// The radio's description with the source's centre (toward zero) and rate; the gain in the form the reader's
// gain control reports applied gains in, so that an unchanged gain compares equal.
IqRecordingInfo iq_recording_info(const config::RadioConfig& radio, double source_center_hz, double source_rate);
// A gain's JSON text as the gain control hands it over, as a value; text that does not read is null.
json::Value gain_value(std::string_view gain_json_text);

// ---- the writer thread ----

// Shared by the reader and the writer of one session.
struct IqRecordingShared {
  // Milliseconds since the epoch of the last recording failure, 0 for none; the reader refuses voice starts for
  // 30 s after it. Cleared when a file is created.
  std::atomic<std::int64_t> error_stamp_ms{0};
  // Starts queued and not yet taken: the reader adds one per Start sent, the writer takes one per Start taken.
  std::atomic<std::uint64_t> pending_starts{0};
};

struct IqWriterMessage {
  struct Start {
    std::vector<std::uint8_t> preroll;  // possibly empty
    // Set false by the writer when this recording fails; the reader then stops it.
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
    ZonedTime time;      // the session clock at the start
    bool voice = false;  // started by voice (else by the manual switch)
  };
  struct Chunk {
    std::vector<std::uint8_t> data;
    std::uint64_t dropped = 0;  // chunks of this recording the reader dropped so far
    bool report = false;        // publish progress after writing this chunk
  };
  struct Stop {
    json::Value gain;  // the gain in effect now
    std::uint64_t dropped = 0;
    bool gain_changed = false;
  };
  std::variant<Start, Chunk, Stop> kind;
};

using IqWriterQueue = Bounded<IqWriterMessage>;
// max(2, ⌈2·r ÷ 262144⌉) messages, r taken as 1 when lower: about two seconds of 262,144-sample blocks.
std::size_t iq_queue_capacity(double sample_rate);

// The recording in progress.
struct OpenIqFile {
  std::filesystem::path path;
  std::string started_utc;
  // The file behind its buffer; both gone after a write failure, when the recording waits for its Stop.
  std::unique_ptr<RecordingFile> file;
  std::vector<std::uint8_t> buffer;  // kIqWriteBuffer capacity while the file is open
  std::shared_ptr<std::atomic<bool>> active;
  std::uint64_t preroll_samples = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;  // as the last chunk told it
  IqTrigger trigger = IqTrigger::Manual;
  bool side_failure_told = false;  // a side file that could not be written is reported once per recording
};

using IqStatusCallback = std::shared_ptr<std::function<void(const IqWriterStatus&)>>;

// Owned by the writer thread.
struct IqWriterState {
  std::string radio_id;
  std::string radio_label;
  json::Value device;
  // The gain of the last Stop, at first the receiver's: what a recording the reader never stopped is described
  // with.
  json::Value gain;
  std::uint64_t center_hz = 0;
  double sample_rate = 0;
  double ppm = 0;
  std::filesystem::path output_dir;
  std::optional<OpenIqFile> recording;
  std::shared_ptr<RecordingFs> fs;
  IqStatusCallback status;
  std::shared_ptr<std::atomic<bool>> manual;  // the session's manual recording switch
  std::shared_ptr<const SessionClock> clock;
  std::shared_ptr<IqRecordingShared> shared;
};

// A state describing recordings by `info`, with nothing recording.
IqWriterState iq_writer_state(const IqRecordingInfo& info, std::filesystem::path output_dir,
                              std::shared_ptr<RecordingFs> fs, IqStatusCallback status,
                              std::shared_ptr<std::atomic<bool>> manual, std::shared_ptr<const SessionClock> clock,
                              std::shared_ptr<IqRecordingShared> shared);

// One message handled; the thread body calls it in queue order.
void handle_iq_message(IqWriterState& state, IqWriterMessage message);
// The queue closed: a recording the reader left open is finished as a Stop with the last known gain and dropped
// count would finish it, side file included, so that it can still be played back.
void finish_iq_writer(IqWriterState& state);

// The thread body: handles messages until the queue is closed and empty.
void run_iq_writer(IqWriterState& state, Receiver<IqWriterMessage>& queue);

// Starts a named thread; on failure the system's text. Tests put one in its place that fails, holds the body
// back or lets it die.
using ThreadSpawner =
    std::function<std::expected<Joinable, std::string>(std::string_view name, std::move_only_function<void()> body)>;

// Starts run_iq_writer on the thread "orvek-iq-{radio id}", by `spawn` when given; the thread owns the state and
// the queue's end. When it cannot start, the queue's end goes with the body that never ran.
std::expected<Joinable, std::string> spawn_iq_writer(IqWriterState state, Receiver<IqWriterMessage> queue,
                                                     const ThreadSpawner& spawn = {});

}  // namespace orvek::engine
