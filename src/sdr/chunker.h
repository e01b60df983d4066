#pragma once
// What the live sources share to deliver whole blocks: the block assembly with its rule for transient failures,
// the timed queue receive, and the conversion of unsigned 8-bit I/Q bytes. Everything runs on the reader thread
// that calls read_chunk; each source supplies its own step and its own log target.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/clock.h"

#include "sdr/full_scale.h"
#include "sdr/source.h"

namespace orvek::sdr {

// Converts byte pairs (I, Q), centred at 127.5, into samples ((I - 127.5) / 127.5, (Q - 127.5) / 127.5):
// out[k] from bytes 2k and 2k+1; as many pairs as `out` holds, a trailing odd byte ignored. A pair is clipped
// when I or Q is 0 or 255; the peak is the largest max(|2I - 255|, |2Q - 255|) over the pairs, divided by 255.
ClipPeak convert_u8_iq(std::span<const std::uint8_t> bytes, std::span<Iq> out);

// ---- whole blocks from a source's steps ----

// Carried inside each live source from one read_chunk to the next.
struct ChunkerState {
  std::uint64_t consecutive_failures = 0;  // transient failures since the last step that delivered samples
  std::uint64_t dropped = 0;               // failures a step reported as a dropped block
  bool operator==(const ChunkerState&) const = default;
};

inline constexpr std::uint64_t kMaxConsecutiveFailures = 30;

// The outcome of one attempt of a source to get samples.
struct ChunkStep {
  // n >= 1 samples were written at the start of the span the step was given.
  struct Samples {
    std::size_t n = 0;
  };
  // Nothing usable this time, but the source may recover; `text` says why.
  struct Transient {
    std::string text;
    bool dropped = false;
  };
  // The read cannot go on.
  struct Fatal {
    IoError error;
  };
  std::variant<Samples, Transient, Fatal> kind;
};

// One transient failure counted into `state`: logs the warning "SDR read 一過性エラー(継続します) x{count}: {text}"
// with `target` on the first failure of a run and on every 50th, and returns the error of kind other that ends
// the read once the run is longer than kMaxConsecutiveFailures. The sources with a loop of their own use it too.
std::optional<IoError> count_transient(ChunkerState& state, const ChunkStep::Transient& failure,
                                       std::string_view target);

// Fills `block` with exactly kBlockSamples samples from repeated calls of `step`, which is given the unfilled rest
// of the block (a span of zeros) and returns a ChunkStep. Returns kBlockSamples, or an error with the block
// emptied: interrupted "停止要求" when `stop` is set before a step, the run error of count_transient, or a fatal
// step's error. `state` carries the failure count into the next call.
template <class Step>
IoResult<std::size_t> fill_block(IqBlock& block, ChunkerState& state, Step&& step, const StopFlag& stop,
                                 std::string_view target) {
  block.assign(kBlockSamples, Iq{});
  std::size_t filled = 0;
  auto fail = [&](IoError e) -> IoResult<std::size_t> {
    block.clear();
    return std::unexpected(std::move(e));
  };
  while (filled < kBlockSamples) {
    if (stop_set(stop)) return fail(stop_requested());
    ChunkStep r = step(std::span<Iq>(block).subspan(filled));
    if (auto* s = std::get_if<ChunkStep::Samples>(&r.kind)) {
      filled += std::min(s->n, kBlockSamples - filled);
      state.consecutive_failures = 0;
    } else if (auto* t = std::get_if<ChunkStep::Transient>(&r.kind)) {
      if (auto end = count_transient(state, *t, target)) return fail(std::move(*end));
    } else {
      return fail(std::move(std::get<ChunkStep::Fatal>(r.kind).error));
    }
  }
  return kBlockSamples;
}

// Why recv_with_deadline came back without a message.
enum class RecvOutcome : std::uint8_t { timed_out, stopped };

inline constexpr std::chrono::milliseconds kRecvPoll{5};
// The wait of the sources that take their device's blocks from a queue (RTL-SDR, Airspy).
inline constexpr std::chrono::seconds kRecvTimeout{1};

// Polls the non-blocking `receive` (returning std::optional<T>) until it gives a message, the stop flag is set,
// or `timeout` has passed on `clock`; sleeps kRecvPoll between attempts, so a stop is seen within one poll.
template <class Receive>
auto recv_with_deadline(Receive&& receive, const StopFlag& stop, std::chrono::nanoseconds timeout,
                        MonotonicClock& clock)
    -> std::expected<typename std::invoke_result_t<Receive&>::value_type, RecvOutcome> {
  const auto deadline = clock.now() + timeout;
  for (;;) {
    if (auto m = receive()) return std::move(*m);
    if (stop_set(stop)) return std::unexpected(RecvOutcome::stopped);
    if (clock.now() >= deadline) return std::unexpected(RecvOutcome::timed_out);
    clock.sleep_for(kRecvPoll);
  }
}

}  // namespace orvek::sdr
