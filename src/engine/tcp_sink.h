#pragma once
// Forwarding decoded lines to one outside program over TCP: the engine's slot through which the output recorders
// offer their frames and events lines, the sender thread "orvek-tcp-sink" that connects out, sends one line per
// send call and reconnects with growing delays, and the engine's start and stop of a sink.
//
// The stream is plain, unauthenticated text to whoever listens at the configured address (127.0.0.1 by
// default); the program only connects out, never listens and never reads from the peer.
//
// Lines are offered without ever waiting: a full queue (256 lines) costs the line, counted as dropped, not the
// decode thread's time. Lines offered while there is no connection are lost; the peer sees no gap marker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/thread.h"
#include "config/config.h"
#include "engine/events.h"
#include "sdr/net.h"

namespace orvek::engine {

inline constexpr std::string_view kTcpSinkLog = "orvek_engine::tcp_sink";
inline constexpr std::string_view kTcpSinkThread = "orvek-tcp-sink";
inline constexpr std::size_t kTcpSinkQueueLines = 256;

// One queued line: the JSON text without its line feed, shared and never changed.
using TcpLine = std::shared_ptr<const std::string>;

// The engine's one slot, kept for its whole life; each sink start fills it and each stop empties it. One lock
// guards all of it; it is held only to offer a line or read the switches, never while blocking.
struct TcpSinkSlot {
  struct Link {
    Sender<TcpLine> lines;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;  // lines the queue had no room for
    std::uint64_t generation = 0;
    bool frames = false;
    bool events = false;
  };

  mutable std::mutex mutex;
  std::optional<Link> link;  // none while no sink runs
};

// Whether lines of `kind` ("frames", "events") go to the running sink: false without a sink and for any other
// kind. The recorder asks so that it builds a line even when the file of that kind is switched off.
bool tcp_sink_takes_kind(const TcpSinkSlot& slot, std::string_view kind);

// Offers one line (without line feed) of `kind`; never waits and never fails. Without a sink, with that kind
// switched off or for another kind nothing happens; a full queue counts the line as dropped; a queue whose
// sender thread has gone discards it uncounted.
void forward_to_tcp_sink(TcpSinkSlot& slot, std::string_view kind, std::string_view line);

// The dropped-lines count of the sink of `generation`; 0 when the slot holds no sink or another one.
std::uint64_t tcp_sink_dropped(const TcpSinkSlot& slot, std::uint64_t generation);

// Empties the slot if the sink of `generation` still fills it, so a stop of an older sink never empties a slot
// a newer one filled. Releasing the queue's sending end lets the sender see the queue closed once it has taken
// the lines still queued. True when it emptied the slot.
bool detach_tcp_link(TcpSinkSlot& slot, std::uint64_t generation);

// The next number from the process-wide generation counter (0 first).
std::uint64_t next_tcp_sink_generation();

// What the sender reaches of the operating system: the resolver, a connect with a time limit and the monotonic
// clock (from `net`), and its one way of waiting, for a line with a time limit on that clock. Tests put a fake
// clock and wrapped connects in; the program uses the system's.
struct TcpSinkSeams {
  std::shared_ptr<const sdr::NetSeams> net;
  // A line, Timeout after at most `limit` with none, or Disconnected once the queue is closed and empty.
  std::function<RecvResult<TcpLine>(Receiver<TcpLine>& lines, std::chrono::nanoseconds limit)> wait_line;
  // Starts the sender thread; fails with the system's text.
  std::function<std::expected<Joinable, std::string>(std::string_view name, std::move_only_function<void()> body)>
      spawn;
};

// The system resolver, real sockets, the steady clock and real threads.
std::shared_ptr<const TcpSinkSeams> system_tcp_sink_seams();

// The sender's limits and delays.
inline constexpr auto kTcpConnectLimit = std::chrono::seconds(2);  // per address
inline constexpr auto kTcpSendTimeout = std::chrono::milliseconds(1000);
inline constexpr auto kTcpLineWait = std::chrono::milliseconds(200);
inline constexpr auto kTcpReconnectSlice = std::chrono::milliseconds(100);
inline constexpr auto kTcpFirstDelay = std::chrono::seconds(1);
inline constexpr auto kTcpLongestDelay = std::chrono::seconds(30);
inline constexpr auto kTcpStatusEvery = std::chrono::seconds(10);
inline constexpr auto kTcpStopDrain = std::chrono::seconds(2);  // for the lines queued at a stop to go out
inline constexpr auto kTcpStopWait = std::chrono::milliseconds(1800);

enum class TcpConnState : std::uint8_t { Initial, Connected, NotConnected };
std::string_view to_string(TcpConnState s);

// Everything the sender thread touches; it owns this, and shares the slot, the events and the stop flag, so a
// thread let go by a stop never touches freed state.
struct TcpSenderState {
  Receiver<TcpLine> lines;
  std::string target;  // "{host}:{port}", the host as configured (an IPv6 address without brackets)
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> last_error;
  std::chrono::nanoseconds delay = kTcpFirstDelay;
  MonotonicClock::time_point last_status{};
  TcpConnState state = TcpConnState::Initial;
  std::shared_ptr<TcpSinkSlot> slot;
  std::uint64_t generation = 0;  // which sink of the slot is this one, for its dropped count
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;  // the slot's count, still there once the slot is emptied
  EngineEventSender events;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<const TcpSinkSeams> seams;
  std::string buffer;  // one line and its line feed, reused
};

// The body of "orvek-tcp-sink": connects, sends, reconnects, reports; returns when the stop flag is set or the
// queue is closed (once a connected sender has sent what it held). Lines the stop flag cut off while connected,
// the one half sent among them, count as dropped. It publishes no status of its own when it ends.
void run_tcp_sender(TcpSenderState& state);

// Publishes one "tcp_sink_status" event and records its time.
void emit_tcp_sink_status(TcpSenderState& state);

// The engine's handle of a configured sink. Stop it before it goes: a thread still attached is joined then.
struct TcpSinkHandle {
  std::string target;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<TcpSinkSlot> link;
  EngineEventSender events;
  std::uint64_t generation = 0;
  std::optional<Joinable> thread;  // none when the thread could not be started
  std::shared_ptr<const TcpSinkSeams> seams;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;

  // Empties the slot, so the sender sends what is queued and ends; past 2 s sets the stop flag, waits up to
  // 1.8 s more for the thread (looking every 10 ms) and lets it go past that with a warning; then publishes the
  // last status: not connected, "止めた", the dropped count with the lines the stop cut off.
  void stop();
};

// Starts a sink for `config` (enabled already known): a new queue in the slot with a dropped count at 0 (or the
// count of a sink still in the slot, which is let go), a new generation, the sender thread. A thread that cannot be started is logged; the slot is then emptied again and
// the handle is kept without a thread, so a later stop still publishes the last status.
TcpSinkHandle start_tcp_sink(const config::TcpSinkConfig& config, std::shared_ptr<TcpSinkSlot> slot,
                             const EngineEventSender& events,
                             std::shared_ptr<const TcpSinkSeams> seams = system_tcp_sink_seams());

// Stops the sink the engine holds, if any, and clears it. Nothing happens, and nothing is published, without one.
void stop_tcp_sink(std::optional<TcpSinkHandle>& sink);

}  // namespace orvek::engine
