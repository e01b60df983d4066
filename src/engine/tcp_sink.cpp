#include "engine/tcp_sink.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/log.h"

namespace orvek::engine {

namespace {

using Clock = MonotonicClock;

std::atomic<std::uint64_t> g_generation{0};

// The socket layer's text for a send that took nothing.
constexpr std::string_view kSendTookNothing = "failed to write whole buffer";

bool stopped(const TcpSenderState& s) { return s.stop->load(std::memory_order_acquire); }

Clock::time_point now(const TcpSenderState& s) { return s.seams->net->clock->now(); }

void status_if_due(TcpSenderState& s) {
  if (s.state != TcpConnState::Initial && now(s) - s.last_status >= kTcpStatusEvery) emit_tcp_sink_status(s);
}

// A failed attempt or a lost connection. The warning goes out once per outage: on the first failure after the
// start and on the first after a lost connection.
void note_failure(TcpSenderState& s, std::string text) {
  const bool outage_begins = s.state != TcpConnState::NotConnected;
  if (outage_begins) log::warn(kTcpSinkLog, "TCP の送り先 {} につながらない: {}", s.target, text);
  s.last_error = std::move(text);
  if (outage_begins) {
    s.state = TcpConnState::NotConnected;
    emit_tcp_sink_status(s);
  }
}

// Resolves, then tries the addresses in order, each for up to 2 s. The stop flag is looked at between addresses,
// not inside an attempt.
std::expected<std::unique_ptr<sdr::TcpSocket>, std::string> connect_out(TcpSenderState& s) {
  const sdr::NetSeams& net = *s.seams->net;
  auto addresses = net.resolve(s.host, s.port);
  if (!addresses) return std::unexpected(addresses.error().display());
  std::string failure = fmt::format("{} の宛先が見つからない", s.target);
  for (const sdr::SocketAddress& address : *addresses) {
    if (stopped(s)) break;
    auto socket = net.connect(address, kTcpConnectLimit);
    if (!socket) {
      failure = socket.error().display();
      continue;
    }
    // Without the send time-out a peer that stops reading would hold the sender past every stop request.
    if (auto r = (*socket)->set_send_timeout(kTcpSendTimeout); !r) return std::unexpected(r.error().display());
    (void)(*socket)->set_nodelay();
    return std::move(*socket);
  }
  return std::unexpected(std::move(failure));
}

enum class Next : std::uint8_t { End, Reconnect };

bool send_repeats(sdr::IoErrorKind kind) {
  return kind == sdr::IoErrorKind::would_block || kind == sdr::IoErrorKind::timed_out ||
         kind == sdr::IoErrorKind::interrupted;
}

// The stop cut the connection's lines short: what is still queued, and the line being sent, are dropped.
Next cut_off(TcpSenderState& s, bool line_in_flight) {
  std::uint64_t left = line_in_flight ? 1 : 0;
  while (s.lines.try_recv()) ++left;
  if (s.dropped) s.dropped->fetch_add(left, std::memory_order_relaxed);
  return Next::End;
}

// Sends line after line, one send call per line, until the stop, the queue's end or a send failure.
Next send_loop(TcpSenderState& s, sdr::TcpSocket& socket) {
  for (;;) {
    if (stopped(s)) return cut_off(s, false);
    status_if_due(s);
    auto line = s.seams->wait_line(s.lines, kTcpLineWait);
    if (!line) {
      if (line.error() == RecvError::Disconnected) return Next::End;
      continue;
    }
    s.buffer.assign(**line);
    s.buffer.push_back('\n');
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(s.buffer.data()), s.buffer.size());
    while (!rest.empty()) {
      if (stopped(s)) return cut_off(s, true);
      status_if_due(s);
      auto sent = socket.send(rest);
      // A peer that stops reading holds the sender here, one send time-out after another, while the queue
      // fills and the recorders count their lines as dropped.
      if (!sent && send_repeats(sent.error().kind)) continue;
      if (!sent || *sent == 0) {
        note_failure(s, sent ? std::string(kSendTookNothing) : sent.error().display());
        return Next::Reconnect;
      }
      rest = rest.subspan(std::min(*sent, rest.size()));
    }
  }
}

// Waits out the reconnect delay in slices of at most 100 ms, discarding the lines that arrive, then doubles it.
Next reconnect_wait(TcpSenderState& s) {
  const auto deadline = now(s) + s.delay;
  for (auto t = now(s); t < deadline; t = now(s)) {
    if (stopped(s)) return Next::End;
    status_if_due(s);
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - t, kTcpReconnectSlice);
    auto line = s.seams->wait_line(s.lines, slice);
    if (!line && line.error() == RecvError::Disconnected) return Next::End;
  }
  s.delay = std::min<std::chrono::nanoseconds>(s.delay * 2, kTcpLongestDelay);
  return Next::Reconnect;
}

// Statistics lines and any other kind never go out.
bool takes(const TcpSinkSlot::Link& link, std::string_view kind) {
  if (kind == "frames") return link.frames;
  if (kind == "events") return link.events;
  return false;
}

RecvResult<TcpLine> wait_on_steady_clock(Receiver<TcpLine>& lines, std::chrono::nanoseconds limit) {
  return lines.recv_until(std::chrono::steady_clock::now() + limit);
}

}  // namespace

std::string_view to_string(TcpConnState s) {
  switch (s) {
    case TcpConnState::Initial: return "initial";
    case TcpConnState::Connected: return "connected";
    case TcpConnState::NotConnected: return "not_connected";
  }
  return "?";
}

bool tcp_sink_takes_kind(const TcpSinkSlot& slot, std::string_view kind) {
  std::lock_guard lock(slot.mutex);
  return slot.link && takes(*slot.link, kind);
}

void forward_to_tcp_sink(TcpSinkSlot& slot, std::string_view kind, std::string_view line) {
  std::lock_guard lock(slot.mutex);
  if (!slot.link || !takes(*slot.link, kind)) return;
  TcpSinkSlot::Link& link = *slot.link;
  auto sent = link.lines.try_send(std::make_shared<const std::string>(line));
  if (!sent && sent.error().error == SendError::Full) link.dropped->fetch_add(1, std::memory_order_relaxed);
  // A closed queue (its sender thread has ended) discards the line uncounted; the copy goes with `sent`.
}

std::uint64_t tcp_sink_dropped(const TcpSinkSlot& slot, std::uint64_t generation) {
  std::lock_guard lock(slot.mutex);
  if (!slot.link || slot.link->generation != generation) return 0;
  return slot.link->dropped->load(std::memory_order_relaxed);
}

bool detach_tcp_link(TcpSinkSlot& slot, std::uint64_t generation) {
  std::optional<TcpSinkSlot::Link> gone;  // its sending end closes outside the lock
  std::lock_guard lock(slot.mutex);
  if (!slot.link || slot.link->generation != generation) return false;
  gone = std::move(slot.link);
  slot.link.reset();
  return true;
}

std::uint64_t next_tcp_sink_generation() { return g_generation.fetch_add(1, std::memory_order_relaxed); }

std::shared_ptr<const TcpSinkSeams> system_tcp_sink_seams() {
  static const std::shared_ptr<const TcpSinkSeams> seams = std::make_shared<const TcpSinkSeams>(TcpSinkSeams{
      sdr::system_net(), &wait_on_steady_clock,
      [](std::string_view name, std::move_only_function<void()> body) {
        return spawn_thread(name, std::move(body));
      }});
  return seams;
}

void emit_tcp_sink_status(TcpSenderState& s) {
  s.last_status = now(s);
  TcpSinkStatusEvent e{s.target, s.state == TcpConnState::Connected, s.last_error,
                       tcp_sink_dropped(*s.slot, s.generation)};
  (void)s.events.send(EngineEvent(std::move(e)));
}

void run_tcp_sender(TcpSenderState& s) {
  for (;;) {
    if (stopped(s)) return;
    auto socket = connect_out(s);
    if (stopped(s)) return;  // the socket, if any, closes with it
    if (!socket) {
      note_failure(s, std::move(socket.error()));
    } else {
      // Lines that waited for the connection are not sent: the first line the peer sees was handed over after it.
      while (s.lines.try_recv()) {
      }
      s.delay = kTcpFirstDelay;
      log::info(kTcpSinkLog, "TCP の送り先 {} につないだ", s.target);
      s.last_error.reset();
      if (s.state != TcpConnState::Connected) {
        s.state = TcpConnState::Connected;
        emit_tcp_sink_status(s);
      }
      if (send_loop(s, **socket) == Next::End) return;
    }
    if (reconnect_wait(s) == Next::End) return;
  }
}

TcpSinkHandle start_tcp_sink(const config::TcpSinkConfig& config, std::shared_ptr<TcpSinkSlot> slot,
                             const EngineEventSender& events, std::shared_ptr<const TcpSinkSeams> seams) {
  EngineEventSender sender_events = events;
  auto [lines_tx, lines_rx] = Bounded<TcpLine>(kTcpSinkQueueLines);
  const std::uint64_t generation = next_tcp_sink_generation();
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  {
    std::optional<TcpSinkSlot::Link> replaced;  // a sink not stopped before: its sending end closes outside the lock
    std::lock_guard lock(slot->mutex);
    replaced = std::move(slot->link);
    // A sink that was not stopped hands its count on, so the lines it lost stay counted.
    dropped = replaced ? replaced->dropped : std::make_shared<std::atomic<std::uint64_t>>(0);
    slot->link = TcpSinkSlot::Link{std::move(lines_tx), dropped, generation, config.frames, config.events};
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::string target = fmt::format("{}:{}", config.host, config.port);

  auto state = std::make_unique<TcpSenderState>(TcpSenderState{
      .lines = std::move(lines_rx),
      .target = target,
      .host = config.host,
      .port = config.port,
      .last_error = std::nullopt,
      .delay = kTcpFirstDelay,
      .last_status = seams->net->clock->now(),
      .state = TcpConnState::Initial,
      .slot = slot,
      .generation = generation,
      .dropped = dropped,
      .events = sender_events,
      .stop = stop,
      .seams = seams,
      .buffer = {},
  });
  // The thread owns its state; what it shares with the engine it holds by reference count.
  auto thread = seams->spawn(kTcpSinkThread, [state = std::move(state)] { run_tcp_sender(*state); });
  std::optional<Joinable> joinable;
  if (thread) {
    joinable.emplace(std::move(*thread));
  } else {
    log::error(kTcpSinkLog, "TCP の送信スレッドを起こせない: {}", thread.error());
    detach_tcp_link(*slot, generation);
  }
  return TcpSinkHandle{
      .target = std::move(target),
      .stop_flag = std::move(stop),
      .link = std::move(slot),
      .events = std::move(sender_events),
      .generation = generation,
      .thread = std::move(joinable),
      .seams = std::move(seams),
      .dropped = std::move(dropped),
  };
}

void TcpSinkHandle::stop() {
  // The queue's sending end closes with the slot: the sender takes what is queued, then sees the end.
  // A newer sink that took the slot over counts on with the count: none of it is this one's to tell.
  const bool ours = detach_tcp_link(*link, generation);
  MonotonicClock& clock = *seams->net->clock;
  if (thread) {
    const auto deadline = clock.now() + kTcpStopDrain;
    while (!thread->finished() && clock.now() < deadline) clock.sleep_for(std::chrono::milliseconds(10));
  }
  stop_flag->store(true, std::memory_order_release);
  if (thread) {
    if (!thread->join_for(kTcpStopWait, clock))
      log::warn(kTcpSinkLog, "TCP の送信スレッドが止まりきらないので、待たずに手放す");
    thread.reset();
  }
  const std::uint64_t lost = ours && dropped ? dropped->load(std::memory_order_relaxed) : 0;
  (void)events.send(EngineEvent(TcpSinkStatusEvent{target, false, std::string("止めた"), lost}));
}

void stop_tcp_sink(std::optional<TcpSinkHandle>& sink) {
  if (!sink) return;
  sink->stop();
  sink.reset();
}

}  // namespace orvek::engine
