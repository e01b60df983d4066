#pragma once
// The reader thread of a receiving session: it owns the session's source and, until the session stops or the
// source fails, takes the gain commands, reads a block, forwards a pending playback marker, feeds IQ recording,
// measures the block, runs the automatic gain's window and hands the block to the decode thread. Everything that
// touches the source's gain happens here, so gain changes always fall between two blocks.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "config/config.h"
#include "engine/block_pool.h"
#include "engine/input_level.h"
#include "engine/session_shared.h"
#include "sdr/source.h"

namespace orvek::engine {

// A command of the reader's channel, handled between blocks.
struct ReaderCommand {
  struct SetGain {
    config::GainConfig gain;
  };
  struct SetAuto {
    bool on = false;
  };
  std::variant<SetGain, SetAuto> kind;
};

// The reader's gain control: the commands, and the automatic gain's measurement window.
class ReaderGainStage {
 public:
  virtual ~ReaderGainStage() = default;
  // One command, in arrival order; the JSON form of the gain it applied, if it applied one.
  virtual std::optional<std::string> command(const ReaderCommand& command, sdr::IqSource& source) = 0;
  // One block after its measurement, with the growth of the source's counters and their current values; the JSON
  // form of a gain applied when the window completed.
  virtual std::optional<std::string> block(std::span<const sdr::Iq> samples, const CounterGrowth& growth,
                                           const sdr::SourceCounters& counters, sdr::IqSource& source) = 0;
};

// The reader's IQ recording of the session.
class ReaderIqStage {
 public:
  virtual ~ReaderIqStage() = default;
  // One block, before it is measured and sent on.
  virtual void block(std::span<const sdr::Iq> samples) = 0;
  // A gain was applied (its JSON form): a recording in progress may need to note it.
  virtual void gain_changed(std::string_view gain_json) = 0;
  // The loop ends: finish what is open and join the writer.
  virtual void close() = 0;
};

// Records nothing: for tests of the loop that are not about recording.
class NoIqStage final : public ReaderIqStage {
 public:
  void block(std::span<const sdr::Iq>) override {}
  void gain_changed(std::string_view) override {}
  void close() override {}
};

// Everything the reader thread takes with it; released when the loop returns.
struct ReaderThreadClosure {
  std::unique_ptr<ReaderGainStage> gain;
  Sender<sdr::ReaderMessage> blocks;
  std::unique_ptr<ReaderIqStage> iq;
  Receiver<ReaderCommand> commands;
  SessionShared shared;
  std::string radio_id;
  std::shared_ptr<std::atomic<bool>> stop;
  std::unique_ptr<sdr::IqSource> source;
  double sample_rate = 0.0;
  // A recorded file waits for room in the block queue; a live source drops the block instead.
  bool recorded_file = false;
  MonotonicClock* clock = &real_monotonic_clock();  // the report clock
  std::shared_ptr<BlockPool> spent = nullptr;  // buffers the decode thread gave back; none: a new buffer per read
};

// A recorded-file reader waits in slices of this length, looking at the stop flag between them.
inline constexpr std::chrono::milliseconds kWaitingSendSlice{200};
// Time between two report lines.
inline constexpr std::chrono::seconds kReportInterval{60};

// Runs until the stop flag, a failed send, a read error or a read without samples and without a marker. On the
// way out: the end-of-reading report, the block queue closed, the source released, the IQ recording closed.
void run_reader_loop(ReaderThreadClosure closure);

}  // namespace orvek::engine
