/*
 * Plays a recording to one client as SpyServer messages and inserts faults at scripted message
 * counts. serve_one() sends a description and a sync, waits until the client enables streaming,
 * then fixes the sample format, sends a second sync and starts the data. A reader thread stores
 * the client's settings in ClientState under its mutex and signals the sending thread through the
 * condition variable. The format is chosen once, so a later format command does not alter a
 * running stream. Listening, accepting and sending come from the rtl_tcp server's functions.
 */
#include "spyserver_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace orvek::iqserve {

namespace {

// Lowest byte first, whatever the host's own order: 0x020006A4 goes out as A4 06 00 02.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// The inverse of put32; the caller makes sure that four bytes are there.
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// A message: protocol id (version 2.0.1700), type with the digital gain 0, stream type 1, sequence, body size.
std::vector<std::uint8_t> message(std::uint32_t type, std::uint32_t sequence, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  // Five 32-bit header fields make the 20 bytes before the body.
  out.reserve(20 + body.size());
  put32(out, 0x020006A4);
  put32(out, type);
  put32(out, 1);
  put32(out, sequence);
  put32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> device_info(const SpyScript& s, std::uint32_t max_rate) {
  std::vector<std::uint8_t> body;
  // Twelve 32-bit fields, 48 bytes; the client tells them apart by position only, so the order
  // must stay. The rate is a parameter because the scripted change sends the same description with
  // a doubled one.
  for (std::uint32_t v : {3u, 0x5159u, max_rate, max_rate, 0u, s.max_gain_index + 1, s.max_gain_index, 24000000u,
                          1766000000u, 16u, 0u, s.forced_format})
    put32(body, v);
  return message(0, 0, body);
}

// What the client has set so far.
struct ClientState {
  // Guards all the fields below: the reader thread writes them and the sending thread reads them.
  std::mutex mutex;
  std::condition_variable changed;
  bool streaming = false;
  // Set once the reader has stopped, so that a wait for streaming can end without it.
  bool gone = false;
  // I16, used when the client enables streaming without choosing a format.
  std::uint32_t format = 2;
  std::uint32_t gain = 0;
  std::uint32_t frequency = 0;
};

}  // namespace

std::optional<SpyWireFormat> spy_wire_format(std::string_view name) {
  if (name == "U8") return SpyWireFormat::u8;
  if (name == "I16") return SpyWireFormat::i16;
  if (name == "I24") return SpyWireFormat::i24;
  if (name == "F32") return SpyWireFormat::f32;
  return std::nullopt;
}

void encode_spy_iq(SpyWireFormat format, std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  // Output goes behind what the vector already holds, so the cases below index from the old size.
  const std::size_t start = out.size();
  const std::size_t n = bytes.size();
  switch (format) {
    case SpyWireFormat::u8: out.insert(out.end(), bytes.begin(), bytes.end()); break;
    case SpyWireFormat::i16:
      out.resize(start + 2 * n);
      for (std::size_t k = 0; k < n; ++k) {
        // The product may be negative and wraps to two's complement in the cast: byte 0 gives
        // -32768, sent as 00 80, and byte 255 gives 32512, sent as 00 7F.
        const auto u = static_cast<std::uint16_t>((int{bytes[k]} - 128) * 256);
        out[start + 2 * k] = static_cast<std::uint8_t>(u);
        out[start + 2 * k + 1] = static_cast<std::uint8_t>(u >> 8);
      }
      break;
    case SpyWireFormat::i24:
      out.resize(start + 3 * n);
      for (std::size_t k = 0; k < n; ++k) {
        // Only the low three bytes are kept: byte 127 gives -65536, or FFFF0000, sent as 00 00 FF.
        const auto u = static_cast<std::uint32_t>((int{bytes[k]} - 128) * 65536);
        out[start + 3 * k] = static_cast<std::uint8_t>(u);
        out[start + 3 * k + 1] = static_cast<std::uint8_t>(u >> 8);
        out[start + 3 * k + 2] = static_cast<std::uint8_t>(u >> 16);
      }
      break;
    case SpyWireFormat::f32:
      out.resize(start + 4 * n);
      for (std::size_t k = 0; k < n; ++k) {
        // Byte 0 gives -1, 128 gives 0 and 255 gives 0.9921875, so +1 is not reached.
        const float f = static_cast<float>(int{bytes[k]} - 128) / 128.0f;
        std::memcpy(out.data() + start + 4 * k, &f, 4);
      }
      break;
  }
}

std::expected<std::unique_ptr<SpyServerScript>, std::string> SpyServerScript::listen(const std::string& host,
                                                                                     std::uint16_t port) {
  auto l = listen_loopback(host, port);
  if (!l) return std::unexpected(l.error());
  return std::unique_ptr<SpyServerScript>(new SpyServerScript(std::move(*l)));
}

SpyServerScript::~SpyServerScript() { ::close(listener_.fd); }

std::expected<void, std::string> SpyServerScript::serve_one(
    const SpyScript& script, const Chunks& next, const std::function<void(const SpyClientCommand&)>& on_command) {
  auto accepted = accept_client(listener_.fd);
  if (!accepted) return std::unexpected(accepted.error());
  const int client = *accepted;
  ClientState state;

  // Commands are read until the client closes (closing with unread commands would reset the connection).
  std::thread reader([client, &state, &on_command] {
    // Holds received bytes that do not yet form a whole command, carried from one recv() to the
    // next.
    std::vector<std::uint8_t> pending;
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.insert(pending.end(), buf, buf + n);
      std::size_t at = 0;
      // A command starts with 8 bytes, its type and its body size; several may arrive in one read.
      while (pending.size() - at >= 8) {
        const std::uint32_t size = get32(pending.data() + at + 4);
        if (size > 4096) {  // not a command this server knows: stop listening to it
          at = pending.size();
          break;
        }
        // The body is still incomplete: with 12 bytes pending and a size of 8, only 4 body bytes
        // are there, so the header stays buffered too.
        if (pending.size() - at - 8 < size) break;
        SpyClientCommand c{get32(pending.data() + at),
                           std::vector<std::uint8_t>(pending.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                                     pending.begin() + static_cast<std::ptrdiff_t>(at + 8 + size))};
        at += 8 + size;
        // Only a type 2 command with exactly two 32-bit numbers, an id and a value, changes the
        // state; others are just reported.
        if (c.type == 2 && c.body.size() == 8) {
          const std::uint32_t id = get32(c.body.data());
          const std::uint32_t value = get32(c.body.data() + 4);
          std::lock_guard lock(state.mutex);
          if (id == 1) state.streaming = value != 0;
          if (id == 2) state.gain = value;
          if (id == 100) state.format = value;
          if (id == 101) state.frequency = value;
          state.changed.notify_all();
        }
        // The lock has been released by now, so a slow callback does not hold up the sending
        // thread.
        on_command(c);
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Reached however the reading ends. Without this wake-up a client that leaves before enabling
    // streaming would keep serve_one waiting for good.
    std::lock_guard lock(state.mutex);
    state.gone = true;
    state.changed.notify_all();
  });

  // Takes the mutex itself, so it must not be called with the lock held. Each call reports the
  // gain and frequency known at that moment.
  auto sync = [&] {
    std::vector<std::uint8_t> body;
    std::lock_guard lock(state.mutex);
    for (std::uint32_t v : {script.no_control ? 0u : 1u, state.gain, state.frequency, state.frequency, 0u, 0u, 0u,
                            0u, script.max_rate})
      put32(body, v);
    return message(1, 0, body);
  };

  auto send = [client](const std::vector<std::uint8_t>& m) { return send_all(client, m.data(), m.size()); };
  bool alive = send(device_info(script, script.max_rate)) && send(sync());
  SpyWireFormat format = SpyWireFormat::i16;
  if (alive) {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.streaming || state.gone; });
    // Leaving wins over streaming: a client already known to be gone gets no data.
    alive = !state.gone;
    // The script's forced format goes before the client's choice; a code outside 1 to 4 leaves I16
    // in place.
    const std::uint32_t code = script.forced_format != 0 ? script.forced_format : state.format;
    if (code >= 1 && code <= 4) format = static_cast<SpyWireFormat>(code);
  }
  // The settings changed: a new sync, as servers send one.
  if (alive) alive = send(sync());

  bool stay_open = false;
  std::vector<std::uint8_t> bytes;    // recording bytes not yet sent
  std::vector<std::uint8_t> body;
  const std::size_t per_message = 2 * script.samples_per_message;
  std::uint32_t sequence = 0;
  std::uint64_t sent = 0;
  bool ended = false;
  while (alive) {
    // Chunks of any size are gathered into full messages, and next() is not called again once it
    // has returned an empty chunk.
    while (!ended && bytes.size() < per_message) {
      const auto chunk = next();
      if (chunk.empty()) ended = true;
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    // The last message may be short. Clearing the lowest bit keeps I/Q pairs whole: of 7 remaining
    // bytes 6 are sent, and the single one left then gives 0 and ends the loop.
    const std::size_t take = std::min(per_message, bytes.size() & ~std::size_t{1});
    if (take == 0) break;
    body.clear();
    encode_spy_iq(format, std::span(bytes).first(take), body);
    // The message type follows the format: U8 is 100, I16 101, I24 102 and F32 103.
    const auto m = message(100 + static_cast<std::uint32_t>(format) - 1, sequence, body);
    alive = send(m);
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    ++sent;
    sequence += 1;
    // With gap_every 3 the messages are numbered 0, 1, 2, 4, 5, 6, 8: nothing is lost from the
    // data, only a number is skipped.
    if (script.gap_every != 0 && sent % script.gap_every == 0) sequence += 1;
    if (alive && script.change_info_after != 0 && sent == script.change_info_after) {
      alive = send(device_info(script, script.max_rate * 2));
    }
    // Tested before silence, so equal counts close the connection.
    if (script.close_after != 0 && sent == script.close_after) break;
    if (script.silence_after != 0 && sent == script.silence_after) {
      stay_open = true;
      break;
    }
  }
  // Silence: the connection stays open until the client gives it up.
  if (!stay_open) ::shutdown(client, alive ? SHUT_WR : SHUT_RDWR);
  // The reader uses the local state and the callback by reference, so it must end before this
  // function returns.
  reader.join();
  ::close(client);
  return {};
}

}  // namespace orvek::iqserve
