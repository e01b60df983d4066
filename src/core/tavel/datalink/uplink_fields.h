#pragma once
// Field decoders of uplink reports. Input: a descrambled slot, one bit per byte (bit 0 counts), bits past the
// end read as 0.
//
//   bits      read as                 field
//   6..29     3 packed bytes          data-time report marker 35 01 01
//   30..77    6 packed bytes, BCD     data time YY MM DD hh mm ss (UTC+9)
//   78..93    2 packed bytes          cab state; slot bit 93: dispatch notice, bits 0..6 of byte 2: number phase
//   94..125   4 packed bytes          train-number field
//   126..141  2 packed bytes          class code (BCD)
//   142..157  MSB-first / packed      A report: record key, id14 (144..157); zone and radio number (packed)
//   142..253  14 MSB-first bytes      A->B link word, outer-coded
//   254..333  10 packed bytes         radio word, first byte XOR 0xA2
//   270..277  MSB-first 8             train-number tail marker
//   278..309  4 packed, big-endian    position counter (metres)
//   278..293  MSB-first 16            direction marker 0x89F9 up, 0x89FE down
//   294..301  MSB-first / packed      state octet of the tail
//   302..309  packed / MSB-first      A report formation / poll byte
//   310..333  3 packed bytes          last station (line, station code) or tail train number (BCD BCD suffix)
//
// "Packed" bytes take the first bit as least significant; several of them form a big-endian number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/tavel/datalink/codes/bits.h"
#include "core/tavel/datalink/data_tables.h"
#include "core/tavel/datalink/record.h"
#include "core/tavel/datalink/slot_bits.h"
#include "core/tavel/datalink/uplink_state.h"
#include "core/tavel/codes/link_fec.h"

namespace orvek::datalink {



// N packed bytes at bit `start`.
template <std::size_t N>
std::array<std::uint8_t, N> packed(BitSpan bits, std::size_t start) {
  std::array<std::uint8_t, N> out{};
  pack_bits_into(bits, start, out);
  return out;
}

// "0x" and the value in lower-case hex, zero-padded to `digits` digits (longer values are not cut).
std::string hex_prefixed(std::uint64_t value, unsigned digits);

// High and low nibble both below 10.
constexpr bool valid_bcd(std::uint8_t b) { return (b >> 4) < 10 && (b & 0x0F) < 10; }
constexpr unsigned bcd_value(std::uint8_t b) { return 10u * (b >> 4) + (b & 0x0F); }

// A valid BCD byte as its two digits, else null.
json::Value bcd_text_or_null(std::uint8_t b);

// Identity of the radio: record_key, zone, radio_number, formation, id14, id14_decimal, group, channel_field,
// number, poll_byte, verified.
DetailMap report_a_fields(BitSpan bits);

// formation_by_key when the record key was confirmed by an earlier A->B link block.
void add_formation_by_key(const UplinkState& state, DetailMap& map);

DetailMap train_tail_fields(BitSpan bits);

// {verified, corrected_symbols} of a link block result (or of none).
json::Value link_fec_value(const tavel::LinkPayload* link);

struct DataTime {
  std::string text;  // "2024-05-01T12:34:56+09:00"
  double seconds = 0.0;  // Unix time
};

std::optional<DataTime> data_time_field(BitSpan bits);
std::uint32_t position_counter_field(BitSpan bits);

// The data-time report of a slot: all or nothing; its data time must lie within 300 s of rx_time.
std::optional<DetailMap> data_time_report(bool enabled, BitSpan bits, double rx_time);

struct LinkedReport {
  DetailMap fields;
  tavel::LinkPayload link;
};

// The data-time report of the current slot as corrected by the link block with the previous one.
std::optional<LinkedReport> linked_data_time_report(const SlotBits& previous, const SlotBits& current,
                                                    double rx_time);

// Which bits of a slot a link block covered: the later slot of a block only its bits 0..253 (the radio
// word at 254..333 is the slot as received), or the whole slot.
enum class VerifiedPart : std::uint8_t { head, whole };

// The fields of a slot that a link block verified; with `head` the fields of bits 254..333 (radio_word_repeat,
// formation, position_counter, kilopost_from_tokyo_km, last_station) are left out.
json::Value verified_fields_value(const TableSet& tables, BitSpan bits, VerifiedPart part);

// Joins an optional A report into a report map; `extra`'s entries are moved in last and win.
void link_report_a(DetailMap& report, const DetailMap* a, bool accepted, DetailMap& extra);

json::Value radio_number_of(const DetailMap& map);

}  // namespace orvek::datalink
