#pragma once
// Common-channel traffic from its fields, the inverse of the common layer's parsers: message parts and
// service-id lists as SDUs, SDUs as common-mode link words, link words as scrambled link blocks straddling
// consecutive slots.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "core/tavel/datalink/slot_bits.h"
#include "core/tavel/datalink/lha.h"
#include "core/tavel/codes/link_fec.h"
#include "txgen/traffic/bytes.h"

namespace orvek::txgen::traffic {

inline Bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void put_be16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

inline std::uint32_t sum_bytes(std::span<const std::uint8_t> b) {
  std::uint32_t s = 0;
  for (auto v : b) s += v;
  return s;
}

// --- LHA ---------------------------------------------------------------------------------------------------

class MsbBitWriter {
 public:
  void put(std::uint32_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
      if (fill_ == 0) out_.push_back(0);
      if ((value >> i) & 1u) out_.back() = static_cast<std::uint8_t>(out_.back() | (0x80u >> fill_));
      fill_ = (fill_ + 1) % 8;
    }
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  unsigned fill_ = 0;
};

// An -lh5- stream that codes every byte as a literal: each block's literal code gives all 256 bytes length 8
// (so a byte's code is the byte itself) and the copy lengths none.
inline Bytes lh5_literal_stream(std::span<const std::uint8_t> data) {
  MsbBitWriter w;
  for (std::size_t at = 0; at < data.size(); at += 0xFFFF) {
    const std::size_t n = std::min<std::size_t>(0xFFFF, data.size() - at);
    w.put(static_cast<std::uint32_t>(n), 16);
    // Code-length code: symbol 2 (a run of 20 + 9-bit zeros) and symbol 10 (length 8), one bit each.
    w.put(11, 5);
    w.put(0, 3), w.put(0, 3), w.put(1, 3);
    w.put(3, 2);  // skip entries 3..5
    for (int i = 6; i < 10; ++i) w.put(0, 3);
    w.put(1, 3);
    // Literal lengths: 256 times symbol 10 (code 1), then 254 zeros as symbol 2 (code 0) + 234.
    w.put(510, 9);
    for (int i = 0; i < 256; ++i) w.put(1, 1);
    w.put(0, 1), w.put(254 - 20, 9);
    // Position code: a single fixed symbol, never used.
    w.put(0, 4), w.put(0, 4);
    for (std::size_t i = 0; i < n; ++i) w.put(data[at + i], 8);
  }
  return w.take();
}

// A level-1 archive of one file holding `data`; `crc_delta` spoils the stored CRC.
inline Bytes lh5_archive(std::span<const std::uint8_t> data, std::uint16_t crc_delta = 0) {
  const Bytes stream = lh5_literal_stream(data);
  const std::string name = "t.txt";
  Bytes h;
  h.push_back(static_cast<std::uint8_t>(25 + name.size()));
  h.push_back(0);
  for (char c : std::string("-lh5-")) h.push_back(static_cast<std::uint8_t>(c));
  const auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le32(static_cast<std::uint32_t>(stream.size()));
  le32(static_cast<std::uint32_t>(data.size()));
  le32(0x58A1C000);  // time stamp
  h.push_back(0x20);
  h.push_back(1);
  h.push_back(static_cast<std::uint8_t>(name.size()));
  for (char c : name) h.push_back(static_cast<std::uint8_t>(c));
  const std::uint16_t crc = static_cast<std::uint16_t>(datalink::lha_crc16(data) + crc_delta);
  h.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  h.push_back(static_cast<std::uint8_t>(crc >> 8));
  h.push_back('M');
  h.push_back(0), h.push_back(0);  // no extended header
  h[1] = static_cast<std::uint8_t>(sum_bytes(std::span(h).subspan(2)) & 0xFF);
  h.insert(h.end(), stream.begin(), stream.end());
  return h;
}

// --- common-layer fields -----------------------------------------------------------------------------------

// A format-5 message part: type, length, format, five unread bytes, serial, 0x01 0x01, part/total, encoding,
// two unread bytes, payload.
inline Bytes part_sdu(std::uint8_t type, std::uint16_t serial, std::uint8_t part, std::uint8_t total,
                      std::uint8_t encoding, std::span<const std::uint8_t> payload) {
  Bytes d{type, 0, 5, 0, 0, 0, 0, 0};
  put_be16(d, serial);
  d.insert(d.end(), {0x01, 0x01, static_cast<std::uint8_t>((part << 4) | (total & 0x0F)), encoding, 0, 0});
  d.insert(d.end(), payload.begin(), payload.end());
  d[1] = static_cast<std::uint8_t>(d.size() - 2);
  return d;
}

// A message cut into `total` parts of nearly equal size, numbered 1..total.
inline std::vector<Bytes> message_parts(std::uint8_t type, std::uint16_t serial, std::uint8_t encoding,
                                        std::span<const std::uint8_t> body, std::uint8_t total) {
  std::vector<Bytes> out;
  const std::size_t step = (body.size() + total - 1) / total;
  for (std::uint8_t k = 0; k < total; ++k) {
    const std::size_t a = std::min(body.size(), k * step);
    const std::size_t b = std::min(body.size(), a + step);
    out.push_back(part_sdu(type, serial, static_cast<std::uint8_t>(k + 1), total, encoding, body.subspan(a, b - a)));
  }
  return out;
}

// A format-4 service-id list; `count` is the announced number, `ids` those present. The checksum is right
// unless `checksum_delta` spoils it.
inline Bytes service_id_sdu(std::uint16_t serial, std::array<std::uint8_t, 5> stamp, std::uint8_t count,
                            std::span<const std::uint16_t> ids, std::uint16_t checksum_delta = 0) {
  Bytes d{0x21, 0, 4, 0, 0, 0, 0, 0};
  put_be16(d, serial);
  d.insert(d.end(), {0, 0, 0});
  d.insert(d.end(), stamp.begin(), stamp.end());
  d.push_back(count);
  for (auto id : ids) put_be16(d, id);
  put_be16(d, static_cast<std::uint16_t>(sum_bytes(std::span(d).subspan(13)) + checksum_delta));
  d[1] = static_cast<std::uint8_t>(d.size() - 2);
  return d;
}

// A text payload field: the character count, then the characters' bytes.
inline Bytes text_field(std::uint8_t chars, std::span<const std::uint8_t> bytes) {
  Bytes f(1 + bytes.size());
  f[0] = chars;
  std::copy(bytes.begin(), bytes.end(), f.begin() + 1);
  return f;
}

// A service-information body: unread byte, notice id, second id, code count, codes, end word, checksum,
// payload. The checksum covers every other byte of the body, or, given `unpacked` (compressed form), the
// bytes up to the end word and the unpacked text.
inline Bytes notice_body(std::uint16_t id, std::uint16_t id2, std::span<const std::uint16_t> codes,
                         std::span<const std::uint8_t> payload, const Bytes* unpacked = nullptr,
                         std::uint16_t checksum_delta = 0) {
  Bytes b{0x00};
  put_be16(b, id);
  put_be16(b, id2);
  b.push_back(static_cast<std::uint8_t>(codes.size()));
  for (auto c : codes) put_be16(b, c);
  b.push_back(0x99), b.push_back(0x99);
  const std::uint32_t sum = sum_bytes(b) + (unpacked ? sum_bytes(*unpacked) : sum_bytes(payload));
  put_be16(b, static_cast<std::uint16_t>(sum + checksum_delta));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A 21-byte line record; name is four JIS X 0208 codes (row, cell).
struct LineFields {
  std::array<std::uint8_t, 8> name{};
  std::uint8_t max_delay = 0;
  std::uint8_t train1 = 0xFF, train2 = 0xFF, suffix = 0;
  std::uint8_t delayed = 0, on_line = 0;
  std::array<std::uint8_t, 3> classes{};
};
inline Bytes line_record(const LineFields& f) {
  // Written in place: growing the record from two bytes makes GCC 12 see a copy past them (-Warray-bounds).
  Bytes r(21);
  r[0] = 0x07, r[1] = 0x00;
  std::copy(f.name.begin(), f.name.end(), r.begin() + 2);
  const std::uint8_t mid[] = {0xA0, f.max_delay, 0xB0, f.train1, f.train2, f.suffix, f.delayed, f.on_line};
  std::copy(std::begin(mid), std::end(mid), r.begin() + 10);
  std::copy(f.classes.begin(), f.classes.end(), r.begin() + 18);
  return r;
}

// --- air ---------------------------------------------------------------------------------------------------

// An SDU as common-mode segments: header byte, then 27 data bytes (zero-filled).
inline std::vector<tavel::LinkData> common_words(std::span<const std::uint8_t> sdu) {
  constexpr std::size_t kData = 27;
  const std::size_t segments = std::max<std::size_t>(1, (sdu.size() + kData - 1) / kData);
  std::vector<tavel::LinkData> out;
  for (std::size_t k = 0; k < segments; ++k) {
    tavel::LinkData w{};
    const std::size_t a = k * kData;
    const std::size_t len = std::min(kData, sdu.size() - a);
    const bool first = k == 0, last = k + 1 == segments;
    std::uint8_t h = last ? static_cast<std::uint8_t>(0x40 | len) : static_cast<std::uint8_t>(segments - 1 - k);
    if (first) h = static_cast<std::uint8_t>(h | 0x80);
    w[0] = h;
    std::copy_n(sdu.begin() + static_cast<std::ptrdiff_t>(a), len, w.begin() + 1);
    out.push_back(w);
  }
  return out;
}

inline std::vector<tavel::LinkData> common_words(std::span<const Bytes> sdus) {
  std::vector<tavel::LinkData> out;
  for (const Bytes& s : sdus) {
    const auto w = common_words(s);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

// Link block k of the words straddles slots k and k + 1, one slot (384 units) apart from `first_position`.
inline std::vector<datalink::SlotBits> common_slots(std::span<const tavel::LinkData> words, std::uint64_t first_position = 1000) {
  std::vector<datalink::SlotBits> slots(words.size() + 1);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    slots[k].bits.assign(datalink::kFullSlotBits, 0);
    slots[k].position = first_position + datalink::kSlotUnits * k;
    slots[k].quality = 1.0f;
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    const auto air = tavel::link_air_bits(tavel::encode_link_block(words[k]));
    std::copy_n(air.begin(), tavel::kLinkHeadBits, slots[k].bits.begin() + 254);
    std::copy(air.begin() + tavel::kLinkHeadBits, air.end(), slots[k + 1].bits.begin());
  }
  return slots;
}

inline std::vector<datalink::SlotBits> common_slots(std::span<const Bytes> sdus, std::uint64_t first_position = 1000) {
  return common_slots(common_words(sdus), first_position);
}

}  // namespace orvek::txgen::traffic
