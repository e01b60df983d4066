#pragma once
// The IQ file player: a `.cu8` recording (interleaved unsigned 8-bit I/Q, I first, no header) played back as a
// receiver would deliver it, paced to the recording's rate times a speed factor, with pause, seek and the end of
// the file told to the reader through markers. The engine steers a playing source through the shared
// Cu8Playback record; the source reads it on the reader thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "sdr/source.h"

namespace orvek::sdr {

// ---- the side file ----

// What the player takes from a recording's JSON side file; every other key is passed over.
struct Sidecar {
  double sample_rate = 0;  // Hz, finite and above 0 (pacing divides by it)
  double center_hz = 0;    // Hz
  std::optional<std::string> started_utc;
  std::uint64_t preroll_samples = 0;  // stored only
  bool operator==(const Sidecar&) const = default;
};

// Reads a side file's text strictly: a repeated key, a missing `sample_rate` or `center_hz`, a value of the wrong
// kind, anything after the value, or a rate that is not a finite number above 0 is the kind invalid data with the
// reader's message. The array form [sample_rate, center_hz, started_utc, preroll_samples] is read too.
IoResult<Sidecar> read_sidecar(std::string_view text);

// The side file of `recording`: its name with the extension replaced by "cu8.json", else by "json", whichever
// exists first (x.cu8.json before x.json); nothing when neither does.
std::optional<std::filesystem::path> find_sidecar(const std::filesystem::path& recording);

// ---- the playback control ----

// The fields of the playback control.
struct PlaybackState {
  std::optional<std::uint64_t> pending_seek;  // a seek target the source has not carried out yet
  std::uint64_t position = 0;                 // playback position in samples, for display
  std::uint64_t total = 0;                    // samples in the file (0 when its length could not be read)
  float speed = 1.0f;                         // wanted speed factor; 0: as fast as possible
  bool paused = false;
  bool ended = false;  // the end of the file was reached
  bool operator==(const PlaybackState&) const = default;
};

// The playback control shared by the engine, which writes the commands into it and reports from it, and the
// source, which carries them out. Both hold its mutex only to read or write a few fields.
class Cu8Playback {
 public:
  explicit Cu8Playback(std::uint64_t total = 0) { state_.total = total; }

  // Runs `f` on the fields with the mutex held; keep it short (never read a file or sleep inside).
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }
  PlaybackState snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  PlaybackState state_;
};

// The speed factors a playback command may ask for (0: as fast as possible); the engine refuses any other.
inline constexpr float kPlaybackSpeeds[] = {0.0f, 0.5f, 1.0f, 2.0f, 4.0f};
bool accepted_speed(float speed);

// ---- the recording ----

// A recording opened for reading, as the player uses it: sequential reads and moves to a byte offset. Tests put a
// failing one in its place.
class Cu8File {
 public:
  virtual ~Cu8File() = default;
  // Reads up to buf.size() bytes; 0 at the end of the file.
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // Moves to `offset` bytes from the start.
  virtual IoResult<void> seek(std::uint64_t offset) = 0;
  // The file's length in bytes, when it can be read.
  virtual std::optional<std::uint64_t> length() const = 0;
};

// Opens `path` read-only.
IoResult<std::unique_ptr<Cu8File>> open_recording(const std::filesystem::path& path);

// ---- the source ----

// Samples delivered by one read_chunk at most.
inline constexpr std::size_t kCu8Block = kBlockSamples;
// The reader's own buffer; reads at least this large go straight to the file.
inline constexpr std::size_t kCu8ReadBuffer = 8192;
// The longest single sleep: a paused source polls at this interval, and a paced wait looks at the stop flag and
// the playback control at least this often.
inline constexpr std::chrono::milliseconds kCu8Poll{20};

// What a stopped player answers; the engine takes it as a normal end.
IoError playback_stopped();

class Cu8Source final : public IqSource {
 public:
  // A source at position 0 with the rates of `sidecar`, no playback control, no stop flag and no pacing anchor.
  Cu8Source(std::unique_ptr<Cu8File> file, Sidecar sidecar, MonotonicClock& clock);

  IoResult<std::size_t> read_chunk(IqBlock& block) override;
  double sample_rate_hz() const override { return sample_rate_; }
  double center_freq_hz() const override { return center_hz_; }
  std::uint64_t dropped_total() const override { return 0; }
  void set_stop_flag(StopFlag flag) override { stop_ = std::move(flag); }
  std::optional<SourceMarker> take_marker() override { return std::exchange(marker_, std::nullopt); }
  SourceCounters counters() const override { return counters_; }
  GainSteps gain_steps() const override { return GainSteps{GainSteps::NoControl{}}; }

  // Installed by the engine before the first read; without one the source plays at speed 1 and ends in empty
  // blocks.
  void set_playback(std::shared_ptr<Cu8Playback> playback) { playback_ = std::move(playback); }
  // Anchors the pacing schedule at (now, position): from here on blocks are due at the recording's rate.
  void start_pacing();

  const std::optional<std::string>& started_utc() const { return started_utc_; }
  std::uint64_t preroll_samples() const { return preroll_samples_; }
  std::uint64_t position() const { return position_; }
  // Samples in the recording: its length in bytes / 2, 0 when the length cannot be read.
  std::uint64_t total_samples() const;

 private:
  struct Anchor {
    MonotonicClock::time_point at;
    std::uint64_t position;
  };

  // Carries out pending seeks, waits while paused and takes the wanted speed; an error for a stop or a failed seek.
  IoResult<void> follow_control();
  IoResult<std::size_t> fill_bytes();
  IoResult<void> seek_to(std::uint64_t target);
  // Waits until the block just read is due; returns early when a command is pending.
  IoResult<void> pace();
  bool command_pending();
  void reanchor() {
    if (anchor_) anchor_ = Anchor{clock_.now(), position_};
  }

  std::unique_ptr<Cu8File> file_;
  MonotonicClock& clock_;
  std::optional<SourceMarker> marker_;
  std::optional<std::string> started_utc_;
  std::uint64_t preroll_samples_ = 0;
  std::optional<Anchor> anchor_;
  std::vector<std::uint8_t> read_buffer_;  // kCu8ReadBuffer bytes
  std::size_t buffered_begin_ = 0, buffered_end_ = 0;
  std::vector<std::uint8_t> bytes_;  // one block's bytes
  double sample_rate_;
  double center_hz_;
  std::uint64_t position_ = 0;
  std::shared_ptr<Cu8Playback> playback_;
  StopFlag stop_;
  SourceCounters counters_;
  float speed_ = 1.0f;
};

// Opens the recording at `path` with its side file. Errors: no side file ("{path} のサイドカー JSON が無い", not
// found), the side file's read or reader error (invalid data), or the recording's open error.
IoResult<std::unique_ptr<Cu8Source>> open_cu8(const std::filesystem::path& path,
                                              MonotonicClock& clock = real_monotonic_clock());

// The opening of a `cu8` radio: open_cu8, and when that fails for any reason the recording alone with the radio's
// configured rate and centre (that open's error is the result); then paced from now. No playback control.
IoResult<std::unique_ptr<Cu8Source>> open_cu8_or_configured(const std::filesystem::path& path,
                                                            std::uint32_t sample_rate, std::uint64_t center_hz,
                                                            MonotonicClock& clock = real_monotonic_clock());

// A `cu8` radio opened as the engine opens it: the source with the playback control installed (total from the
// file's length, position 0, speed 1, neither paused nor ended).
struct Cu8Radio {
  std::unique_ptr<Cu8Source> source;
  std::shared_ptr<Cu8Playback> playback;
};
// `radio.device` must be of the kind `cu8` (else invalid input).
IoResult<Cu8Radio> open_cu8_radio(const config::RadioConfig& radio, MonotonicClock& clock = real_monotonic_clock());

}  // namespace orvek::sdr
