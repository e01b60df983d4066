#pragma once
// Data-link messages from their fields: downlink words (channel status, zone information, call set-up), downlink
// messages (registration, in-zone report, clock, notices single and in parts), common-layer SDUs (service-id
// lists, service information plain and LHA-compressed, line delay tables) and uplink A/B/C reports. Each builder
// lays its fields out where the receiver reads them; the inverse of the data link's parsers.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tavel/datalink/codes/word.h"
#include "txgen/traffic/bytes.h"

namespace orvek::txgen::traffic {

// --- fields ------------------------------------------------------------------------------------------------

// A train number as the data link packs it: kind code (0: none), two BCD digit bytes, suffix code.
struct TrainCode {
  std::uint8_t kind = 0;
  std::uint8_t d1 = 0, d2 = 0;
  std::uint8_t suffix = 0;
};
// "1234M", "回1234M", "12", "567甲": up to four digits, an optional kind abbreviation before them and an optional
// suffix after them. The failure says why the text does not fit.
std::expected<TrainCode, std::string> parse_train(std::string_view text);

// A date and time as wall-clock fields of Japan time.
struct ClockFields {
  unsigned year = 2026, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// "2026-12-15T08:00:00+09:00", "2026-12-15T08:00" (taken as Japan time) or with "Z" or another offset (turned
// into Japan time, which the network's clocks keep). Years 2000..2099.
std::expected<ClockFields, std::string> parse_clock(std::string_view text);
// YY MM DD hh mm (five bytes) or with ss (six).
Bytes bcd_stamp(const ClockFields& c, bool seconds);

// --- downlink words ----------------------------------------------------------------------------------------

// A channel entry of a status word: the call on one radio channel.
struct ChannelEntry {
  std::optional<unsigned> channel;  // 0..99; none: 0xFF
  bool busy = false;
  std::uint8_t call_serial = 0;
  std::optional<TrainCode> train;   // number state "numbered" when present
  std::uint8_t role = 0x40;         // 0x40 none, 0x41 leading cab, 0x42 trailing cab
  std::optional<unsigned> radio;    // 0..8191
};
std::array<std::uint8_t, 11> channel_entry(const ChannelEntry& e);

struct StatusFields {
  std::uint8_t network = 0x20;
  std::uint16_t zone = 0;
  unsigned channel = 0;  // 0..99
  std::uint8_t status = 0;
};
datalink::LinkWord status_word(std::uint8_t slot, const StatusFields& f, const std::array<std::uint8_t, 11>& a,
                               const std::array<std::uint8_t, 11>& b);

struct ZoneFields {
  std::uint8_t network = 0x20;
  std::uint16_t zone = 0;
  unsigned system_bits = 0;  // 0..3
  unsigned dest_zone = 0;    // 0..7
  std::array<std::uint8_t, 6> versions{};
  std::uint16_t w22 = 0;
};
datalink::LinkWord zone_word(const ZoneFields& f);

struct CallSetupFields {
  std::uint16_t address = 0;
  std::optional<TrainCode> train;
  std::uint8_t cab = 1;
  unsigned radio = 0;                 // 0..9999
  std::optional<std::uint8_t> step;   // none: the call connects
};
datalink::LinkWord call_setup_word(const CallSetupFields& f);

// The idle word of a message slot (no record) and the broadcast word of slots 12 and 13.
datalink::LinkWord idle_message_word(std::uint8_t slot);

// A message's words (24 data bytes each) with their header bytes, all in `slot` (rewritten when scheduled).
std::vector<datalink::LinkWord> message_words_of(const Bytes& msg, std::uint16_t address);

// --- downlink messages -------------------------------------------------------------------------------------

struct RegistrationFields {
  TrainCode train;
  std::uint16_t class_code = 0x00af;
  std::uint8_t formation = 7;
  unsigned radio = 0;  // 0..9999
  std::uint8_t phase = 1;
  std::array<std::uint8_t, 3> station{};
  ClockFields at;
};
Bytes registration_message(const RegistrationFields& f);
Bytes in_zone_message(std::uint16_t class_code, std::uint8_t formation);
Bytes clock_message(const ClockFields& at, std::uint8_t counter, std::uint8_t trailer);

struct NoticeFields {
  std::uint16_t id = 0xabcd;
  Bytes title;   // notice text bytes, at most 16 characters
  Bytes body;    // notice text bytes
  Bytes issuer;  // at most 8 characters
  Bytes from_station, to_station;  // at most 4 characters each
  std::optional<TrainCode> train;
  std::uint16_t class_code = 0x00af;
  std::uint8_t formation = 7;
  ClockFields issued_at;
  unsigned parts = 1;  // 1: a single message; more: one group of that many parts
};
// The notice's messages; a failure when the body does not fit the parts.
std::expected<std::vector<Bytes>, std::string> notice_messages(const NoticeFields& f);
// The most body bytes a notice of `parts` parts carries.
std::size_t notice_capacity(unsigned parts);

// --- common layer ------------------------------------------------------------------------------------------

Bytes service_ids_sdu(std::uint16_t serial, const ClockFields& at, const std::vector<std::uint16_t>& ids);

struct ServiceInfoFields {
  std::uint16_t serial = 1;
  std::uint16_t id = 0x0042, id2 = 0;
  std::vector<std::uint16_t> line_codes;
  ClockFields at;
  std::vector<Bytes> text_fields;  // each as text_field_bytes makes it
  bool compressed = false;
  unsigned parts = 1;  // 1..15
};
std::vector<Bytes> service_info_sdus(const ServiceInfoFields& f);

struct LineFieldsPlain {
  std::array<std::uint8_t, 8> name{};  // four JIS codes (row, cell), padded with ideographic spaces
  std::optional<unsigned> max_delay;   // minutes, 0..127
  std::optional<TrainCode> train;      // digits only, with suffix
  std::optional<unsigned> delayed, on_line;
  std::array<std::optional<unsigned>, 3> classes{};
};
Bytes line_table_body(const ClockFields& at, const std::vector<LineFieldsPlain>& lines);
std::vector<Bytes> line_table_sdus(std::uint16_t serial, const ClockFields& at, const std::vector<LineFieldsPlain>& lines,
                                   unsigned parts);

// Link words of SDUs on a common channel.
std::vector<datalink::LinkWord> common_link_words(const std::vector<Bytes>& sdus);

// --- uplink ------------------------------------------------------------------------------------------------

struct UplinkReportFields {
  unsigned zone = 0, radio = 0;  // 0..7, 0..8191
  std::uint8_t formation = 0x12;
  TrainCode train;
  ClockFields at;
  std::uint16_t cab = 0x0081, class_code = 0x0012;
  std::uint32_t position = 0;
  std::array<std::uint8_t, 17> c{};  // the C slot's 17 bytes (the last two sealed here)
};
// The burst of an A report (1 slot), an A and B (2) or A, B and C (3): the outer word's payload and identifier
// and the link words between the slots.
struct UplinkBurst {
  std::array<std::uint8_t, 4> payload{};
  std::uint16_t identifier = 0;
  std::vector<std::array<std::uint8_t, 28>> links;
};
UplinkBurst uplink_report_burst(const UplinkReportFields& f, unsigned slots);

}  // namespace orvek::txgen::traffic
