/*
 * Records voice blocks into one WAV file per key and keeps each file readable while it grows.
 * append_voice opens a file on a key's first block, writes the samples, then rewrites the header
 * at offset 0 with the new size; a failure gives the file up and holds the key back for a while.
 * Open files live in a map owned by the recorder, and closing takes the writer out of that map
 * before finalize_wav writes the last header and releases the file. Errors come back as values for
 * the caller to report.
 */
#include "engine/wav.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "engine/business_day.h"
#include "engine/channel_file_name.h"

namespace orvek::engine {
namespace {

// Low byte first whatever the machine's own order, as WAV requires: 8000, which is 0x1F40, becomes
// 40 1F.
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Every byte, at the end or at `offset`, repeating the call for what the system did not take and after an
// interruption; a call that takes nothing is a failure of its own.
std::optional<IoError> write_all(WavFile& f, std::span<const std::uint8_t> bytes,
                                 std::optional<std::uint64_t> offset = std::nullopt) {
  while (!bytes.empty()) {
    const auto n = offset ? f.write_some_at(bytes, *offset) : f.write_some(bytes);
    if (!n) {
      if (n.error() == EINTR) continue;
      return IoError{n.error()};
    }
    if (*n == 0) return IoError{0};
    // The minimum keeps subspan in range should a call report more than it was given.
    const std::size_t taken = std::min(*n, bytes.size());
    bytes = bytes.subspan(taken);
    if (offset) *offset += taken;
  }
  return std::nullopt;
}

std::optional<IoError> write_header(WavFile& f, std::uint64_t data_bytes) {
  const auto header = wav_header(data_bytes);
  return write_all(f, header, std::uint64_t{0});
}

// The nanosecond difference may be negative and the sum still holds: from 10.9 s to 15.8 s is
// 5,000,000,000 - 100,000,000, or 4.9 s, which is not yet idle.
std::int64_t nanos_between(const ZonedTime& from, const ZonedTime& to) {
  return (to.seconds - from.seconds) * 1'000'000'000 + (static_cast<std::int64_t>(to.nanoseconds) - from.nanoseconds);
}

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint64_t data_bytes) {
  const auto data = static_cast<std::uint32_t>(std::min(data_bytes, kWavDataCap));
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so it is the data plus 44 - 8 = 36: 320 sample
  // bytes give 356 here and 320 at offset 40.
  put_u32(h.data() + 4, data + 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);  // PCM
  put_u16(h.data() + 22, 1);  // mono
  put_u32(h.data() + 24, kWavRate);
  put_u32(h.data() + 28, kWavRate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data);
  return h;
}

std::string wav_file_name(const ZonedTime& opened, std::uint8_t day_boundary_hour, std::string_view file_key, int n) {
  const LocalDateTime t = opened.local();
  const std::string stem = fmt::format("{}_{}_voice_{:02}{:02}{:02}", business_day_text(opened, day_boundary_hour),
                                       file_name_safe(file_key), t.hour, t.minute, t.second);
  return n <= 1 ? stem + ".wav" : fmt::format("{}_{}.wav", stem, n);
}

// Takes the writer over, and its file must be set, since it is used without a check.
std::optional<WriterError> finalize_wav(WavWriter writer) {
  std::optional<WriterError> result;
  if (auto e = write_header(*writer.file, writer.data_bytes)) result = writer_error_record(writer.path, *e);
  writer.file.reset();  // closed in every case
  return result;
}

WavRecorder::WavRecorder(std::filesystem::path folder, bool write_audio, std::uint8_t day_boundary_hour,
                         std::shared_ptr<const SessionClock> clock, std::shared_ptr<WavFs> fs)
    : folder_(std::move(folder)),
      write_audio_(write_audio),
      day_boundary_hour_(day_boundary_hour),
      clock_(std::move(clock)),
      fs_(std::move(fs)) {}

WavRecorder::~WavRecorder() { (void)close_all_wav(); }

// The pointer leads into the map and is good only until the key's file is closed or given up.
const WavWriter* WavRecorder::open_file(std::string_view file_key) const {
  auto it = open_files_.find(file_key);
  return it == open_files_.end() ? nullptr : &it->second;
}

std::expected<WavWriter, WriterError> WavRecorder::open(std::string_view file_key, const ZonedTime& now) {
  std::filesystem::path path = folder_ / wav_file_name(now, day_boundary_hour_, file_key, 1);
  if (auto made = fs_->create_dir_all(folder_); !made) return std::unexpected(writer_error_record(path, IoError{made.error()}));
  // Names are exact only to the second, so a key reopened within the same second meets its earlier
  // file. EEXIST then moves on to "_2", "_3" and so forth up to 1000; any other error ends the
  // search at once.
  for (int n = 1;; ++n) {
    if (n > 1) path = folder_ / wav_file_name(now, day_boundary_hour_, file_key, n);
    auto file = fs_->create_new(path);
    if (file) {
      // Written at the end, so that the samples follow it; later headers go to offset 0 in place.
      const auto header = wav_header(0);
      if (auto e = write_all(**file, header)) return std::unexpected(writer_error_record(path, *e));
      return WavWriter{std::move(path), std::move(*file), 0, now};
    }
    if (file.error() != EEXIST || n >= kWavNameTries) return std::unexpected(writer_error_record(path, IoError{file.error()}));
  }
}

// Does not look at write_audio_, so the caller decides whether a block should be recorded. An
// empty block still opens a file and restarts the idle time.
std::optional<WriterError> WavRecorder::append_voice(std::string_view file_key, std::span<const std::int16_t> samples) {
  // 1.-2.
  const ZonedTime now = clock_->now();
  if (auto b = reopen_backoff_.find(file_key); b != reopen_backoff_.end()) {
    // After a failure at second 100, blocks are dropped up to second 129; at 130 the entry goes
    // and opening is tried again.
    if (now.seconds - b->second < kWavBackoffSeconds) return std::nullopt;
    reopen_backoff_.erase(b);
  }
  // 3.
  auto it = open_files_.find(file_key);
  if (it == open_files_.end()) {
    auto opened = open(file_key, now);
    if (!opened) {
      reopen_backoff_.insert_or_assign(std::string(file_key), now.seconds);
      return std::move(opened.error());
    }
    it = open_files_.emplace(std::string(file_key), std::move(*opened)).first;
  }
  WavWriter& w = it->second;
  // 4.-6.
  std::span<const std::uint8_t> bytes;
  // A little-endian machine already holds the samples in WAV order and writes the caller's memory
  // without a copy.
  if constexpr (std::endian::native == std::endian::little) {
    bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2);
  } else {
    bytes_.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) put_u16(bytes_.data() + 2 * i, static_cast<std::uint16_t>(samples[i]));
    bytes = bytes_;
  }
  // Samples go first and are counted only once the whole block is written, so the header does not
  // claim bytes that are missing. After a partial write, the closing header still carries the size
  // before this block.
  std::optional<IoError> failed = write_all(*w.file, bytes);
  if (!failed) {
    w.data_bytes += bytes.size();
    failed = write_header(*w.file, w.data_bytes);
  }
  if (failed) {
    // 8. The file is given up at once; its finish error would only repeat the first.
    WriterError error = writer_error_record(w.path, *failed);
    // `w` refers into the map, so the path is read and the writer moved out before erase destroys
    // the entry.
    WavWriter dead = std::move(w);
    open_files_.erase(it);
    (void)finalize_wav(std::move(dead));
    reopen_backoff_.insert_or_assign(std::string(file_key), now.seconds);
    return error;
  }
  // 7.
  w.last_write = now;
  return std::nullopt;
}

// An empty result means either a clean finish or that nothing was open. No back-off is set, so the
// key's next block may open a new file at once.
std::optional<WriterError> WavRecorder::close_wav(std::string_view file_key) {
  auto it = open_files_.find(file_key);
  if (it == open_files_.end()) return std::nullopt;
  WavWriter w = std::move(it->second);
  open_files_.erase(it);
  return finalize_wav(std::move(w));
}

std::vector<WriterError> WavRecorder::close_idle_wav() {
  if (open_files_.empty()) return {};
  if (!write_audio_) return close_all_wav();
  const ZonedTime now = clock_->now();
  // Keys are collected first because close_wav erases from the map, which would invalidate the
  // iterator of a loop still walking it.
  std::vector<std::string> idle;
  for (const auto& [key, w] : open_files_)
    if (nanos_between(w.last_write, now) >= kWavIdleNanos) idle.push_back(key);
  std::vector<WriterError> errors;
  for (const std::string& key : idle)
    if (auto e = close_wav(key)) errors.push_back(std::move(*e));
  return errors;
}

std::vector<WriterError> WavRecorder::close_all_wav() {
  Map taken = std::exchange(open_files_, Map{});
  std::vector<WriterError> errors;
  for (auto& [key, w] : taken)
    if (auto e = finalize_wav(std::move(w))) errors.push_back(std::move(*e));
  return errors;
}

}  // namespace orvek::engine
