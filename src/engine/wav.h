#pragma once
// Voice calls recorded as WAV files, one per channel and call: 16-bit mono at 8000 samples/s, opened when voice
// arrives, appended block by block with the header rewritten after each block (so the file is a valid WAV that
// audio tools open while it grows, and one left by a crash is at most a block behind), closed after five seconds
// without voice, when recording is switched off, when the stream is drained and when the session ends.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "engine/platform/wav_file.h"
#include "engine/writer_error.h"

namespace orvek::engine {

inline constexpr std::size_t kWavHeaderBytes = 44;
// The largest data size a header holds, so that the RIFF size (data + 36) stays within 32 bits.
inline constexpr std::uint64_t kWavDataCap = 0xFFFFFFDBu;
inline constexpr std::uint32_t kWavRate = 8000;
inline constexpr std::int64_t kWavBackoffSeconds = 30;
inline constexpr std::int64_t kWavIdleNanos = 5'000'000'000;
inline constexpr int kWavNameTries = 1000;

// The header of a file holding `data_bytes` sample bytes (capped).
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint64_t data_bytes);

// "{day}_{file-name form of key}_voice_{HHMMSS}" for `n` = 1, with "_{n}" after it from 2 on, then ".wav".
std::string wav_file_name(const ZonedTime& opened, std::uint8_t day_boundary_hour, std::string_view file_key, int n);

// One open file.
struct WavWriter {
  std::filesystem::path path;
  std::unique_ptr<WavFile> file;
  std::uint64_t data_bytes = 0;  // sample bytes written, not capped
  ZonedTime last_write;          // the opening or the last successful append
};

// Writes the final header and closes the file, in every case; the first failure is returned.
std::optional<WriterError> finalize_wav(WavWriter writer);

// One per session, used by its decode thread only.
class WavRecorder {
 public:
  WavRecorder(std::filesystem::path folder, bool write_audio, std::uint8_t day_boundary_hour,
              std::shared_ptr<const SessionClock> clock, std::shared_ptr<WavFs> fs = system_wav_fs());
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;
  // Closes what is still open; the errors go nowhere.
  ~WavRecorder();

  // Appends a block to the key's file, opening one first. A key whose open or append failed in the last 30
  // seconds of the clock drops its blocks silently.
  std::optional<WriterError> append_voice(std::string_view file_key, std::span<const std::int16_t> samples);
  // Finishes the key's file, if one is open.
  std::optional<WriterError> close_wav(std::string_view file_key);
  // Every file 5 s or more past its last append; every file when recording is off.
  std::vector<WriterError> close_idle_wav();
  // Every open file; the back-offs stay.
  std::vector<WriterError> close_all_wav();

  bool write_audio() const { return write_audio_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The key's open file, for the recorder's callers and tests.
  const WavWriter* open_file(std::string_view file_key) const;
  std::size_t open_count() const { return open_files_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, WavWriter, Hash, std::equal_to<>>;

  std::expected<WavWriter, WriterError> open(std::string_view file_key, const ZonedTime& now);

  std::filesystem::path folder_;
  bool write_audio_;
  std::uint8_t day_boundary_hour_;
  std::shared_ptr<const SessionClock> clock_;
  std::shared_ptr<WavFs> fs_;
  Map open_files_;
  std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> reopen_backoff_;  // seconds of the failure
  std::vector<std::uint8_t> bytes_;  // a block as little-endian bytes, reused
};

}  // namespace orvek::engine
