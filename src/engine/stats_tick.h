#pragma once
// The decode thread's periodic books: the minute statistics, written to the business day's "_stats.jsonl" file of
// the output folder when the session clock's minute turns, and the housekeeping after every block and every empty
// wait (voice segment timers, quiet WAV files). Everything here runs on the session's decode thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/decode_state.h"
#include "engine/platform/append_file.h"
#include "engine/writer_error.h"

namespace orvek::engine {

// The period's lines in file order: one per channel that had frames or messages, by id in byte order, then the
// radio's line. `dropped` and `overflow` are the session's cumulative counts now.
std::vector<std::string> stats_period_lines(const ReceptionStats& stats, std::uint64_t dropped,
                                            std::uint64_t overflow);

// Ends the current period: its lines are built, the books start a new period at `next_start` with the counts now
// as its bases, and the lines are appended to the file of the business day of the ended period's start, unless
// all three write switches are off. The first failure comes back as the file's writer error; the period's lines
// are then lost, the books are reset all the same.
std::vector<WriterError> flush_stats(ReceptionStats& stats, const ZonedTime& next_start, std::uint64_t dropped,
                                     std::uint64_t overflow, AppendFs& fs = *system_append_fs());

// The minute of what has been received by `now`: the clock reads the end of the latest block (a replay stamps a
// block with the instant after its last sample), so a block that ends on the minute belongs to the minute before.
ZonedTime received_minute(const ZonedTime& now);

// Flushes with the received minute when that differs from the period start: later (the minute turned) or earlier
// (the clock went back, as a replay does after a backward seek, whose minutes would otherwise pile up under a
// later stamp until the clock caught up again). Otherwise nothing happens.
std::vector<WriterError> stats_tick(ReceptionStats& stats, std::uint64_t dropped, std::uint64_t overflow,
                                    AppendFs& fs = *system_append_fs());

// The decode thread's call: `flush_now` ends the period at once with the received minute (the session's outputs
// are being closed or reset), else the tick above.
std::vector<WriterError> stats_tick(DecodeState& state, std::uint64_t dropped, std::uint64_t overflow,
                                    bool flush_now);

// The recorder's closing of quiet voice WAV files (all of them once voice recording is off); its failures.
using CloseIdleWav = std::function<std::vector<WriterError>(DecodeState&)>;

// After every block and every empty wait: the voice segments' timers (when any channel has a voice state), then
// the WAV files through `close_idle_wav` (when given), whose failures are published as writer errors.
void channel_housekeeping(DecodeState& state, const CloseIdleWav& close_idle_wav = {});

}  // namespace orvek::engine
