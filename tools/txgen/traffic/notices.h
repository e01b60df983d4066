#pragma once
// Notice messages as the network sends them: single full-layout notices and the parts of multi-part ones,
// with their checksums.

#include <cstdint>
#include <vector>

#include "txgen/traffic/downlink_words.h"

namespace orvek::txgen::traffic {

// JIS X 0208 codes of a few characters, in the 8-bit second-byte form the notice decoder pairs.
inline const Bytes kJisA = {0x23, 0xC1};    // Ａ
inline const Bytes kJisB = {0x23, 0xC2};    // Ｂ
inline const Bytes kJisC = {0x23, 0xC3};    // Ｃ
inline const Bytes kJisAbc = {0x23, 0xC1, 0x23, 0xC2, 0x23, 0xC3};

inline void put(Bytes& b, std::size_t at, const Bytes& v) { std::copy(v.begin(), v.end(), b.begin() + at); }

inline void seal_sum(Bytes& b, std::size_t from) {
  std::uint32_t s = 0;
  for (std::size_t i = from; i + 2 < b.size(); ++i) s = (s + b[i]) & 0xFFFF;
  b[b.size() - 2] = static_cast<std::uint8_t>(s >> 8);
  b[b.size() - 1] = static_cast<std::uint8_t>(s);
}

// A single notice of n bytes (n >= 126): layout 0x10, message id 0xabcd, title and body text as given.
inline Bytes single_notice(std::size_t n, const Bytes& title, const Bytes& body, std::uint8_t layout = 0x10) {
  Bytes b(n, 0);
  b[0] = 0x01;
  b[1] = static_cast<std::uint8_t>(n - 2);
  b[3] = 0x00, b[4] = 0xaf, b[5] = 0x07;  // class code 00af, formation 07
  b[8] = 0xab, b[9] = 0xcd;
  b[10] = layout, b[11] = 0x01, b[12] = 0x55;
  b[13] = 0x15;
  put(b, 14, {0x3E, 0x70, 0x4A, 0x73});  // 情報
  b[18] = 0x01, b[19] = 0x23;
  b[28] = 0x80, b[29] = 0x12, b[30] = 0x34, b[31] = 13;  // 1234M
  // Text fields are padded with ideographic spaces, as the network sends them.
  for (std::size_t i : {64u, 97u, 108u})
    for (std::size_t j = i; j < i + (i == 64 ? 32u : 8u); ++j) b[j] = 0x21;
  put(b, 64, title);
  put(b, 124, body);
  seal_sum(b, 34);
  return b;
}

// Part (group, part) of a notice of `groups` groups, `parts` parts in this group, carrying `body` after the
// 16-byte part header (part (1, 1): notice fields from offset 16, body from 127). The checksum bytes of the
// notice are left for seal_parts.
inline Bytes notice_part(unsigned group, unsigned groups, unsigned part, unsigned parts, const Bytes& body,
                         std::uint8_t id_low = 0xcd) {
  const bool first = group == 1 && part == 1;
  const std::size_t start = first ? 127 : 16;
  const bool last = group == groups && part == parts;
  Bytes b(start + body.size() + (last ? 2 : 0), 0);
  b[0] = 0x01;
  b[1] = static_cast<std::uint8_t>(b.size() - 2);
  b[2] = 0x01;
  b[8] = 0xab, b[9] = id_low;
  b[10] = static_cast<std::uint8_t>(group), b[11] = static_cast<std::uint8_t>(groups);
  b[12] = static_cast<std::uint8_t>(part << 4 | parts);
  b[13] = 0x10, b[14] = 0x01, b[15] = 0x55;
  put(b, start, body);
  return b;
}

// Writes the checksum of the whole notice (part (1, 1) from byte 37, the others from 16) into the last part.
inline void seal_parts(std::vector<Bytes>& parts_in_order) {
  std::uint32_t s = 0;
  for (std::size_t k = 0; k < parts_in_order.size(); ++k) {
    const Bytes& p = parts_in_order[k];
    const std::size_t from = k == 0 ? 37 : 16;
    const std::size_t to = k + 1 == parts_in_order.size() ? p.size() - 2 : p.size();
    for (std::size_t i = from; i < to; ++i) s = (s + p[i]) & 0xFFFF;
  }
  Bytes& last = parts_in_order.back();
  last[last.size() - 2] = static_cast<std::uint8_t>(s >> 8);
  last[last.size() - 1] = static_cast<std::uint8_t>(s);
}

}  // namespace orvek::txgen::traffic
