/*
 * Turns the SDUs of a common channel into records. An SDU is either reported raw, read at once as
 * a service-id list, or added to the one pending message, which is decoded when its last part
 * arrives. CommonState carries both the pending message and the notice texts between calls.
 * Completed notices fill those texts and id lists read them, so SDUs must be fed in the order
 * received: a list knows only the notices decoded before it.
 */
#include "core/tavel/datalink/common.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "core/tavel/datalink/codes/date_time.h"
#include "core/tavel/datalink/lha.h"
#include "core/tavel/datalink/line_delay.h"
#include "core/tavel/datalink/codes/word.h"

namespace orvek::datalink {

namespace {

constexpr std::uint8_t kTypeNotice = 0x21;
constexpr std::uint8_t kTypeLineTable = 0x22;
constexpr std::uint8_t kFormatServiceIds = 4;
constexpr std::uint8_t kFormatPart = 5;
constexpr std::uint8_t kEncodingText = 0x46;
constexpr std::uint8_t kEncodingLha = 0xC6;

std::string byte_text(std::uint8_t b) { return fmt::format("0x{:02x}", b); }

// Does no bounds check: the caller must have made sure that at + 1 lies inside d.
std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

// The 32-bit start value sets the type accumulate adds in, so the sum does not wrap at byte width.
// Callers reduce it mod 65536.
std::uint32_t byte_sum(std::span<const std::uint8_t> d) {
  return std::accumulate(d.begin(), d.end(), std::uint32_t{0});
}

// The first end word 0x99 0x99 on an even offset from 6.
std::optional<std::size_t> find_end_word(std::span<const std::uint8_t> b) {
  // Stepping by two keeps the search on code boundaries: in the codes 12 99 and 99 34 the inner 99
  // 99 sits at offset 7 and is not taken for the end.
  for (std::size_t p = 6; p + 2 <= b.size(); p += 2) {
    if (b[p] == 0x99 && b[p + 1] == 0x99) return p;
  }
  return std::nullopt;
}

// "20YY-MM-DDThh:mm" when all ten hex digits are decimal; no range check, the list only shows it.
std::optional<std::string> service_list_stamp(std::string_view hex) {
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return fmt::format("20{}-{}-{}T{}:{}", hex.substr(0, 2), hex.substr(2, 2), hex.substr(4, 2), hex.substr(6, 2),
                     hex.substr(8, 2));
}

// Needs n >= 19, which the caller checks: the fixed fields reach up to d[18], and the checksum
// range of n - 15 bytes must not underflow.
CommonRecord service_id_list(std::span<const std::uint8_t> d, const NoticeTexts& notice_texts) {
  const std::size_t n = d.size();
  json::Object detail;
  detail.set("serial", be16(d, 8));
  const auto stamp = service_list_stamp(bytes_to_hex(d.subspan(13, 5)));
  detail.set("stamp", optional_text(stamp));
  const std::uint8_t count = d[18];
  detail.set("count", count);

  json::Array ids;
  json::Object known;
  // The announced count is not relied on alone; the second condition keeps both bytes of an id
  // inside d.
  for (std::size_t i = 0; i < count && 21 + 2 * i <= n; ++i) {
    std::string id = bytes_to_hex(d.subspan(19 + 2 * i, 2));
    if (const auto hit = notice_texts.find(id); hit != notice_texts.end()) known.set(id, hit->second);
    ids.push_back(std::move(id));
  }
  // Taken before known is moved into the detail, because the summary still needs it. The summary's
  // first number is the announced count, even when the SDU ends before that many ids.
  const std::size_t known_count = known.size();
  detail.set("ids", std::move(ids));
  detail.set("known", std::move(known));
  detail.set("checksum_ok", be16(d, n - 2) == (byte_sum(d.subspan(13, n - 15)) & 0xFFFF));
  detail.set("sdu", bytes_to_hex(d));

  std::string summary = fmt::format("有効な運行情報 {}件 (うち受信済み{}件) ({})", count, known_count,
                                    stamp ? *stamp : std::string("日時不明"));
  return CommonRecord{std::move(summary), "service_ids", std::move(detail)};
}

// Handles a body of any length: each field is read only if the body reaches it and is otherwise
// shown as null or an empty list. The text and its checksum depend on the encoding; an encoding
// that is neither text nor LHA leaves both out and gets the fallback summary.
CommonRecord service_information(const PendingCommonMessage& msg, NoticeTexts& notice_texts) {
  const std::span<const std::uint8_t> b = msg.body;
  const std::size_t m = b.size();
  json::Object detail;
  detail.set("serial", msg.serial);
  detail.set("parts", msg.total_parts);
  const std::string encoding = byte_text(msg.encoding);
  detail.set("encoding", encoding);
  detail.set("body_hex", bytes_to_hex(b));

  std::optional<std::string> notice_id;
  if (m >= 3) notice_id = bytes_to_hex(b.subspan(1, 2));
  detail.set("notice_id", optional_text(notice_id));
  detail.set("id2", m >= 5 ? json::Value(bytes_to_hex(b.subspan(3, 2))) : json::Value(nullptr));

  json::Array codes;
  if (m > 5) {
    // Three things end the list: the announced count, the end of the body, or the end word. With
    // b[5] = 3 and the end word at offset 10, only the codes at 6 and 8 are listed.
    for (std::size_t k = 0, off = 6; k < b[5] && off + 2 <= m; ++k, off += 2) {
      if (b[off] == 0x99 && b[off + 1] == 0x99) break;
      codes.push_back(bytes_to_hex(b.subspan(off, 2)));
    }
  }
  detail.set("line_codes", std::move(codes));
  const auto end_word = find_end_word(b);
  detail.set("checksum", end_word && *end_word + 4 <= m ? json::Value(bytes_to_hex(b.subspan(*end_word + 2, 2)))
                                                       : json::Value(nullptr));

  std::optional<std::string> text;
  std::optional<bool> checksum_ok;
  // Stays true for plain text, which has no archive CRC, so that the condition for remembering a
  // notice works for both encodings.
  bool lha_crc_ok = true;
  if (msg.encoding == kEncodingText) {
    StampText st = decode_stamp_text(b);
    detail.set("header", header_json(st.header));
    detail.set("fields", fields_json(st.fields));
    detail.set("text", optional_text(st.text));
    text = std::move(st.text);
    checksum_ok = body_checksum(b, std::nullopt, false);
  } else if (msg.encoding == kEncodingLha) {
    const LhaResult lha = check_lha_header(b);
    detail.set("lha", lha_detail_json(lha.detail));
    lha_crc_ok = lha.detail.crc_ok;
    std::optional<std::span<const std::uint8_t>> unpacked;
    // This is a view into lha.bytes, so lha must stay alive while unpacked is in use.
    if (lha.bytes) unpacked = std::span<const std::uint8_t>(*lha.bytes);
    checksum_ok = body_checksum(b, unpacked, true);
    if (unpacked) {
      CompressedText ct = decode_compressed_text(*unpacked);
      json::Object header;
      header.set("stamp", optional_text(ct.stamp));
      detail.set("header", std::move(header));
      detail.set("fields", fields_json(ct.fields));
      detail.set("text", optional_text(ct.text));
      text = std::move(ct.text);
    }
  }
  if (msg.encoding == kEncodingText || msg.encoding == kEncodingLha) {
    // Null means that the checksum could not be computed, which differs from false, a mismatch.
    detail.set("checksum_ok", checksum_ok ? json::Value(*checksum_ok) : json::Value(nullptr));
  }

  const bool has_text = text && !text->empty();
  // Only a notice that checks out is remembered: a later service-id list reports it as received.
  if (checksum_ok == true && lha_crc_ok && notice_id && has_text) {
    // A notice sent again under the same id replaces the earlier text. An absent checksum result
    // does not equal true, so a notice that could not be checked is not stored either.
    notice_texts.insert_or_assign(*notice_id, take_chars(*text, 80));
  }
  std::string summary = has_text ? take_chars(*text, 120)
                                 : fmt::format("本文 {}パート 符号化{}(未解読)", msg.total_parts, encoding);
  return CommonRecord{std::move(summary), "service_info", std::move(detail)};
}

// Appends one part to the assembly; the complete message when this part was its last.
std::optional<PendingCommonMessage> take_part(std::span<const std::uint8_t> d, CommonState& state) {
  const std::uint16_t serial = be16(d, 8);
  const std::uint8_t type = d[0];
  const std::uint8_t part = d[12] >> 4;
  const std::uint8_t total = d[12] & 0x0F;
  const std::uint8_t encoding = d[13];
  const auto payload = d.subspan(16);

  auto& pending = state.pending_message;
  // A part is appended only if it directly follows the last one and agrees in type, serial, total
  // and encoding. For three parts byte 12 must run 0x13, 0x23, 0x33.
  if (pending && pending->msg_type == type && pending->serial == serial && pending->total_parts == total &&
      pending->encoding == encoding && part == pending->last_part + 1 && part != 1) {
    pending->body.insert(pending->body.end(), payload.begin(), payload.end());
    pending->last_part = part;
  } else if (part == 1) {
    pending = PendingCommonMessage{serial, type, 1, total, encoding, {payload.begin(), payload.end()}};
  } else {
    // A gap, a repeated later part or a part of another message drops the assembly, since the body
    // could no longer be joined without a hole. Assembly resumes at the next part 1.
    pending.reset();
    return std::nullopt;
  }
  if (pending->last_part != pending->total_parts) return std::nullopt;
  std::optional<PendingCommonMessage> done = std::move(pending);
  // A moved-from optional still holds a value, so without the reset the next part would be
  // compared with an emptied message.
  pending.reset();
  return done;
}

}  // namespace

CommonRecord raw_sdu_record(std::span<const std::uint8_t> d, std::string_view reason) {
  const std::string type = byte_text(d.empty() ? 0 : d[0]);
  std::string hex = bytes_to_hex(d);
  // The summary shows at most the first 16 bytes, which are 32 hex digits. It is built before hex
  // is moved into the detail.
  std::string summary = fmt::format("型{} {}", type, std::string_view(hex).substr(0, 32));
  json::Object detail;
  detail.set("type", type);
  detail.set("sdu", std::move(hex));
  detail.set("reason", reason);
  return CommonRecord{std::move(summary), "sdu", std::move(detail)};
}

// The checks run from general to specific, and each makes the reads after it possible. An SDU
// rejected here, or read as an id list, leaves the pending message untouched, so it may arrive
// between two parts without breaking them.
std::optional<CommonRecord> parse_common_sdu(std::span<const std::uint8_t> d, CommonState& state) {
  const std::size_t n = d.size();
  if (n == 0) return std::nullopt;
  // The length byte excludes itself and the type byte, so an SDU of 20 bytes must carry 18.
  if (n < 3 || d[1] + std::size_t{2} != n) return raw_sdu_record(d, "length");
  if (d[0] != kTypeNotice && d[0] != kTypeLineTable) return raw_sdu_record(d, "type");
  // A format 4 SDU that is too short or of type 0x22 falls through and is reported as "format"
  // below.
  if (n >= 19 && d[2] == kFormatServiceIds && d[0] == kTypeNotice) return service_id_list(d, state.notice_texts);
  if (n < 16 || d[2] != kFormatPart || d[10] != 0x01 || d[11] != 0x01) return raw_sdu_record(d, "format");

  auto msg = take_part(d, state);
  // The part was stored or dropped, and there is no record until a message completes.
  if (!msg) return std::nullopt;
  if (msg->msg_type == kTypeLineTable) {
    return decode_line_table(msg->serial, msg->total_parts, byte_text(msg->encoding), msg->body);
  }
  return service_information(*msg, state.notice_texts);
}

std::vector<CommonRecord> parse_common(std::span<const Sdu> sdus, CommonState& state) {
  std::vector<CommonRecord> out;
  for (const Sdu& sdu : sdus) {
    if (auto r = parse_common_sdu(sdu.bytes, state)) out.push_back(std::move(*r));
  }
  return out;
}

std::optional<bool> body_checksum(std::span<const std::uint8_t> b,
                                  std::optional<std::span<const std::uint8_t>> unpacked, bool compressed) {
  const auto p = find_end_word(b);
  if (!p || *p + 4 > b.size()) return std::nullopt;
  const std::uint16_t expected = be16(b, *p + 2);
  std::uint32_t sum = 0;
  if (!compressed) {
    // Taking the two checksum bytes out of the full sum leaves the bytes before and after them,
    // including the text payload.
    sum = byte_sum(b) - b[*p + 2] - b[*p + 3];
  } else {
    if (!unpacked) return std::nullopt;
    // The end word itself counts here, hence p + 2. The archive bytes behind the checksum do not;
    // their unpacked content is summed instead.
    sum = byte_sum(b.first(*p + 2)) + byte_sum(*unpacked);
  }
  return expected == (sum & 0xFFFF);
}

CompressedText decode_compressed_text(std::span<const std::uint8_t> u) {
  CompressedText out;
  std::span<const std::uint8_t> rest = u;
  if (u.size() >= 5) {
    if (const auto f = parse_bcd_datetime(u, 5, false)) {
      if (auto s = format_datetime(f->year, f->month, f->day, f->hour, f->minute, f->second)) {
        out.stamp = std::move(s);
        // The five bytes are skipped only when they parse and format as a date. Otherwise they
        // stay in rest and are searched as part of the text.
        rest = u.subspan(5);
      }
    }
  }
  const auto run = find_text_run(rest);
  // Without a text run the stamp found above is still returned, with no fields and no text.
  if (!run) return out;
  SplitFields split = split_text_fields(run->fields);
  out.fields = std::move(split.fields);
  out.text = std::move(split.text);
  return out;
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls just before character n + 1, so no UTF-8 sequence is split: with three-byte
      // characters and n = 2 the result is 6 bytes. For n = 0 it is empty.
      if (chars == n) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace orvek::datalink
