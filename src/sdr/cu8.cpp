/*
 * Plays a recording of unsigned 8-bit I/Q pairs as a live-like source, paced by its sample rate
 * and the chosen speed. Opening looks for a JSON side file that gives the rate and centre, and can
 * fall back to configured values. Each read_chunk then obeys stop, seek, pause and speed requests,
 * gathers bytes through a read buffer, converts them, publishes the new position and waits until
 * the block is due. The playback state is shared and reached through its with call, while the file
 * offset, the buffer and position_ belong to the source and have to change together on a seek.
 */
#include "sdr/cu8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/json/parse.h"
#include "base/json/read.h"
#include "base/read_file.h"
#include "sdr/chunker.h"

namespace orvek::sdr {

namespace {

IoError invalid_data(std::string message) { return IoError{IoErrorKind::invalid_data, std::move(message)}; }

// The order is the index read_sidecar switches on: moving an entry without its case would store
// one field's value in another member.
constexpr json::FieldSpec kSidecarFields[] = {
    {"sample_rate", true},
    {"center_hz", true},
    {"started_utc", false},
    {"preroll_samples", false},
};

// Owns the descriptor and closes it on destruction; copying is deleted because two owners would
// close the same number twice.
class FdFile final : public Cu8File {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() override { ::close(fd_); }
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;

  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    // A call interrupted by a signal is repeated, not reported. A result of 0 for a non-empty
    // buffer means the end of the file; a short result is allowed, and fill_bytes makes it up by
    // reading again.
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(os_error(errno));
    }
  }
  IoResult<void> seek(std::uint64_t offset) override {
    // off_t is signed, so a larger offset would not survive the cast below.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return std::unexpected(os_error(EINVAL));
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(os_error(errno));
    return {};
  }
  std::optional<std::uint64_t> length() const override {
    // Asks the open descriptor, not the path, so the read position stays where it is and a renamed
    // file still gives its own length.
    struct stat st;
    if (::fstat(fd_, &st) != 0 || st.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int fd_;
};

}  // namespace

// One error for each place that notices the stop flag, so a caller can tell a stop from a failed
// read by its kind.
IoError playback_stopped() { return IoError{IoErrorKind::interrupted, "停止の要求"}; }

// ---- the side file ----

IoResult<Sidecar> read_sidecar(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(invalid_data(value.error().message()));
  Sidecar s;
  auto err = json::read_record(*value, "struct Sidecar", kSidecarFields, {},
                               [&](std::size_t i, const json::Value& f) -> std::optional<json::ReadError> {
                                 switch (i) {
                                   case 0: return json::assign(s.sample_rate, json::read_f64(f));
                                   case 1: return json::assign(s.center_hz, json::read_f64(f));
                                   case 2: return json::assign(s.started_utc, json::read_optional_string(f));
                                   default: return json::assign(s.preroll_samples, json::read_u64(f));
                                 }
                               });
  if (err) return std::unexpected(invalid_data(std::move(err->message)));
  // Pacing divides by the rate: a side file that cannot give one is refused, and the caller falls back to the
  // configured rate.
  if (!(std::isfinite(s.sample_rate) && s.sample_rate > 0))
    return std::unexpected(invalid_data(
        fmt::format("サイドカー JSON の sample_rate が正の有限値でない: {}", json::float_text(s.sample_rate))));
  return s;
}

std::optional<std::filesystem::path> find_sidecar(const std::filesystem::path& recording) {
  // For rec.cu8 this tries rec.cu8.json, then rec.json; the first that exists wins.
  for (const char* ext : {"cu8.json", "json"}) {
    std::filesystem::path candidate = recording;
    candidate.replace_extension(ext);
    // With an error code the check does not throw: a path that cannot be examined counts as
    // absent.
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Exact comparison is intended: a speed has to be one of the table's values, and NaN equals none
// of them.
bool accepted_speed(float speed) {
  return std::find(std::begin(kPlaybackSpeeds), std::end(kPlaybackSpeeds), speed) != std::end(kPlaybackSpeeds);
}

// ---- the recording ----

IoResult<std::unique_ptr<Cu8File>> open_recording(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return std::make_unique<FdFile>(fd);
}

// ---- the source ----

Cu8Source::Cu8Source(std::unique_ptr<Cu8File> file, Sidecar sidecar, MonotonicClock& clock)
    : file_(std::move(file)),
      clock_(clock),
      started_utc_(std::move(sidecar.started_utc)),
      preroll_samples_(sidecar.preroll_samples),
      read_buffer_(kCu8ReadBuffer),
      bytes_(2 * kCu8Block),
      sample_rate_(sidecar.sample_rate),
      center_hz_(sidecar.center_hz) {}

// Ties the present time to the present position. While no anchor is set, pace returns without
// waiting.
void Cu8Source::start_pacing() { anchor_ = Anchor{clock_.now(), position_}; }

// Two bytes make one sample, so 7 bytes count as 3. An unknown length gives 0.
std::uint64_t Cu8Source::total_samples() const { return file_->length().value_or(0) / 2; }

IoResult<void> Cu8Source::seek_to(std::uint64_t target) {
  // The byte offset of a clamped target fits: total is at most the file's length / 2.
  if (auto r = file_->seek(2 * target); !r) return r;
  // The buffered bytes belong to the old place and would otherwise be played first. They are
  // dropped only after the file has moved, so a failed seek leaves buffer and position as they
  // were.
  buffered_begin_ = buffered_end_ = 0;
  position_ = target;
  return {};
}

IoResult<void> Cu8Source::follow_control() {
  bool pause_seen = false;
  for (;;) {
    // Checked on every round, so a stop also ends a pause.
    if (stop_set(stop_)) return std::unexpected(playback_stopped());
    std::optional<std::uint64_t> seek;
    bool paused = false;
    float speed = 1.0f;
    playback_->with([&](PlaybackState& p) {
      if (p.pending_seek) {
        // Taken and cleared under one hold of the state, so a request is carried out once. A
        // target past the end becomes the end, where the next read finds no samples.
        seek = std::min(*std::exchange(p.pending_seek, std::nullopt), p.total);
      } else {
        paused = p.paused;
        speed = p.speed;
      }
    });
    if (seek) {
      if (auto r = seek_to(*seek); !r) return r;  // the request is consumed
      playback_->with([&](PlaybackState& p) {
        p.ended = false;
        // A newer seek may have arrived while the file was moving; its position must not be
        // overwritten by this older one.
        if (!p.pending_seek) p.position = *seek;
      });
      marker_ = SourceMarker{SourceMarker::Seek{*seek}};
      reanchor();
      // Looks again before any read: another seek may be waiting, and a seek made during a pause
      // moves the position without ending the pause.
      continue;
    }
    if (paused) {
      pause_seen = true;
      clock_.sleep_for(kCu8Poll);
      continue;
    }
    // A pause or a speed change starts the schedule afresh, so no burst of catch-up blocks follows it.
    if (speed != speed_ || pause_seen) {
      speed_ = speed;
      reanchor();
    }
    return {};
  }
}

// Loops until bytes_ is full, so only the end of the file gives a short block. Say 100 bytes are
// wanted, 30 are buffered and the buffer holds 64: the 30 are copied, the other 70 are read
// directly, and if that yields 60, the last 10 come through a refilled buffer, whose remainder
// serves the next call.
IoResult<std::size_t> Cu8Source::fill_bytes() {
  std::size_t got = 0;
  const std::span<std::uint8_t> all(bytes_);
  while (got < all.size()) {
    const std::span<std::uint8_t> want = all.subspan(got);
    std::size_t n;
    // Buffered bytes precede the file's own offset, so they must go first to keep the stream in
    // order.
    if (buffered_begin_ < buffered_end_) {
      n = std::min(want.size(), buffered_end_ - buffered_begin_);
      std::memcpy(want.data(), read_buffer_.data() + buffered_begin_, n);
      buffered_begin_ += n;
    } else if (want.size() >= read_buffer_.size()) {
      // A request at least as large as the buffer skips it and saves a copy.
      auto r = file_->read(want);
      if (!r) return std::unexpected(std::move(r.error()));
      n = *r;
    } else {
      auto r = file_->read(read_buffer_);
      if (!r) return std::unexpected(std::move(r.error()));
      buffered_begin_ = 0;
      buffered_end_ = *r;
      n = std::min(want.size(), buffered_end_);
      std::memcpy(want.data(), read_buffer_.data(), n);
      buffered_begin_ = n;
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Compares with the speed follow_control last adopted, so a speed change stays pending until the
// next read_chunk takes it up.
bool Cu8Source::command_pending() {
  if (!playback_) return false;
  return playback_->with([&](const PlaybackState& p) { return p.pending_seek || p.paused || p.speed != speed_; });
}

IoResult<void> Cu8Source::pace() {
  // Speed 0 means no pacing; the negated test also turns away NaN.
  if (!anchor_ || !(speed_ > 0)) return {};
  // Nanoseconds from the anchor, computed at once so that whole schedules stay exact (262144 samples at 2 x
  // 1 MHz: 131072000 ns). A configured rate of 0 (the fallback takes it as it is) gives no schedule.
  const double ns = static_cast<double>(position_ - anchor_->position) * 1e9 /
                    (static_cast<double>(speed_) * sample_rate_);
  if (!(ns > 0) || !std::isfinite(ns)) return {};
  // A wait is looked at every kCu8Poll, so a bound on its length only keeps the conversion in range.
  constexpr double kLongestWaitNs = 1e15;
  const auto offset = std::chrono::nanoseconds(std::llround(std::min(ns, kLongestWaitNs)));
  // Counted from the anchor and not from the previous block, so time spent converting shortens the
  // wait and sleep errors do not add up. At speed 1 and 2 MHz, a position 1000000 samples past the
  // anchor is due after 500 ms.
  const auto due = anchor_->at + offset;
  // A block already late is not delayed. A stop ends the wait with an error, while a pending
  // command only cuts it short: the finished block is still delivered and the next call acts on
  // the command.
  for (auto now = clock_.now(); now < due; now = clock_.now()) {
    clock_.sleep_for(std::min<std::chrono::nanoseconds>(due - now, kCu8Poll));
    if (stop_set(stop_)) return std::unexpected(playback_stopped());
    if (command_pending()) break;
  }
  return {};
}

IoResult<std::size_t> Cu8Source::read_chunk(IqBlock& block) {
  // The block keeps its length from call to call, so a block as long as the one before is converted into as it
  // stands instead of being zero-filled first (a quarter of the time at speed 0); every return before the
  // conversion leaves it empty.
  const auto emptied = [&block](IoError error) {
    block.clear();
    return std::unexpected(std::move(error));
  };
  // The peak describes one call, whereas clipped and converted add up over the source's life.
  counters_.peak = 0.0f;
  if (stop_set(stop_)) return emptied(playback_stopped());
  if (playback_) {
    if (auto r = follow_control(); !r) return emptied(std::move(r.error()));
  }
  auto got = fill_bytes();
  if (!got) return emptied(std::move(got.error()));  // position unchanged, the bytes dropped
  // A lone last byte is no sample and is dropped by the division.
  const std::size_t n = *got / 2;
  if (n == 0) block.clear();
  if (n == 0 && playback_) {
    playback_->with([](PlaybackState& p) {
      // Pausing at the end makes the next read_chunk wait in follow_control until a seek or a
      // resume, instead of reporting the end again and again.
      p.paused = true;
      p.ended = true;
    });
    marker_ = SourceMarker{SourceMarker::End{}};
    return 0;
  }
  block.resize(n);
  const ClipPeak figures = convert_u8_iq(std::span<const std::uint8_t>(bytes_.data(), 2 * n), block);
  counters_.clipped += figures.clipped;
  counters_.converted += n;
  counters_.peak = figures.peak;
  position_ += n;
  if (playback_) {
    playback_->with([&](PlaybackState& p) {
      // With a seek pending, the shared position is left alone until follow_control has carried
      // the seek out.
      if (!p.pending_seek) p.position = position_;
    });
  }
  // position_ already includes this block, so the wait lasts until its final sample is due. A stop
  // here returns the error with the block filled and the position advanced.
  if (auto r = pace(); !r) return std::unexpected(std::move(r.error()));
  return n;
}

// ---- opening ----

IoResult<std::unique_ptr<Cu8Source>> open_cu8(const std::filesystem::path& path, MonotonicClock& clock) {
  // The side file is checked before the recording is opened, so a missing or invalid one costs no
  // descriptor.
  const auto side = find_sidecar(path);
  if (!side)
    return std::unexpected(IoError{IoErrorKind::not_found, fmt::format("{} のサイドカー JSON が無い", path.string())});
  auto text = read_text_file(*side);
  if (!text) return std::unexpected(IoError{IoErrorKind::other, std::move(text.error())});
  auto sidecar = read_sidecar(*text);
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));
  auto file = open_recording(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<Cu8Source>(std::move(*file), std::move(*sidecar), clock);
}

IoResult<std::unique_ptr<Cu8Source>> open_cu8_or_configured(const std::filesystem::path& path,
                                                            std::uint32_t sample_rate, std::uint64_t center_hz,
                                                            MonotonicClock& clock) {
  // Every failure leads to the fallback, even one in opening the recording itself; the second
  // attempt then reports that error.
  auto source = open_cu8(path, clock);
  if (!source) {
    // Without a usable side file the recording plays at the radio's own settings; the reason is not shown.
    auto file = open_recording(path);
    if (!file) return std::unexpected(std::move(file.error()));
    // Only rate and centre are filled in; start time and preroll keep their defaults.
    Sidecar configured;
    configured.sample_rate = static_cast<double>(sample_rate);
    configured.center_hz = static_cast<double>(center_hz);
    source = std::make_unique<Cu8Source>(std::move(*file), std::move(configured), clock);
  }
  (*source)->start_pacing();
  return source;
}

IoResult<Cu8Radio> open_cu8_radio(const config::RadioConfig& radio, MonotonicClock& clock) {
  const auto* cu8 = std::get_if<config::DeviceSelector::Cu8>(&radio.device.kind);
  if (!cu8) return std::unexpected(IoError{IoErrorKind::invalid_input, "cu8 のラジオではない"});
  auto source = open_cu8_or_configured(cu8->path, radio.sample_rate, radio.center_hz, clock);
  if (!source) return std::unexpected(std::move(source.error()));
  Cu8Radio r{std::move(*source), nullptr};
  // The source and the returned radio hold the same object, so a request written through one is
  // seen by the other. Its total is the limit to which seeks are clamped.
  r.playback = std::make_shared<Cu8Playback>(r.source->total_samples());
  r.source->set_playback(r.playback);
  return r;
}

}  // namespace orvek::sdr
