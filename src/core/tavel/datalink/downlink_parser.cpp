#include "core/tavel/datalink/downlink_parser.h"

#include <algorithm>

#include "core/tavel/datalink/codes/word.h"
#include "core/tavel/datalink/downlink_fields.h"
#include "core/tavel/datalink/downlink_assembly.h"
#include "core/tavel/datalink/downlink_dispatch.h"
#include "core/tavel/datalink/downlink_record.h"
#include "core/tavel/datalink/train_number.h"

namespace orvek::datalink {
namespace {

using Word = std::span<const std::uint8_t, 28>;

constexpr std::uint64_t kMessageReach = 15360;  // 40 slots


void append(std::vector<DatalinkRecord>& out, std::vector<DatalinkRecord> more) {
  for (auto& r : more) out.push_back(std::move(r));
}

DatalinkRecord record(const DownlinkState& s, const WordContext& c, std::string_view kind, DetailMap d) {
  return make_datalink_record(tables_or_empty(s.tables), c.position, c.slot, kind, std::move(d));
}

std::optional<std::uint64_t> non_negative(const json::Value* v) {
  if (v && v->kind() == json::Kind::u64) return v->as_u64();
  return std::nullopt;
}

void track_call(DownlinkState& s, const WordContext& c, const DetailMap& e, const std::string& zone,
                const std::string& network, const std::string& word, std::vector<DatalinkRecord>& out) {
  const std::optional<std::uint64_t> channel = non_negative(e.find("channel"));
  const std::uint64_t serial = non_negative(e.find("call_serial")).value_or(0);
  const json::Value* busy = e.find("busy");
  const bool current = busy && busy->is_bool() && busy->as_bool();
  auto prev = s.channel_calls.find(channel);
  if (!current) {
    if (prev == s.channel_calls.end()) return;
    DetailMap d;
    d.set("channel", value_or_null(e, "channel"));
    d.set("call_serial", json::Value(prev->second.call_serial));
    d.set("word", json::Value(word));
    s.channel_calls.erase(prev);
    out.push_back(record(s, c, "call_end", std::move(d)));
    return;
  }
  ChannelCall call{value_or_null(e, "train_no"), serial, value_or_null(e, "role"), {}};
  if (prev == s.channel_calls.end() || prev->second.call_serial != call.call_serial ||
      !(prev->second.train_no == call.train_no) || !(prev->second.role == call.role)) {
    s.channel_calls[channel] = std::move(call);
    DetailMap d = e;
    d.set("zone_code", json::Value(zone));
    d.set("network", json::Value(network));
    d.set("word", json::Value(word));
    out.push_back(record(s, c, "call", std::move(d)));
  }
  ChannelCall& held = s.channel_calls[channel];
  if (const auto r = non_negative(e.find("radio_number")); r && held.radio_numbers.insert(*r).second) {
    DetailMap d;
    d.set("channel", value_or_null(e, "channel"));
    d.set("call_serial", value_or_null(e, "call_serial"));
    d.set("train_no", value_or_null(e, "train_no"));
    d.set("radio_number", json::Value(*r));
    d.set("word", json::Value(word));
    out.push_back(record(s, c, "call_radio", std::move(d)));
  }
}

std::vector<DatalinkRecord> channel_status(DownlinkState& s, const WordContext& c, Word w) {
  if (w[1] != 0x20 && w[1] != 0x25) return record_unknown_word(s, c.position, c.slot, w, "channel_status");
  std::vector<DatalinkRecord> out;
  const std::string network = hex2(w[1]);
  const std::string zone = hex_range(w, 2, 4);
  const std::string word = bytes_to_hex(w);
  const json::Value a = decode_channel_entry(w.subspan<4, 11>());
  const json::Value b = decode_channel_entry(w.subspan<15, 11>());
  const std::uint64_t key = std::uint64_t{w[1]} | std::uint64_t{w[2]} << 8 | std::uint64_t{w[3]} << 16 |
                            std::uint64_t{w[26]} << 24 | std::uint64_t{w[27]} << 32;
  if (s.last_channel_status != key) {
    s.last_channel_status = key;
    DetailMap d;
    const bool ch_ok = bcd_ok(w[26]);
    d.set("zone_code", json::Value(zone));
    d.set("network", json::Value(network));
    d.set("channel", ch_ok ? json::Value(bcd(w[26])) : json::Value());
    d.set("channel_code", json::Value("0x" + hex2(w[26])));
    d.set("frequency_hz", ch_ok ? json::Value(std::uint64_t{352531250} + 6250u * bcd(w[26])) : json::Value());
    d.set("status", json::Value(unsigned{w[27]}));
    d.set("word", json::Value(word));
    out.push_back(record(s, c, "common_channel_status", std::move(d)));
  }
  track_call(s, c, a.as_object(), zone, network, word, out);
  track_call(s, c, b.as_object(), zone, network, word, out);
  return out;
}

std::vector<DatalinkRecord> zone_info(DownlinkState& s, const WordContext& c, Word w) {
  const auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(w.begin() + from, w.begin() + to, [](std::uint8_t b) { return b == 0; });
  };
  const bool ok = (w[3] == 0x20 || w[3] == 0x25) && ((w[0] & 1) || (w[1] == 0 && w[2] == 0)) && zero(6, 16) &&
                  zero(25, 28) && (w[24] & 0x1F) == 0;
  if (!ok) return record_unknown_word(s, c.position, c.slot, w, "zone_info");
  DetailMap d;
  d.set("zone_code", json::Value(hex_range(w, 4, 6)));
  d.set("network", json::Value(hex2(w[3])));
  d.set("system_bits", json::Value(unsigned{(w[0] >> 2) & 3u}));
  d.set("dest_zone", json::Value(unsigned(w[24] >> 5)));
  d.set("versions", json::Value(hex_range(w, 16, 22)));
  d.set("w22", json::Value(hex_range(w, 22, 24)));
  if (s.last_zone_info && *s.last_zone_info == d) return {};
  s.last_zone_info = d;
  d.set("word", json::Value(bytes_to_hex(w)));
  std::vector<DatalinkRecord> out;
  out.push_back(record(s, c, "zone_info", std::move(d)));
  return out;
}

std::vector<DatalinkRecord> call_setup(DownlinkState& s, const WordContext& c, Word w) {
  if ((w[8] | w[9] << 8) != 800) {
    if (std::all_of(w.begin() + 1, w.end(), [](std::uint8_t b) { return b == 0; })) return {};
    return record_unknown_word(s, c.position, c.slot, w, "call_setup");
  }
  DetailMap d;
  d.set("address", json::Value(hex_range(w, 1, 3)));
  d.set("number_state", number_state_value(w[3]));
  const auto train = train_no_text(w[4], w[5], w[6]);
  d.set("train_no", train ? json::Value(*train) : json::Value());
  d.set("cab", json::Value(unsigned{w[7]}));
  d.set("radio_number", bcd_ok(w[10]) && bcd_ok(w[11]) ? json::Value(100 * bcd(w[10]) + bcd(w[11])) : json::Value());
  d.set("result", json::Value(hex_range(w, 12, 14)));
  d.set("connects", json::Value((w[12] | w[13] << 8) == 2));
  d.set("step", w[12] == 0xFF ? json::Value(unsigned{w[13]}) : json::Value());
  d.set("word", json::Value(bytes_to_hex(w)));
  std::vector<DatalinkRecord> out;
  out.push_back(record(s, c, "call_setup", std::move(d)));
  return out;
}

bool continues(const PendingMessage& m, const WordContext& c, Word w, std::uint8_t number) {
  if ((w[3] & 0x80) || number >= m.last_word_number) return false;
  if (!(c.position > m.last_position && c.position - m.last_position <= kMessageReach)) return false;
  if (!word_address_matches(w[1], w[2], m.address[0], m.address[1])) return false;
  return c.time - m.last_time <= 2.5;
}

std::vector<DatalinkRecord> message_word(DownlinkState& s, const WordContext& c, Word w) {
  std::vector<DatalinkRecord> out;
  const std::uint8_t h = w[3];
  if (h & 0x80) s.sdu_start_time = c.time;
  if (h < 0xC0) {
    std::uint8_t number = h & 0x3F;
    std::size_t length = 24;
    if (h & 0x40) {
      length = std::min<std::size_t>(number, 24);
      number = 0;
    }
    if (!(s.pending && continues(*s.pending, c, w, number))) {
      append(out, finish_notice_message(s));
      PendingMessage m;
      m.has_first_word = (h & 0x80) != 0;
      m.words_total = std::uint64_t{number} + 1;
      m.start_position = m.last_position = c.position;
      m.start_time = m.last_time = c.time;
      m.address = {w[1], w[2]};
      m.slot = c.slot;
      m.last_word_number = number;
      s.pending = std::move(m);
    }
    PendingMessage& m = *s.pending;
    m.words[number].assign(w.begin() + 4, w.begin() + 4 + length);
    m.last_position = c.position;
    m.last_time = c.time;
    m.last_word_number = number;
  }
  if (auto sdu = sdu_push_segment(s.sdu, c.position, w)) {
    if (s.pending && sdu->position <= s.pending->start_position && s.pending->start_position <= c.position)
      s.pending->sdu_overlap = true;
    const std::uint8_t addr[2] = {sdu->byte1, sdu->byte2};
    append(out, dispatch_downlink(s, {sdu->position, s.sdu_start_time, sdu->slot}, bytes_to_hex(addr), sdu->bytes));
  }
  return out;
}

}  // namespace

std::vector<DatalinkRecord> parse_downlink(DownlinkState& s, const WordContext& c, Word w) {
  switch (c.slot) {
    case 3:
    case 11: return channel_status(s, c, w);
    case 4: return zone_info(s, c, w);
    case 5: return call_setup(s, c, w);
    case 12:
    case 13: return record_unknown_word(s, c.position, c.slot, w, "broadcast_slot");
    default: return message_word(s, c, w);
  }
}

}  // namespace orvek::datalink
