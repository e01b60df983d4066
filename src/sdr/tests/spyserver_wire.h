/*
 * Builds the server's side of a conversation byte by byte and takes the client's bytes apart
 * again, so a test can script one and check the other. device_info, sync and iq16 lay out bodies
 * only; message puts the same 20-byte header before each, and join strings the pieces together.
 * iq16 and iq16_sample must keep to one formula, since tests compare converted samples with it
 * exactly. commands works in the other direction, on headers of 8 bytes.
 */
#pragma once
// Server messages of the SpyServer protocol built by hand for the tests, written from the wire layout (not from
// the client's parser).

#include <cstdint>
#include <cstring>
#include <vector>

#include "sdr/spyserver/protocol.h"

namespace spytest {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& b, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

inline Bytes message(std::uint32_t type, const Bytes& body, std::uint32_t sequence = 0, std::uint16_t gain_db = 0,
                     std::uint8_t major = 2) {
  Bytes b;
  // The major version sits in the top byte: 2 gives 0x020006A4, sent as A4 06 00 02. The next word
  // shares its halves between type (low) and gain (high), and the body length lands at offset 16,
  // where tests overwrite it.
  put32(b, 0x000006A4u | (std::uint32_t{major} << 24));
  put32(b, type | (std::uint32_t{gain_db} << 16));
  put32(b, 1);  // stream type
  put32(b, sequence);
  put32(b, static_cast<std::uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline orvek::sdr::SpyDeviceInfo device(std::uint32_t max_rate, std::uint32_t stages = 0, std::uint32_t max_gain = 10,
                                        std::uint32_t forced = 0, std::uint32_t min_decimation = 0) {
  orvek::sdr::SpyDeviceInfo d;
  d.device_type = 3;
  d.serial = 0x1234;
  d.max_sample_rate = max_rate;
  d.max_bandwidth = max_rate;
  d.decimation_stages = stages;
  d.gain_stages = max_gain + 1;
  d.max_gain_index = max_gain;
  d.min_frequency = 24000000;
  d.max_frequency = 1766000000;
  d.resolution = 16;
  d.min_iq_decimation = min_decimation;
  d.forced_iq_format = forced;
  return d;
}

inline Bytes device_info(const orvek::sdr::SpyDeviceInfo& d, std::size_t size = 48) {
  Bytes body;
  for (std::uint32_t v : {d.device_type, d.serial, d.max_sample_rate, d.max_bandwidth, d.decimation_stages,
                          d.gain_stages, d.max_gain_index, d.min_frequency, d.max_frequency, d.resolution,
                          d.min_iq_decimation, d.forced_iq_format})
    put32(body, v);
  // Twelve words fill the default 48 bytes; a smaller size cuts the body, a larger one pads it
  // with zeros. The header follows the new size, so the message stays consistent.
  body.resize(size, 0);
  return message(0, body);
}

inline Bytes sync(bool can_control, std::uint32_t iq_min = 0, std::uint32_t iq_max = 0, std::size_t size = 36) {
  Bytes body;
  for (std::uint32_t v : {can_control ? 1u : 0u, 5u, 158000000u, 158000000u, 0u, iq_min, iq_max, 0u, 0u}) put32(body, v);
  body.resize(size, 0);
  return message(1, body);
}

// An I16 message of `n` samples: I = k * 3 + seed, Q = -(k * 5) - seed, as 16-bit values.
inline Bytes iq16(std::uint32_t sequence, std::size_t n, int seed = 0, std::uint16_t gain_db = 0) {
  Bytes body;
  for (std::size_t k = 0; k < n; ++k) {
    for (int v : {static_cast<int>(k) * 3 + seed, -static_cast<int>(k) * 5 - seed}) {
      // % keeps the sign, so both values stay within ±29999 and fit 16 bits: k = 10001 with seed 0
      // gives I = 30003 % 30000 = 3.
      const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v % 30000));
      body.push_back(static_cast<std::uint8_t>(u));
      body.push_back(static_cast<std::uint8_t>(u >> 8));
    }
  }
  return message(101, body, sequence, gain_db);
}

inline orvek::sdr::Iq iq16_sample(std::size_t k, int seed = 0, std::uint16_t gain_db = 0) {
  // The gain is divided out again: 20 dB gives g = 10 and a scale of 1 / 327680.
  const double g = std::pow(10.0, gain_db / 20.0);
  const auto scale = static_cast<float>(1.0 / (32768.0 * g));
  return {static_cast<float>((static_cast<int>(k) * 3 + seed) % 30000) * scale,
          static_cast<float>((-static_cast<int>(k) * 5 - seed) % 30000) * scale};
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The commands a client sent as (type, body words); the hello's name is checked apart.
struct Sent {
  std::vector<std::uint8_t> hello;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> settings;  // (id, value) in order
  bool whole = true;                                              // every command complete
};

// Does no bounds check: the caller must have made sure of four bytes from `at`.
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

inline Sent commands(const Bytes& sent) {
  Sent out;
  std::size_t at = 0;
  while (at < sent.size()) {
    if (sent.size() - at < 8) {
      out.whole = false;
      break;
    }
    const std::uint32_t type = get32(sent, at);
    const std::uint32_t size = get32(sent, at + 4);
    // The check above leaves at least 8 bytes, so the subtraction cannot wrap, however large
    // `size` is.
    if (sent.size() - at - 8 < size) {
      out.whole = false;
      break;
    }
    if (type == 0) out.hello.assign(sent.begin() + at, sent.begin() + at + 8 + size);
    else if (type == 2 && size == 8) out.settings.emplace_back(get32(sent, at + 8), get32(sent, at + 12));
    else out.whole = false;
    at += 8 + size;
  }
  return out;
}

}  // namespace spytest
