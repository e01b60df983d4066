#include "core/tavel/datalink/downlink_message.h"
#include "core/tavel/datalink/codes/word.h"
#include "core/tavel/datalink/downlink_fields.h"


namespace orvek::datalink {
namespace {

constexpr std::size_t kWordData = 24;

// Hex of those of bytes [from, to) that are present.
std::string hex_present(std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
  if (from >= b.size()) return {};
  return bytes_to_hex(b.subspan(from, std::min(to, b.size()) - from));
}

bool slot_reserved(std::uint8_t slot) {
  return slot == 3 || slot == 4 || slot == 5 || slot == 11 || slot == 12 || slot == 13;
}

}  // namespace

std::uint8_t first_word_number(const PendingMessage& m) {
  if (m.has_first_word) return static_cast<std::uint8_t>(m.words_total - 1);
  return m.words.empty() ? 0 : m.words.rbegin()->first;
}

const std::vector<std::uint8_t>* header_word(const PendingMessage& m) {
  if (!m.has_first_word) return nullptr;
  const auto it = m.words.find(first_word_number(m));
  return it == m.words.end() ? nullptr : &it->second;
}

std::optional<MessageHeader> parse_message_header(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 3) return std::nullopt;
  MessageHeader h;
  h.map.set("type", json::Value(hex0x(b[0])));
  h.map.set("length", json::Value(std::uint64_t{b[1]}));
  h.map.set("target_mode", json::Value(std::uint64_t{b[2]}));
  if (b[2] == 0) {
    h.map.set("class_code", json::Value(hex_present(b, 3, 5)));
    h.map.set("formation", json::Value(hex_present(b, 5, 6)));
  } else {
    h.map.set("class_code", json::Value());
    h.map.set("formation", json::Value());
  }
  h.map.set("message_id", json::Value(hex_present(b, 8, 10)));
  h.multi_part = (b[2] & 1) != 0;
  std::size_t H = 10;
  if (h.multi_part) {
    if (n < 13) return std::nullopt;
    const unsigned group = b[10], groups = b[11], part = b[12] >> 4, parts = b[12] & 0x0F;
    if (group < 1 || group > groups || part < 1 || part > parts) return std::nullopt;
    h.map.set("group", json::Value(group));
    h.map.set("groups", json::Value(groups));
    h.map.set("part", json::Value(part));
    h.map.set("parts", json::Value(parts));
    H = 13;
  }
  if (H >= n) return std::nullopt;
  h.map.set("layout", json::Value(hex0x(b[H])));
  h.map.set("descriptor", json::Value(hex_present(b, H + 1, H + 3)));
  h.map.set("body_offset", json::Value(std::uint64_t{H + 3}));
  return h;
}

bool is_notice_layout(const DetailMap& map) {
  const json::Value* v = map.find("layout");
  return v && v->is_string() && (v->as_string() == "0x10" || v->as_string() == "0x12");
}

std::optional<MessageHeader> validated_header(const PendingMessage& m) {
  const std::vector<std::uint8_t>* w = header_word(m);
  if (!w || w->empty() || ((*w)[0] != 0x01 && (*w)[0] != 0x03)) return std::nullopt;
  if (m.unverified_words.contains(first_word_number(m))) return std::nullopt;
  auto h = parse_message_header(*w);
  if (!h || !is_notice_layout(h->map)) return std::nullopt;
  const std::size_t body = number_of(h->map, "body_offset");
  if (w->size() < body || (*w)[body - 2] != 0x01 || ((*w)[body - 1] != 0x51 && (*w)[body - 1] != 0x55))
    return std::nullopt;
  const std::uint64_t length = (*w)[1];
  if (!m.has_first_word || m.words_total != (length + 2 + kWordData - 1) / kWordData) return std::nullopt;
  if (h->multi_part) {
    if (length < 14) return std::nullopt;  // part <= parts <= 15 holds by parsing
  } else if (length < 124) {
    return std::nullopt;
  }
  return h;
}

void append_unverified_word(DownlinkState& state, const WordContext& c, std::span<const std::uint8_t> word) {
  if (!state.pending || word.size() < kLinkWordBytes) return;
  PendingMessage& m = *state.pending;
  if (!validated_header(m)) return;
  if (m.last_word_number == 0 || m.unverified_words.size() > 3) return;
  const std::uint8_t h = word[3];
  if (h & 0x80) return;
  if (!word_address_matches(word[1], word[2], m.address[0], m.address[1])) return;
  if (slot_reserved(c.slot)) return;
  if (!(m.last_position < c.position && c.position - m.last_position <= 6144)) return;
  if (!(c.time - m.last_time <= 2.5)) return;
  if (c.position < m.start_position) return;
  const std::uint64_t k = (c.position - m.start_position + 192) / kSlotUnits;
  if (!position_near(m.start_position, kSlotUnits * k, c.position, 3 * k)) return;
  if (c.slot != (k + m.slot) % 16) return;
  const std::uint8_t e = m.last_word_number - 1;
  const bool last = (h & 0x40) != 0;
  if (last != (e == 0)) return;
  std::size_t len = kWordData;
  if (!last) {
    if ((h & 0x3F) != e) return;
  } else {
    const std::vector<std::uint8_t>* hw = header_word(m);
    const std::size_t want = ((*hw)[1] + 1) % kWordData + 1;
    if ((h & 0x3F) != want) return;
    len = want;
  }
  m.words[e].assign(word.begin() + 4, word.begin() + 4 + len);
  m.unverified_words.insert(e);
  m.last_position = c.position;
  m.last_time = c.time;
  m.last_word_number = e;
}

std::optional<std::vector<std::uint8_t>> message_bytes(const PendingMessage& m, std::size_t start, std::size_t end) {
  if (!m.has_first_word) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (start >= end) return out;
  out.reserve(end - start);
  for (std::size_t o = start; o < end; ++o) {
    const std::size_t w = o / kWordData;
    if (w >= m.words_total) return std::nullopt;
    const auto it = m.words.find(static_cast<std::uint8_t>(m.words_total - 1 - w));
    if (it == m.words.end() || o % kWordData >= it->second.size()) return std::nullopt;
    out.push_back(it->second[o % kWordData]);
  }
  return out;
}

StatusBytes message_bytes_with_status(const PendingMessage& m, std::size_t start, std::size_t end) {
  StatusBytes out;
  if (start >= end) return out;
  out.reserve(end - start);
  const std::size_t f = first_word_number(m);
  for (std::size_t o = start; o < end; ++o) {
    const std::size_t w = o / kWordData;
    if (w > f) {
      out.emplace_back(0, ByteStatus::Missing);
      continue;
    }
    const auto number = static_cast<std::uint8_t>(f - w);
    const auto it = m.words.find(number);
    if (it == m.words.end() || it->second.size() <= o % kWordData) {
      out.emplace_back(0, ByteStatus::Missing);
      continue;
    }
    out.emplace_back(it->second[o % kWordData],
                     m.unverified_words.contains(number) ? ByteStatus::Unverified : ByteStatus::Verified);
  }
  return out;
}

bool message_complete(const PendingMessage& m) {
  if (!m.has_first_word || m.words.size() != m.words_total) return false;
  for (std::uint64_t d = 0; d < m.words_total; ++d)
    if (d > 255 || !m.words.contains(static_cast<std::uint8_t>(d))) return false;
  return true;
}

bool notice_checksum_ok(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  std::uint32_t s = 0;
  if (n >= 2 && n - 2 > 34)
    for (std::size_t i = 34; i + 2 < n; ++i) s = (s + b[i]) & 0xFFFF;
  std::uint32_t expected = 0;
  if (n >= 2) expected = static_cast<std::uint32_t>(b[n - 2]) << 8 | b[n - 1];
  else if (n == 1) expected = b[0];
  return s == expected;
}

}  // namespace orvek::datalink
