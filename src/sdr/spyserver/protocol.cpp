/*
 * Turns the byte stream of a SpyServer connection into samples and state, and builds the commands
 * that go the other way. SpyFramer::feed cuts received bytes into messages of any fragmentation
 * and passes each to parse_spyserver_message, which stores device information and syncs or has IQ
 * bodies converted and appended to the samples. All results gather in one SpyParseState, which the
 * handshake reads and whose streaming flag decides whether IQ is converted. An error text from
 * parsing or framing ends the use of the connection. The arithmetic at the end derives the tuned
 * frequency, digital gain and offered rates used in the setup.
 */
#include "sdr/spyserver/protocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"

namespace orvek::sdr {

namespace {

// Reads byte by byte, so neither alignment nor the host's byte order matters. Each byte is widened
// first, so the shift by 24 cannot run into the sign bit of an int. The caller must have checked
// that four bytes are there.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The limits are tested before the cast, because converting a double outside the target's range is
// undefined. 2.5 gives 3, and -7 gives 0.
std::uint32_t round_clamped_u32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r <= 0.0) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Room for `n` more samples, without giving up geometric growth.
void reserve_more(std::vector<Iq>& out, std::size_t n) {
  const std::size_t need = out.size() + n;
  // Reserving just the need could reallocate at every message. With capacity 1000, 900 samples
  // held and 200 to come, the need is 1100 but 2000 are reserved.
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
}

// Shared by the 16-bit and 24-bit formats: Bytes is the width of one component and `component`
// decodes it with its sign.
template <std::size_t Bytes, class Component>
ClipPeak convert_integers(std::span<const std::uint8_t> body, std::vector<Iq>& out, double full_scale,
                          std::int32_t min_value, std::int32_t max_value, float scale, Component&& component) {
  const std::size_t n = body.size() / (2 * Bytes);
  reserve_more(out, n);
  const std::size_t start = out.size();
  out.resize(start + n);
  // Taken after the resize, which may move the storage.
  Iq* dst = out.data() + start;
  const std::uint8_t* p = body.data();
  std::uint64_t clipped = 0;
  std::int32_t level = 0;
  for (std::size_t k = 0; k < n; ++k, p += 2 * Bytes) {
    const std::int32_t i = component(p);
    const std::int32_t q = component(p + Bytes);
    clipped += (i == min_value || i == max_value || q == min_value || q == max_value) ? 1 : 0;
    level = std::max({level, std::abs(i), std::abs(q)});
    dst[k] = Iq(static_cast<float>(i) * scale, static_cast<float>(q) * scale);
  }
  // The negative extreme is one step larger than full scale, 32768 against 32767, so the ratio
  // needs the cap.
  const double peak = std::min(1.0, static_cast<double>(level) / full_scale);
  return {clipped, static_cast<float>(peak)};
}

}  // namespace

// ---- commands ----

std::vector<std::uint8_t> spy_hello_command() {
  std::vector<std::uint8_t> out(12 + kSpyClientName.size());
  put_le32(out.data(), static_cast<std::uint32_t>(SpyCommand::hello));
  // The size covers what follows the first eight bytes: 4 for the version and 14 for the name make
  // 18, in a command of 26 bytes.
  put_le32(out.data() + 4, static_cast<std::uint32_t>(4 + kSpyClientName.size()));
  put_le32(out.data() + 8, kSpyProtocolVersion);
  std::memcpy(out.data() + 12, kSpyClientName.data(), kSpyClientName.size());
  return out;
}

SpySettingCommand spy_setting_command(SpySetting setting, std::uint32_t value) {
  SpySettingCommand out{};
  put_le32(out.data(), static_cast<std::uint32_t>(SpyCommand::set_setting));
  // The body is two 32-bit words, the setting and its value.
  put_le32(out.data() + 4, 8);
  put_le32(out.data() + 8, static_cast<std::uint32_t>(setting));
  put_le32(out.data() + 12, value);
  return out;
}

// ---- messages ----

SpyHeader parse_spy_header(std::span<const std::uint8_t, kSpyHeaderBytes> b) {
  // Two 16-bit fields share this word, the type in the low half and the gain in the high half:
  // 0x00090065 is type 101 with 9 dB.
  const std::uint32_t word = le32(b.data() + 4);
  return {le32(b.data()), word & 0xFFFF, word >> 16, le32(b.data() + 8), le32(b.data() + 12), le32(b.data() + 16)};
}

std::string_view to_string(SpyIqFormat format) {
  switch (format) {
    case SpyIqFormat::u8: return "U8";
    case SpyIqFormat::i16: return "I16";
    case SpyIqFormat::i24: return "I24";
    case SpyIqFormat::f32: return "F32";
  }
  return "?";
}

ClipPeak convert_spy_iq(SpyIqFormat format, std::uint32_t gain_db, std::span<const std::uint8_t> body,
                        std::vector<Iq>& out) {
  // An amplitude factor: 20 dB gives 10, and dividing the scale by it takes the server's digital
  // gain out of the samples again.
  const double g = std::pow(10.0, static_cast<double>(gain_db) / 20.0);
  switch (format) {
    case SpyIqFormat::u8: {
      // Centred at 128 here, unlike the rtl_tcp bytes; the peak keeps the 127.5 centre.
      const std::size_t n = body.size() / 2;
      reserve_more(out, n);
      const std::size_t start = out.size();
      out.resize(start + n);
      // At 0 dB byte 0 becomes -1.0, 128 becomes 0 and 255 becomes 127/128.
      const float scale = static_cast<float>(1.0 / (128.0 * g));
      std::uint64_t clipped = 0;
      int level = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const int i = body[2 * k];
        const int q = body[2 * k + 1];
        clipped += (i == 0 || i == 255 || q == 0 || q == 255) ? 1 : 0;
        // Doubling keeps the half-step centre in whole numbers: bytes 0 and 255 both give 255, a
        // peak of 1.0, and byte 128 gives 1.
        level = std::max({level, std::abs(2 * i - 255), std::abs(2 * q - 255)});
        out[start + k] = Iq(static_cast<float>(i - 128) * scale, static_cast<float>(q - 128) * scale);
      }
      return {clipped, static_cast<float>(level / 255.0)};
    }
    case SpyIqFormat::i16:
      return convert_integers<2>(body, out, 32767.0, -32768, 32767, static_cast<float>(1.0 / (32768.0 * g)),
                                 [](const std::uint8_t* p) {
                                   // The cast to 16 bits restores the sign: bytes FF FF become -1.
                                   return std::int32_t{static_cast<std::int16_t>(p[0] | (p[1] << 8))};
                                 });
    case SpyIqFormat::i24:
      return convert_integers<3>(body, out, 8388607.0, -8388608, 8388607, static_cast<float>(1.0 / (8388608.0 * g)),
                                 [](const std::uint8_t* p) {
                                   const std::uint32_t u = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                                                           (std::uint32_t{p[2]} << 16);
                                   // Moves the sign from bit 23 to bit 31, then shifts back so
                                   // that it fills the upper byte: 0xFFFFFF becomes -1.
                                   return static_cast<std::int32_t>(u << 8) >> 8;
                                 });
    case SpyIqFormat::f32: {
      const std::size_t n = body.size() / 8;
      reserve_more(out, n);
      const std::size_t start = out.size();
      out.resize(start + n);
      const float scale = static_cast<float>(1.0 / g);
      std::uint64_t clipped = 0;
      float peak = 0.0f;
      auto part = [&](const std::uint8_t* p, bool& clip) {
        float v;
        // Copied because the body need not be aligned for a float. The bytes are taken in the
        // host's order, which must be little-endian like the wire.
        std::memcpy(&v, p, 4);
        const float a = std::fabs(v);
        if (a >= 1.0f) clip = true;             // infinity too; not a number never compares
        if (a > peak) peak = a;                 // not a number skipped
        // Infinities and values that are not a number become 0, so they do not reach the samples.
        return std::isfinite(v) ? v * scale : 0.0f;
      };
      for (std::size_t k = 0; k < n; ++k) {
        bool clip = false;
        const float i = part(body.data() + 8 * k, clip);
        const float q = part(body.data() + 8 * k + 4, clip);
        clipped += clip ? 1 : 0;
        out[start + k] = Iq(i, q);
      }
      return {clipped, std::min(peak, 1.0f)};
    }
  }
  // A format outside the enum appends nothing and reports no clipping.
  return {};
}

void account_sequence(SpyParseState& state, std::uint32_t sequence) {
  // The first message only sets the starting point, whatever its number.
  if (state.seq_valid) {
    // Unsigned subtraction makes the wrap harmless: 0 after 4294967295 gives a gap of 0. After 10,
    // number 14 gives 3 lost messages, and a repeated 10 gives -1, counted as one.
    const auto gap = static_cast<std::int32_t>(sequence - state.last_seq - 1u);
    if (gap != 0) {
      state.lost_messages += gap < 0 ? 1 : static_cast<std::uint64_t>(gap);
      state.gap_events += 1;
      if (state.gap_events == 1 || state.gap_events % 50 == 0)
        log::warn(kSpyServerTarget, "SpyServer: 通し番号が飛んだ（サーバーの側でサンプルが落ちた）x{}: 累計 {} メッセージ",
                  state.gap_events, state.lost_messages);
    }
  }
  // Taken over even after a step back, so the stream is counted onward from its new position.
  state.seq_valid = true;
  state.last_seq = sequence;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> iq_center_outside_band(const SpyParseState& state) {
  const SpySync& s = state.sync;
  // Only an explicit refusal of control passes: an absent can_control also differs from false. A
  // maximum of 0 or a reversed range is treated as no range at all.
  if (!state.sync_seen || s.can_control != false || s.iq_max == 0 || s.iq_min > s.iq_max) return std::nullopt;
  // Both limits belong to the band.
  if (state.tuned_frequency >= s.iq_min && state.tuned_frequency <= s.iq_max) return std::nullopt;
  return std::pair{s.iq_min, s.iq_max};
}

std::optional<std::string> parse_spyserver_message(SpyParseState& state, const SpyHeader& header,
                                                   std::span<const std::uint8_t> body) {
  switch (header.message_type) {
    case static_cast<std::uint32_t>(SpyMessageType::device_info): {
      // A longer body is accepted and its extra bytes are ignored.
      if (body.size() < kSpyDeviceInfoBytes) return "壊れた応答（デバイス情報が短い）";
      const std::uint8_t* p = body.data();
      // The words fill the fields in declaration order, so reordering SpyDeviceInfo would misread
      // the message.
      SpyDeviceInfo info{le32(p),      le32(p + 4),  le32(p + 8),  le32(p + 12), le32(p + 16), le32(p + 20),
                         le32(p + 24), le32(p + 28), le32(p + 32), le32(p + 36), le32(p + 40), le32(p + 44)};
      // Once streaming, the chosen stage and format rest on this description, so a different one
      // is an error. An identical repeat is accepted, and before streaming a new one simply
      // replaces the old.
      if (state.streaming && state.device_info && *state.device_info != info) return "サーバーのデバイス情報が変わった";
      state.device_info = info;
      return std::nullopt;
    }
    case static_cast<std::uint32_t>(SpyMessageType::client_sync): {
      if (body.size() < kSpySyncBytes) return "壊れた応答（同期が短い）";
      const std::uint8_t* p = body.data();
      // can_control is the first word on the wire but the last field here. The word at offset 16
      // and those from 28 on are not read.
      SpySync sync{le32(p + 4), le32(p + 8), le32(p + 12), le32(p + 20), le32(p + 24), le32(p) != 0};
      // Must be worked out before state.sync is overwritten below.
      const bool first = !state.sync.can_control.has_value();
      // Gain and centre are left out, so changes in them alone are not logged.
      const bool changed = !first && (sync.can_control != state.sync.can_control || sync.iq_min != state.sync.iq_min ||
                                      sync.iq_max != state.sync.iq_max);
      state.sync = sync;
      state.sync_seen = true;
      if (changed && state.report_changes) {
        log::info(kSpyServerTarget, "SpyServer: サーバーの状態が変わった control={} IQ の中心 {}〜{} Hz", *sync.can_control,
                  sync.iq_min, sync.iq_max);
        // Uses the sync just stored, so the warning concerns the new range.
        if (iq_center_outside_band(state))
          log::warn(kSpyServerTarget, "SpyServer: 中心 {} Hz が、サーバーの受けている帯域の外になった",
                    state.tuned_frequency);
      }
      return std::nullopt;
    }
    case static_cast<std::uint32_t>(SpyMessageType::iq_u8):
    case static_cast<std::uint32_t>(SpyMessageType::iq_i16):
    case static_cast<std::uint32_t>(SpyMessageType::iq_i24):
    case static_cast<std::uint32_t>(SpyMessageType::iq_f32): {
      account_sequence(state, header.sequence);
      if (!state.streaming) return std::nullopt;
      // Types 100 to 103 become format codes 1 to 4. The message's own type decides the
      // conversion, not the format that was requested.
      const auto format = static_cast<SpyIqFormat>(header.message_type - 99);
      const std::size_t before = state.samples.size();
      const ClipPeak cp = convert_spy_iq(format, header.gain_db, body, state.samples);
      state.clipped += cp.clipped;
      // Counted from the growth of the vector, because samples from earlier messages may still be
      // in it.
      state.converted += state.samples.size() - before;
      if (cp.peak > state.peak) state.peak = cp.peak;
      return std::nullopt;
    }
    // Unknown types are passed over without error; the framer steps over their body by its stated
    // size, so the next header is still found.
    default:
      return std::nullopt;
  }
}

// Loops until the bytes run out or an error occurs. A partial header or body stays in the members,
// and the next call resumes there, so calls must be given the stream's bytes in order.
std::optional<std::string> SpyFramer::feed(SpyParseState& state, std::span<const std::uint8_t> bytes) {
  while (true) {
    if (!in_body_) {
      if (bytes.empty()) return std::nullopt;
      const std::size_t take = std::min(kSpyHeaderBytes - header_fill_, bytes.size());
      std::memcpy(header_bytes_.data() + header_fill_, bytes.data(), take);
      header_fill_ += take;
      bytes = bytes.subspan(take);
      // Refused as soon as the version byte is in, without waiting for the rest of the header.
      if (header_fill_ >= 4 && header_bytes_[3] != 2) return "SpyServer ではない（プロトコルの版が合わない）";
      if (header_fill_ < kSpyHeaderBytes) return std::nullopt;
      header_fill_ = 0;
      header_ = parse_spy_header(header_bytes_);
      // Refused before any body is buffered, which bounds how far body_ has to grow.
      if (header_.body_size > kSpyMaxBody)
        return fmt::format("壊れた応答（本体の長さ {} バイトが上限を超える）", header_.body_size);
      in_body_ = true;
      // Clearing keeps the capacity for later messages, and the empty vector tells the code below
      // that none of this body has been stored yet.
      body_.clear();
    }
    std::optional<std::string> error;
    // A body of size 0 also takes this path, even with no bytes left, so such a message is handled
    // at once.
    if (body_.empty() && bytes.size() >= header_.body_size) {
      error = parse_spyserver_message(state, header_, bytes.first(header_.body_size));
      bytes = bytes.subspan(header_.body_size);
    } else {
      // Takes no more than this body lacks: with 600 of 1000 bytes stored and 500 received, 400
      // are taken and 100 go on to the next header.
      const std::size_t take = std::min<std::size_t>(header_.body_size - body_.size(), bytes.size());
      body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      // in_body_ stays set, so the next call continues with this body.
      if (body_.size() < header_.body_size) return std::nullopt;
      error = parse_spyserver_message(state, header_, body_);
    }
    in_body_ = false;
    if (error) return error;
  }
}

// ---- handshake arithmetic ----

std::uint32_t spy_tuned_frequency(double center_hz, double ppm) {
  // A receiver 10 ppm fast asked for 100 MHz is given 99999000 Hz. A ppm of -1000000 or below
  // would make the divisor zero or negative, and the centre is then used uncorrected.
  const double divisor = 1.0 + ppm * 1e-6;
  const double f = (std::isfinite(center_hz) && std::isfinite(ppm) && divisor > 0.0) ? center_hz / divisor : center_hz;
  return round_clamped_u32(f);
}

// About 3.01 dB for each halving of the rate: stage 3 gives 9.03, sent as 9.
std::uint32_t spy_digital_gain(std::uint32_t stage) { return round_clamped_u32(stage * 3.01); }

std::vector<SpyOfferedRate> spy_offered_rates(const SpyDeviceInfo& info) {
  std::vector<SpyOfferedRate> out;
  // Shifting a 32-bit value by 32 or more is undefined, so stages stop at 31.
  const std::uint32_t last = std::min<std::uint32_t>(info.decimation_stages, 31);
  // A minimum above the last stage leaves the list empty, which the handshake reports as a server
  // that announces no rates.
  for (std::uint32_t d = info.min_iq_decimation; d <= last; ++d) {
    if ((info.max_sample_rate >> d) == 0) continue;
    // Divided as doubles to keep the fraction: 10000000 at stage 8 is 39062.5 Hz, where the shift
    // would give 39062.
    out.push_back({d, static_cast<double>(info.max_sample_rate) / static_cast<double>(std::uint64_t{1} << d)});
  }
  return out;
}

}  // namespace orvek::sdr
