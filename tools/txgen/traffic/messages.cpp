/*
 * Turns typed text and plain field values into the bytes of link words, downlink messages,
 * common-layer units and uplink bursts. The two parsers give the train and clock codes that the
 * builders take, and one BCD stamp routine serves most of the time fields. Downlink messages are
 * then cut into words by message_words_of, and common-layer units by common_link_words. Text
 * fields must arrive already encoded, since the builders only copy, pad or cut them. The functions
 * keep no state of their own between calls.
 */
#include "txgen/traffic/messages.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "core/tavel/codes/descramble.h"
#include "core/tavel/datalink/codes/date_time.h"
#include "core/tavel/datalink/train_number.h"
#include "txgen/traffic/common_air.h"
#include "txgen/traffic/downlink_words.h"
#include "txgen/traffic/jis_text.h"
#include "txgen/traffic/notices.h"
#include "txgen/traffic/uplink_reports.h"

namespace orvek::txgen::traffic {
namespace {

// Suffix codes 27..35 after the 26 letters.
constexpr std::string_view kSuffixes[] = {"甲", "乙", "丙", "デ", "KR", "SR", "HB", "CK", "入"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Inverse of bcd() for two decimal digits: 0x23 gives 23. Nibbles above 9 are not rejected.
unsigned bcd_value(std::uint8_t b) { return (b >> 4) * 10u + (b & 0x0Fu); }

void put_be(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// A text field of `bytes` padded with ideographic spaces to `width` bytes.
void put_padded(Bytes& b, std::size_t at, std::size_t width, const Bytes& text) {
  // 0x21 0x21 is the ideographic space, so the width must be even for the padding to form whole
  // characters. Text longer than the width is cut there.
  for (std::size_t i = 0; i < width; ++i) b[at + i] = 0x21;
  std::copy_n(text.begin(), std::min(width, text.size()), b.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace


// Splits the text into an optional kind abbreviation, one to four digits and an optional suffix,
// codes each, then decodes the result again and accepts it only if that gives back the same text.
std::expected<TrainCode, std::string> parse_train(std::string_view text) {
  TrainCode out;
  std::string_view rest = text;
  // The longest kind abbreviation in front of the digits.
  std::size_t best = 0;
  for (unsigned code = 1; code <= 61; ++code) {
    const auto abbrev = datalink::train_kind_abbrev(static_cast<std::uint8_t>(code));
    // A digit must follow the abbreviation, so a short abbreviation that merely begins a longer
    // one does not match. The strict comparison keeps the lowest code when two abbreviations are
    // equal.
    if (abbrev && abbrev->size() > best && rest.starts_with(*abbrev) && rest.size() > abbrev->size() &&
        is_digit(rest[abbrev->size()])) {
      best = abbrev->size();
      out.kind = static_cast<std::uint8_t>(code);
    }
  }
  // With no kind found, best is 0 and nothing is removed; an unknown prefix then fails below
  // because no digit comes first.
  rest.remove_prefix(best);
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  // The limit of four digits also keeps both halves of the number below 100, as bcd() needs.
  if (digits == 0 || digits > 4) return std::unexpected(std::string("1 to 4 digits are needed"));
  const unsigned number = static_cast<unsigned>(std::stoul(std::string(rest.substr(0, digits))));
  // 1234 becomes 0x12 and 0x34; 5 becomes 0x00 and 0x05.
  out.d1 = bcd(number / 100);
  out.d2 = bcd(number % 100);
  const std::string_view suffix = rest.substr(digits);
  if (suffix.size() == 1 && suffix[0] >= 'A' && suffix[0] <= 'Z') {
    // A is 1 and Z is 26.
    out.suffix = static_cast<std::uint8_t>(suffix[0] - 'A' + 1);
  } else if (!suffix.empty()) {
    const auto* it = std::find(std::begin(kSuffixes), std::end(kSuffixes), suffix);
    if (it == std::end(kSuffixes)) return std::unexpected(fmt::format("no suffix \"{}\"", suffix));
    // The position in kSuffixes decides the code, from 27 for the first entry to 35 for the ninth,
    // so the order of that list must not change.
    out.suffix = static_cast<std::uint8_t>(27 + (it - std::begin(kSuffixes)));
  }
  // What a receiver reads back must be the text itself ("0123M" would read as "123M").
  const auto back = out.kind ? datalink::train_no_with_kind(out.kind, out.d1, out.d2, out.suffix)
                             : datalink::train_no_text(out.d1, out.d2, out.suffix);
  if (!back) return std::unexpected(std::string("no train number reads so"));
  if (*back != text) return std::unexpected(fmt::format("it would read as \"{}\"", *back));
  return out;
}

// Reads a date and time with optional seconds and an optional zone, and returns it as Japan time
// (UTC+9). Text without a zone is taken as Japan time already.
std::expected<ClockFields, std::string> parse_clock(std::string_view t) {
  const auto num = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
    // Reading past the end gives no value instead of a shorter number, so callers need not check
    // the length first.
    if (at + n > t.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!is_digit(t[i])) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return v;
  };
  const auto fail = [] { return std::unexpected(std::string("not a date and time like 2026-12-15T08:00:00+09:00")); };
  // The length is tested first because the separators are then read at fixed positions up to 13.
  if (t.size() < 16 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':') return fail();
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2);
  if (!y || !mo || !d || !h || !mi) return fail();
  ClockFields c{*y, *mo, *d, *h, *mi, 0};
  // Position 16 is just after the minutes; p moves on only when seconds are present.
  std::size_t p = 16;
  if (p < t.size() && t[p] == ':') {
    const auto s = num(p + 1, 2);
    if (!s) return fail();
    c.second = *s;
    p += 3;
  }
  int offset_min = 9 * 60;
  if (p < t.size()) {
    if (t.substr(p) == "Z") {
      offset_min = 0;
    } else if (t.size() == p + 6 && (t[p] == '+' || t[p] == '-') && t[p + 3] == ':' && num(p + 1, 2) && num(p + 4, 2)) {
      // Both numbers were parsed with success in the condition, so they can be dereferenced here.
      // "-05:30" gives -330 minutes.
      offset_min = static_cast<int>(*num(p + 1, 2) * 60 + *num(p + 4, 2)) * (t[p] == '-' ? -1 : 1);
    } else {
      return fail();
    }
  }
  // Checked before the zone is applied, because timegm would quietly turn a month 13 or a day 32
  // into a later date.
  if (!datalink::is_valid_datetime({c.year, c.month, c.day, c.hour, c.minute, c.second}))
    return std::unexpected(std::string("no such date and time"));
  if (offset_min != 9 * 60) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(c.year) - 1900;
    tm.tm_mon = static_cast<int>(c.month) - 1;
    tm.tm_mday = static_cast<int>(c.day);
    tm.tm_hour = static_cast<int>(c.hour);
    tm.tm_min = static_cast<int>(c.minute);
    tm.tm_sec = static_cast<int>(c.second);
    // timegm reads the fields as UTC; taking off the given offset and adding nine hours gives
    // Japan's wall clock. 2026-12-14T23:00:00Z moves by 540 minutes to 2026-12-15 08:00, and a
    // +05:30 time moves by 210 minutes.
    const std::time_t jst = timegm(&tm) + (9 * 60 - offset_min) * 60;
    std::tm out{};
    gmtime_r(&jst, &out);
    c = {static_cast<unsigned>(out.tm_year + 1900), static_cast<unsigned>(out.tm_mon + 1), static_cast<unsigned>(out.tm_mday),
         static_cast<unsigned>(out.tm_hour), static_cast<unsigned>(out.tm_min), static_cast<unsigned>(out.tm_sec)};
  }
  // Tested after the conversion, which can cross a year: 2099-12-31T20:00:00Z is 2100-01-01 05:00
  // in Japan and is refused. The stamps hold only two digits of the year, so the century must be
  // fixed.
  if (c.year < 2000 || c.year > 2099) return std::unexpected(std::string("the year must be 2000..2099"));
  return c;
}

// Gives five bytes, or six with seconds; 2026-12-15 08:00 becomes 26 12 15 08 00 in hex. The
// builders place these bytes at fixed offsets and rely on the two lengths.
Bytes bcd_stamp(const ClockFields& c, bool seconds) {
  Bytes b{bcd(c.year % 100), bcd(c.month), bcd(c.day), bcd(c.hour), bcd(c.minute)};
  if (seconds) b.push_back(bcd(c.second));
  return b;
}

// --- downlink words ----------------------------------------------------------------------------------------

std::array<std::uint8_t, 11> channel_entry(const ChannelEntry& e) {
  std::array<std::uint8_t, 11> b{};
  // 0xFF cannot be mistaken for a channel, since the BCD of a two-digit number ends at 0x99.
  b[0] = e.channel ? bcd(*e.channel) : 0xFF;
  b[1] = e.busy ? 0x01 : 0x00;
  b[2] = e.call_serial;
  if (e.train) {
    b[3] = 0x80;
    b[4] = e.train->d1, b[5] = e.train->d2, b[6] = e.train->suffix;
  }
  b[7] = e.role;
  if (e.radio) {
    // Thirteen bits of the radio number are kept, high part first: 0x1ABC gives 0x1A 0xBC. Without
    // a radio these bytes and the 0x80 after them stay zero.
    b[8] = static_cast<std::uint8_t>(*e.radio >> 8 & 0x1F);
    b[9] = static_cast<std::uint8_t>(*e.radio);
    b[10] = 0x80;
  }
  return b;
}

// Packs two 11-byte entries from channel_entry back to back, at bytes 4..14 and 15..25, between
// the zone fields and the word's own channel and status.
datalink::LinkWord status_word(std::uint8_t slot, const StatusFields& f, const std::array<std::uint8_t, 11>& a,
                               const std::array<std::uint8_t, 11>& b) {
  datalink::LinkWord w = word_in_slot(slot);
  w[1] = f.network;
  w[2] = static_cast<std::uint8_t>(f.zone >> 8), w[3] = static_cast<std::uint8_t>(f.zone);
  std::copy(a.begin(), a.end(), w.begin() + 4);
  std::copy(b.begin(), b.end(), w.begin() + 15);
  w[26] = bcd(f.channel);
  w[27] = f.status;
  return w;
}

datalink::LinkWord zone_word(const ZoneFields& f) {
  datalink::LinkWord w = word_in_slot(4);
  // The slot number stays in the high nibble and the system bits go into bits 2 and 3: slot 4 with
  // system bits 2 gives 0x90 | 0x08 | 0x01 = 0x99.
  w[0] = static_cast<std::uint8_t>(w[0] | (f.system_bits & 3u) << 2 | 1u);
  w[3] = f.network;
  w[4] = static_cast<std::uint8_t>(f.zone >> 8), w[5] = static_cast<std::uint8_t>(f.zone);
  std::copy(f.versions.begin(), f.versions.end(), w.begin() + 16);
  w[22] = static_cast<std::uint8_t>(f.w22 >> 8), w[23] = static_cast<std::uint8_t>(f.w22);
  // The three low bits move to the top of the byte: zone 5 gives 0xA0.
  w[24] = static_cast<std::uint8_t>((f.dest_zone & 7u) << 5);
  return w;
}

datalink::LinkWord call_setup_word(const CallSetupFields& f) {
  datalink::LinkWord w = word_in_slot(5);
  // The address goes low byte first, as in message_words_of, while zone_word writes its zone high
  // byte first. 0x1234 becomes 0x34 0x12.
  w[1] = static_cast<std::uint8_t>(f.address), w[2] = static_cast<std::uint8_t>(f.address >> 8);
  if (f.train) {
    w[3] = 0x80;
    w[4] = f.train->d1, w[5] = f.train->d2, w[6] = f.train->suffix;
  } else {
    // Without a train, bytes 4..6 stay zero and this value takes the place of 0x80.
    w[3] = 0xC2;
  }
  w[7] = f.cab;
  w[8] = 0x20, w[9] = 0x03;
  // The radio number is sent as four decimal digits, so it must not exceed 9999.
  w[10] = bcd(f.radio / 100), w[11] = bcd(f.radio % 100);
  if (f.step) {
    w[12] = 0xFF, w[13] = *f.step;
  } else {
    w[12] = 0x02, w[13] = 0x00;
  }
  return w;
}

// Only the slot number is set; the address, control byte and data stay zero.
datalink::LinkWord idle_message_word(std::uint8_t slot) { return word_in_slot(slot); }

// Words are numbered from slot 0 here, and schedule() rewrites the numbers when it places them. A
// message of 50 bytes gives three words with control bytes 0x82, 0x01 and 0x42.
std::vector<datalink::LinkWord> message_words_of(const Bytes& msg, std::uint16_t address) {
  return message_words(msg, 0, {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)});
}

// --- downlink messages -------------------------------------------------------------------------------------

Bytes registration_message(const RegistrationFields& f) {
  Bytes b(31, 0);
  b[0] = 0x05;
  // The message size of 31 less the two leading bytes; it must change with the size.
  b[1] = 29;
  b[3] = 0x60;  // leading cab, active radio
  b[4] = f.phase;
  b[5] = f.train.kind ? static_cast<std::uint8_t>(0x80 | (f.train.kind & 0x3F)) : 0x00;
  // Bit 7 marks that a kind is present, so kind 5 is sent as 0x85 and no kind as 0x00.
  b[6] = f.train.d1, b[7] = f.train.d2, b[8] = f.train.suffix;
  put_be(b, 9, f.class_code);
  b[11] = f.formation;
  std::copy(f.station.begin(), f.station.end(), b.begin() + 17);
  b[22] = bcd(f.radio / 100), b[23] = bcd(f.radio % 100);
  const Bytes at = bcd_stamp(f.at, true);
  // The six stamp bytes fill 25..30, exactly to the end of the message.
  std::copy(at.begin(), at.end(), b.begin() + 25);
  return b;
}

Bytes in_zone_message(std::uint16_t class_code, std::uint8_t formation) {
  Bytes b(18, 0);
  // The length byte 0x10 is 16, the size of 18 less two.
  b[0] = 0x51, b[1] = 0x10, b[2] = 0x00;
  put_be(b, 3, class_code);
  b[5] = formation;
  return b;
}

// The 13 fixed bytes, a five-byte stamp and three closing bytes make 21, which the length byte
// 0x13 (19) matches. A stamp with seconds would break that.
Bytes clock_message(const ClockFields& at, std::uint8_t counter, std::uint8_t trailer) {
  Bytes b{0x11, 0x13, 0x04, 0x00, 0x00, 0x00, 0x24, 0x02, 0x63, counter, 0x45, 0x91, 0x21};
  const Bytes stamp = bcd_stamp(at, false);
  b.insert(b.end(), stamp.begin(), stamp.end());
  b.insert(b.end(), {0x00, 0x00, trailer});
  return b;
}

namespace {

constexpr std::size_t kNoticeFields = 111;  // from the day byte to the text
constexpr std::size_t kMaxMessage = 257;    // the length byte counts all but two

// The notice fields as they stand before the text (offset 13 of a single notice, 16 of a first part).
Bytes notice_fields(const NoticeFields& f, std::size_t lines) {
  Bytes b(kNoticeFields, 0);
  b[0] = bcd(f.issued_at.day);
  b[1] = 0x3E, b[2] = 0x70, b[3] = 0x4A, b[4] = 0x73;  // 情報
  // Only the low 12 bits of the id fit here: 0xABC gives 0x0A 0xBC.
  b[5] = static_cast<std::uint8_t>(f.id >> 8 & 0x0F), b[6] = static_cast<std::uint8_t>(f.id);
  put_be(b, 12, f.class_code);
  b[14] = f.formation;
  if (f.train) {
    b[15] = 0x80;
    b[16] = f.train->d1, b[17] = f.train->d2, b[18] = f.train->suffix;
  }
  const Bytes at = bcd_stamp(f.issued_at, true);
  std::copy(at.begin(), at.end(), b.begin() + 28);
  // An issuer shorter than 16 bytes is followed by zeros, unlike the names below, which are padded
  // with spaces.
  std::copy_n(f.issuer.begin(), std::min<std::size_t>(16, f.issuer.size()), b.begin() + 34);
  put_padded(b, 51, 32, f.title);
  put_padded(b, 84, 8, f.from_station);
  put_padded(b, 95, 8, f.to_station);
  // Held at 255 so that a longer text does not wrap round to a small line count.
  b[110] = static_cast<std::uint8_t>(std::min<std::size_t>(lines, 255));
  return b;
}

}  // namespace

// Gives the room for body text in bytes. One part has 257 - 124 - 2 = 131, where 124 is the
// 13-byte header plus the 111 field bytes. Two parts have 130 + 238 = 368, and each middle part
// adds 240. These figures must agree with the layout in notice_messages.
std::size_t notice_capacity(unsigned parts) {
  if (parts <= 1) return kMaxMessage - 124 - 2;
  const std::size_t first = kMaxMessage - 127, middle = kMaxMessage - 16 - 1, last = kMaxMessage - 16 - 2 - 1;
  return first + (parts - 2) * (middle & ~std::size_t{1}) + (last & ~std::size_t{1});
}

std::expected<std::vector<Bytes>, std::string> notice_messages(const NoticeFields& f) {
  const std::size_t lines = 1 + static_cast<std::size_t>(std::count(f.body.begin(), f.body.end(), 0x0A));
  const Bytes fields = notice_fields(f, lines);
  // Checked before cutting, because the last part later takes whatever is left without a limit of
  // its own. The message halves the sizes, as a character takes two bytes.
  if (f.body.size() > notice_capacity(f.parts))
    return std::unexpected(fmt::format("{} characters do not fit in {} part{} (at most {})", f.body.size() / 2,
                                       f.parts, f.parts == 1 ? "" : "s", notice_capacity(f.parts) / 2));
  if (f.parts <= 1) {
    Bytes b(13, 0);
    b[0] = 0x01;
    b[3] = static_cast<std::uint8_t>(f.class_code >> 8), b[4] = static_cast<std::uint8_t>(f.class_code);
    b[5] = f.formation;
    put_be(b, 8, f.id);
    b[10] = 0x10, b[11] = 0x01, b[12] = 0x55;
    b.insert(b.end(), fields.begin(), fields.end());
    b.insert(b.end(), f.body.begin(), f.body.end());
    b.insert(b.end(), {0, 0});
    // Set once the body and the two closing zeros are in place. The capacity check keeps the size
    // within 257, so the value fits in a byte.
    b[1] = static_cast<std::uint8_t>(b.size() - 2);
    seal_sum(b, 34);
    return std::vector<Bytes>{b};
  }
  // The body cut at character boundaries, as evenly as the parts' room allows.
  std::vector<Bytes> parts;
  std::size_t at = 0;
  for (unsigned k = 0; k < f.parts; ++k) {
    const bool first = k == 0, last = k + 1 == f.parts;
    // Rounded down to an even number so that no two-byte character is split between parts.
    const std::size_t room = (first ? kMaxMessage - 127 : kMaxMessage - 16 - (last ? 2 : 0)) & ~std::size_t{1};
    const std::size_t left = f.body.size() - at;
    // The characters left are divided by the parts left, rounding up. A body of 400 bytes in three
    // parts has a first share of 134, cut to 130 by the room; the second takes 136 and the last
    // 134.
    const std::size_t share = ((left / 2 + (f.parts - k) - 1) / (f.parts - k)) * 2;
    const std::size_t take = last ? left : std::min(room, share);
    Bytes body(f.body.begin() + static_cast<std::ptrdiff_t>(at), f.body.begin() + static_cast<std::ptrdiff_t>(at + take));
    at += take;
    if (first) body.insert(body.begin(), fields.begin(), fields.end());
    Bytes p = notice_part(1, 1, k + 1, f.parts, first ? Bytes{} : body, static_cast<std::uint8_t>(f.id));
    if (first) {
      // The first part was made with an empty body, so it is brought to its 16 header bytes before
      // the notice fields and text are added; its length byte is then worked out again.
      p.resize(16);
      p.insert(p.end(), body.begin(), body.end());
      if (last) p.insert(p.end(), {0, 0});
      p[1] = static_cast<std::uint8_t>(p.size() - 2);
    }
    // notice_part receives only the low byte of the id, so the high byte is written here.
    p[8] = static_cast<std::uint8_t>(f.id >> 8);
    p[3] = static_cast<std::uint8_t>(f.class_code >> 8), p[4] = static_cast<std::uint8_t>(f.class_code);
    p[5] = f.formation;
    parts.push_back(std::move(p));
  }
  // Sealing comes after the loop, when the header bytes of all the parts have their final values.
  seal_parts(parts);
  return parts;
}

// --- common layer ------------------------------------------------------------------------------------------

Bytes service_ids_sdu(std::uint16_t serial, const ClockFields& at, const std::vector<std::uint16_t>& ids) {
  const Bytes s = bcd_stamp(at, false);
  // The number of ids is passed as one byte, so the list must not exceed 255.
  return service_id_sdu(serial, {s[0], s[1], s[2], s[3], s[4]}, static_cast<std::uint8_t>(ids.size()), ids);
}

std::vector<Bytes> service_info_sdus(const ServiceInfoFields& f) {
  Bytes payload = bcd_stamp(f.at, false);
  // Each field already begins with its own count byte, as text_field_bytes makes it, so the fields
  // are joined with nothing between them.
  for (const Bytes& t : f.text_fields) payload.insert(payload.end(), t.begin(), t.end());
  Bytes body;
  if (f.compressed) {
    const Bytes archive = lh5_archive(payload);
    body = notice_body(f.id, f.id2, f.line_codes, archive, &payload);
  } else {
    body = notice_body(f.id, f.id2, f.line_codes, payload);
  }
  // The flag byte differs only in bit 7 between the compressed form (0xC6) and the plain one
  // (0x46).
  return message_parts(0x21, f.serial, f.compressed ? 0xC6 : 0x46, body, static_cast<std::uint8_t>(f.parts));
}

Bytes line_table_body(const ClockFields& at, const std::vector<LineFieldsPlain>& lines) {
  const auto flag = [](const std::optional<unsigned>& v) -> std::uint8_t {
    // Bit 7 tells a value of zero (0x80) from no value (0x00). Seven bits remain, so values above
    // 127 lose their upper bits.
    return v ? static_cast<std::uint8_t>(0x80 | (*v & 0x7F)) : 0x00;
  };
  Bytes table{0x87};
  for (const LineFieldsPlain& l : lines) {
    LineFields r;
    r.name = l.name;
    r.max_delay = flag(l.max_delay);
    if (l.train) {
      // Leading digits that are zero are sent as fillers (0xF), as the receiver drops them.
      std::string digits = std::to_string(bcd_value(l.train->d1) * 100 + bcd_value(l.train->d2));
      while (digits.size() < 4) digits.insert(digits.begin(), 'f');
      const auto nib = [](char c) { return static_cast<std::uint8_t>(c == 'f' ? 0xF : c - '0'); };
      // Train number 123 is filled up to "f123" and sent as 0xF1 0x23.
      r.train1 = static_cast<std::uint8_t>(nib(digits[0]) << 4 | nib(digits[1]));
      r.train2 = static_cast<std::uint8_t>(nib(digits[2]) << 4 | nib(digits[3]));
      r.suffix = l.train->suffix;
    }
    r.delayed = flag(l.delayed);
    r.on_line = flag(l.on_line);
    for (std::size_t i = 0; i < 3; ++i) r.classes[i] = flag(l.classes[i]);
    const Bytes rec = line_record(r);
    table.insert(table.end(), rec.begin(), rec.end());
  }
  Bytes prefix{0x01, 0x02, 0x03};
  // These are plain binary values with bit 7 set, not BCD: 2026 gives 26, sent as 0x9A. The year
  // must be 2000 or later, or the subtraction wraps.
  for (unsigned v : {at.year - 2000, at.month, at.day, at.hour, at.minute, at.second})
    prefix.push_back(static_cast<std::uint8_t>(0x80 | v));
  prefix.insert(prefix.end(), {0x00, 0x00});
  // Only the table is compressed; the 11 prefix bytes with the time stay readable in front of it.
  return cat({prefix, lh5_archive(table)});
}

std::vector<Bytes> line_table_sdus(std::uint16_t serial, const ClockFields& at, const std::vector<LineFieldsPlain>& lines,
                                   unsigned parts) {
  return message_parts(0x22, serial, 0xC6, line_table_body(at, lines), static_cast<std::uint8_t>(parts));
}

std::vector<datalink::LinkWord> common_link_words(const std::vector<Bytes>& sdus) {
  std::vector<datalink::LinkWord> out;
  for (const auto& w : common_words(sdus)) {
    datalink::LinkWord l{};
    // Copies as many bytes as a link word holds, so the source word must be at least that long.
    std::copy_n(w.begin(), l.size(), l.begin());
    out.push_back(l);
  }
  return out;
}

// --- uplink ------------------------------------------------------------------------------------------------

namespace {

// The data bytes of the link block of two raw slots (earlier bits 254..335, later 0..141), unscrambled.
std::array<std::uint8_t, 28> link_data(const Bits& earlier_raw, const Bits& later_raw) {
  // Inverts the slot layout: 82 bits from the end of the earlier slot and 142 from the start of
  // the later one make 224 bits, or 28 bytes.
  const auto single = tavel::single_pn9_sequence();
  std::array<std::uint8_t, 28> out{};
  for (std::size_t i = 0; i < 224; ++i) {
    const std::size_t j = i < 82 ? 254 + i : i - 82;
    // The scrambling sequence is indexed by the position in the slot, not in the block, so it
    // starts again at 0 when i reaches 82.
    const std::uint8_t bit = static_cast<std::uint8_t>((i < 82 ? earlier_raw[j] : later_raw[j]) ^ single[j]);
    // Bits fill each byte from the lowest up: i = 82 lands in bit 2 of byte 10.
    out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | bit << (i % 8));
  }
  return out;
}

}  // namespace

// Builds the report as three raw slots and reads back what a receiver of the first `slots` of them
// would hold. Each link block needs two neighbouring slots, so one slot gives the payload and
// identifier only, two add one block, and three or more add two.
UplinkBurst uplink_report_burst(const UplinkReportFields& f, unsigned slots) {
  BFields b;
  const Bytes t = bcd_stamp(f.at, true);
  std::copy(t.begin(), t.end(), b.time.begin());
  b.train = {f.train.kind, f.train.d1, f.train.d2, f.train.suffix};
  b.cab = {static_cast<std::uint8_t>(f.cab >> 8), static_cast<std::uint8_t>(f.cab)};
  b.class_code = {static_cast<std::uint8_t>(f.class_code >> 8), static_cast<std::uint8_t>(f.class_code)};
  b.position = f.position;
  const Bits a_d = a_desc(f.zone, f.radio, f.formation);
  const Report r = report_raw(a_d, b_desc(b), f.c);
  UplinkBurst out;
  const datalink::OuterWord w = datalink::outer_word_of(a_d);
  // Only the first four bytes of the outer word go into the payload.
  std::copy_n(w.begin(), 4, out.payload.begin());
  out.identifier = a_identifier();
  if (slots >= 2) out.links.push_back(link_data(r.a, r.b));
  if (slots >= 3) out.links.push_back(link_data(r.b, r.c));
  return out;
}

}  // namespace orvek::txgen::traffic
