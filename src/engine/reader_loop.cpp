#include "engine/reader_loop.h"

#include <utility>

#include "base/log.h"

namespace orvek::engine {

namespace {

constexpr std::string_view kTarget = "orvek_engine::worker";

std::uint64_t growth(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

// Sends one message; false ends the loop. Waiting mode gives up only on the stop flag or a closed queue.
bool send_message(ReaderThreadClosure& c, sdr::ReaderMessage message, bool waiting) {
  if (!waiting) {
    auto r = c.blocks.try_send(std::move(message));
    if (r) return true;
    if (r.error().error == SendError::Full) {
      c.shared.dropped->fetch_add(1);
      return true;
    }
    return false;
  }
  for (;;) {
    if (c.stop->load()) return false;
    auto r = c.blocks.send_until(std::move(message), std::chrono::steady_clock::now() + kWaitingSendSlice);
    if (r) return true;
    if (r.error().error != SendError::Timeout) return false;
    message = std::move(r.error().value);
  }
}

struct ReportClock {
  MonotonicClock::time_point at;
  std::uint64_t overflow = 0;
  std::uint64_t dropped = 0;
};

std::string report_line(ReaderThreadClosure& c, ReaderLevelStats& stats, const ReportClock& rc,
                        std::chrono::nanoseconds elapsed) {
  if (elapsed.count() < 0) elapsed = std::chrono::nanoseconds(0);
  return format_reader_report(c.radio_id, stats, elapsed, c.sample_rate, growth(c.shared.overflow->load(), rc.overflow),
                              growth(c.shared.dropped->load(), rc.dropped));
}

}  // namespace

void run_reader_loop(ReaderThreadClosure c) {
  ReaderLevelStats stats;
  sdr::SourceCounters previous;
  ReportClock rc{c.clock->now(), 0, 0};

  for (;;) {
    // 1.
    if (c.stop->load()) break;
    // 2. Commands in arrival order; a disconnected channel counts as empty.
    for (auto cmd = c.commands.try_recv(); cmd; cmd = c.commands.try_recv()) {
      if (auto applied = c.gain->command(*cmd, *c.source)) c.iq->gain_changed(*applied);
    }
    // 3.
    sdr::IqBlock block = c.spent ? c.spent->take() : sdr::IqBlock{};
    auto got = c.source->read_chunk(block);
    if (!got) {
      if (got.error().kind == sdr::IoErrorKind::interrupted && c.stop->load()) break;
      c.shared.queue_fill->store(0.0f);
      set_radio_state(c.shared, RadioState{RadioState::Error{got.error().display()}}, 0.0f, false);
      break;
    }
    const std::size_t n = *got;
    // 4. A marker goes ahead of the block read with it, always waiting.
    if (auto marker = c.source->take_marker()) {
      sdr::ReaderMessage m;
      if (const auto* seek = std::get_if<sdr::SourceMarker::Seek>(&marker->kind))
        m.kind = sdr::ReaderMessage::Seek{seek->position};
      else
        m.kind = sdr::ReaderMessage::End{};
      if (!send_message(c, std::move(m), true)) break;
      if (n == 0) continue;
    } else if (n == 0) {
      // 5. The stream has ended.
      break;
    }
    block.resize(n);
    // 6.
    c.shared.overflow->store(c.source->dropped_total());
    // 7.
    c.iq->block(block);
    // 8.
    measure_block(stats, block);
    const sdr::SourceCounters counters = c.source->counters();
    const CounterGrowth g = take_counters(stats, previous, counters, *c.shared.input);
    // 9, 10.
    if (auto applied = c.gain->block(block, g, counters, *c.source)) c.iq->gain_changed(*applied);
    // 11. A clock that went backwards counts as less than the interval.
    const auto now = c.clock->now();
    if (now - rc.at >= kReportInterval) {
      if (log::should_log(log::Level::Info)) log::info(kTarget, "{}", report_line(c, stats, rc, now - rc.at));
      rc = ReportClock{now, c.shared.overflow->load(), c.shared.dropped->load()};
    }
    // 12.
    if (!send_message(c, sdr::ReaderMessage{sdr::ReaderMessage::Block{std::move(block)}}, c.recorded_file)) break;
  }

  // E.
  if (log::should_log(log::Level::Info))
    log::info(kTarget, "{}（読み出しの終わり）", report_line(c, stats, rc, c.clock->now() - rc.at));
  c.blocks.close();
  c.source.reset();
  c.iq->close();
}

}  // namespace orvek::engine
