#include "core/tavel/datalink/lha.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace orvek::datalink {

namespace {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

// Bits most significant first over the data followed by four zero bytes. Past those the reader keeps
// returning zeros; a read beyond them is detected by `overrun()`, which the decoder checks before it
// accepts a block or the result (every loop is bounded by the output size, so checking late is safe).
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data)
      : data_(data.data()), size_(data.size()), limit_bits_((static_cast<std::uint64_t>(data.size()) + 4) * 8) {}

  // Makes at least 56 bits available.
  void refill() {
    if (next_ + 8 <= size_) {
      std::uint64_t w;
      std::memcpy(&w, data_ + next_, 8);
      w = __builtin_bswap64(w);
      buf_ |= w >> count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      const std::uint64_t b = next_ < size_ ? data_[next_] : 0;
      buf_ |= b << (56 - count_);
      count_ += 8;
      ++next_;
    }
  }
  void ensure(unsigned n) {
    if (count_ < n) refill();
  }
  // n in 1..32, with n bits available.
  std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(buf_ >> (64 - n)); }
  void skip(unsigned n) {
    buf_ <<= n;
    count_ -= n;
  }
  // n in 0..16.
  std::uint32_t read(unsigned n) {
    if (n == 0) return 0;
    ensure(n);
    const std::uint32_t v = peek(n);
    skip(n);
    return v;
  }
  bool overrun() const { return static_cast<std::uint64_t>(next_) * 8 - count_ > limit_bits_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
  std::uint64_t buf_ = 0;
  unsigned count_ = 0;
  std::uint64_t limit_bits_;
};

// Canonical code of the stream: symbols get consecutive codes by (length, symbol). Lookup is a first-level
// table of kLutBits, then one range test per longer length. The lengths are not trusted: in an over-full
// code the codes that come out wider than their length never match (the assignment stays prefix-free), and
// in an incomplete one some bit strings match nothing; either way this gives the same symbol after the same
// number of bits as matching one bit at a time, and fails where no code of up to 16 bits matches.
template <int kLutBits, int kMaxSymbols>
class CodeTable {
 public:
  static constexpr int kMaxLen = 16;

  void set_fixed(std::uint32_t symbol) {
    fixed_ = true;
    fixed_symbol_ = symbol;
  }

  // lengths: one per symbol; 0 means no code, above 16 never matches.
  void build(std::span<const std::uint8_t> lengths) {
    fixed_ = false;
    std::array<std::uint32_t, kMaxLen + 2> count{};
    for (std::uint8_t len : lengths) {
      if (len >= 1 && len <= kMaxLen) ++count[len];
    }
    std::uint32_t off = 0;
    std::uint32_t code = 0;
    for (int l = 1; l <= kMaxLen; ++l) {
      offset_[l] = off;
      count_[l] = count[l];
      first_[l] = code;
      off += count[l];
      code = (code + count[l]) << 1;
    }
    std::array<std::uint32_t, kMaxLen + 2> fill = offset_;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      const std::uint8_t len = lengths[s];
      if (len >= 1 && len <= kMaxLen) sorted_[fill[len]++] = static_cast<std::uint16_t>(s);
    }
    lut_.fill(0);
    for (int l = 1; l <= kLutBits; ++l) {
      for (std::uint32_t i = 0; i < count_[l]; ++i) {
        const std::uint32_t c = first_[l] + i;
        if (c >= (1u << l)) break;
        const std::uint32_t entry = (static_cast<std::uint32_t>(sorted_[offset_[l] + i]) << 5) | l;
        const std::uint32_t start = c << (kLutBits - l);
        std::fill_n(lut_.begin() + start, 1u << (kLutBits - l), entry);
      }
    }
  }

  // The next symbol, or -1 when no code matches within 16 bits.
  int decode(BitReader& r) const {
    if (fixed_) return static_cast<int>(fixed_symbol_);
    r.ensure(kMaxLen);
    const std::uint32_t bits = r.peek(kMaxLen);
    const std::uint32_t e = lut_[bits >> (kMaxLen - kLutBits)];
    if (e != 0) {
      r.skip(e & 31);
      return static_cast<int>(e >> 5);
    }
    for (int l = kLutBits + 1; l <= kMaxLen; ++l) {
      const std::uint32_t v = (bits >> (kMaxLen - l)) - first_[l];
      if (v < count_[l]) {
        r.skip(static_cast<unsigned>(l));
        return sorted_[offset_[l] + v];
      }
    }
    return -1;
  }

 private:
  bool fixed_ = false;
  std::uint32_t fixed_symbol_ = 0;
  std::array<std::uint32_t, 1u << kLutBits> lut_{};  // (symbol << 5) | length; 0: no code this short
  std::array<std::uint32_t, kMaxLen + 2> first_{};
  std::array<std::uint32_t, kMaxLen + 2> count_{};
  std::array<std::uint32_t, kMaxLen + 2> offset_{};
  std::array<std::uint16_t, kMaxSymbols> sorted_{};
};

constexpr int kLiteralSymbols = 510;  // 256 bytes + copy lengths 3..256
constexpr int kPositionSymbols = 14;
constexpr int kLengthSymbols = 19;
constexpr std::uint8_t kNoCode = 17;  // any length above 16
constexpr std::size_t kMaxCopy = 511 - 253;  // the largest one-symbol literal table gives 511

using LiteralTable = CodeTable<10, kLiteralSymbols>;
using SmallTable = CodeTable<8, kLengthSymbols>;

std::uint8_t clamp_length(std::uint32_t v) { return v > 16 ? kNoCode : static_cast<std::uint8_t>(v); }

// Code lengths of the length-code and position tables: 3 bits, 7 extended by a run of 1 bits.
bool read_code_lengths(BitReader& r, int n, unsigned nbit, bool with_skip, SmallTable& out) {
  const std::uint32_t k = r.read(nbit);
  if (k == 0) {
    out.set_fixed(r.read(nbit));
    return true;
  }
  std::array<std::uint8_t, kLengthSymbols> lengths{};
  const std::uint32_t limit = std::min<std::uint32_t>(k, static_cast<std::uint32_t>(n));
  std::uint32_t i = 0;
  while (i < limit) {
    std::uint32_t v = r.read(3);
    if (v == 7) {
      // Past the data the reader yields zeros, so this ends; the count is clamped, never wrapped.
      while (r.read(1) == 1) {
        if (v < 1000) ++v;
        if (r.overrun()) return false;
      }
    }
    lengths[i] = clamp_length(v);
    if (with_skip && i == 2) {
      i = 3 + r.read(2);
    } else {
      ++i;
    }
  }
  out.build(std::span(lengths).first(static_cast<std::size_t>(n)));
  return true;
}

bool read_literal_table(BitReader& r, const SmallTable& lengths_code, LiteralTable& out) {
  const std::uint32_t k = r.read(9);
  if (k == 0) {
    out.set_fixed(r.read(9));
    return true;
  }
  std::array<std::uint8_t, kLiteralSymbols> lengths{};
  const std::uint32_t limit = std::min<std::uint32_t>(k, kLiteralSymbols);
  std::uint32_t i = 0;
  while (i < limit) {
    const int s = lengths_code.decode(r);
    if (s < 0) return false;
    if (s == 0) {
      i += 1;
    } else if (s == 1) {
      i += r.read(4) + 3;
    } else if (s == 2) {
      i += r.read(9) + 20;
    } else {
      lengths[i] = clamp_length(static_cast<std::uint32_t>(s - 2));
      ++i;
    }
  }
  out.build(lengths);
  return true;
}

// Appends `len` bytes copied from `dist + 1` bytes back; positions before the output's start read as spaces.
inline void copy_match(std::uint8_t* out, std::size_t& pos, std::size_t dist, std::size_t len) {
  if (dist < pos) {
    const std::uint8_t* src = out + pos - 1 - dist;
    std::uint8_t* dst = out + pos;
    if (dist == 0) {
      std::memset(dst, *src, len);
    } else if (dist + 1 >= 8) {
      // Eight bytes at a time; the slack behind the output absorbs the last chunk's overshoot.
      for (std::size_t i = 0; i < len; i += 8) std::memcpy(dst + i, src + i, 8);
    } else {
      for (std::size_t i = 0; i < len; ++i) dst[i] = src[i];
    }
    pos += len;
    return;
  }
  for (std::size_t i = 0; i < len; ++i, ++pos) out[pos] = dist < pos ? out[pos - 1 - dist] : 0x20;
}

}  // namespace

std::uint16_t lha_crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

std::optional<std::vector<std::uint8_t>> lha_decode(std::span<const std::uint8_t> data, std::uint32_t size) {
  if (size > kLhaMaxOriginalSize) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (size == 0) return out;
  // Room for a last copy running past the end, plus the chunked copy's overshoot.
  out.resize(size + kMaxCopy + 8);
  std::uint8_t* o = out.data();
  std::size_t pos = 0;

  BitReader r(data);
  SmallTable lengths_code;
  LiteralTable literals;
  SmallTable positions;
  while (pos < size) {
    std::uint32_t symbols = r.read(16);
    if (symbols == 0) return std::nullopt;
    if (!read_code_lengths(r, kLengthSymbols, 5, true, lengths_code)) return std::nullopt;
    if (!read_literal_table(r, lengths_code, literals)) return std::nullopt;
    if (!read_code_lengths(r, kPositionSymbols, 4, false, positions)) return std::nullopt;
    if (r.overrun()) return std::nullopt;
    for (; symbols > 0 && pos < size; --symbols) {
      r.refill();
      const int c = literals.decode(r);
      if (c < 0) return std::nullopt;
      if (c < 256) {
        o[pos++] = static_cast<std::uint8_t>(c);
        continue;
      }
      const int j = positions.decode(r);
      if (j < 0) return std::nullopt;
      std::size_t dist = static_cast<std::size_t>(j);
      if (j >= 2) dist = (std::size_t{1} << (j - 1)) + r.read(static_cast<unsigned>(j - 1));
      copy_match(o, pos, dist, static_cast<std::size_t>(c - 253));
    }
    if (r.overrun()) return std::nullopt;
  }
  out.resize(size);
  return out;
}

namespace {

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (static_cast<std::uint32_t>(p[1]) << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}

LhaResult failed(LhaDetail detail, std::string error) {
  detail.error = std::move(error);
  return {std::move(detail), std::nullopt};
}

}  // namespace

LhaResult check_lha_header(std::span<const std::uint8_t> payload) {
  static constexpr std::uint8_t kMethod[] = {'-', 'l', 'h', '5', '-'};
  LhaDetail detail;
  const auto hit = std::search(payload.begin(), payload.end(), std::begin(kMethod), std::end(kMethod));
  if (hit == payload.end() || hit - payload.begin() < 2) return failed(detail, "no -lh5- header");

  const std::size_t h = static_cast<std::size_t>(hit - payload.begin()) - 2;
  const std::uint8_t* hdr = payload.data() + h;
  const std::uint64_t avail = payload.size() - h;
  detail.method = "-lh5-";
  if (avail < 27) return failed(detail, "header truncated");

  const std::uint32_t packed = le32(hdr + 7);
  const std::uint32_t original = le32(hdr + 11);
  detail.packed_size = packed;
  detail.original_size = original;

  const unsigned level = hdr[20];
  if (level != 1) return failed(detail, fmt::format("level {} unsupported", level));
  const std::uint64_t name_len = hdr[21];
  if (hdr[0] != name_len + 25 || avail < name_len + 27) return failed(detail, "header size mismatch");

  std::uint64_t ext = le16(hdr + 25 + name_len);
  std::uint64_t p = 27 + name_len;
  std::uint64_t remaining = packed;
  while (ext != 0) {
    if (ext < 3 || ext > remaining || p + ext > avail) return failed(detail, "bad extended header");
    remaining -= ext;
    p += ext;
    ext = le16(hdr + p - 2);
  }
  if (original > kLhaMaxOriginalSize) return failed(detail, "original size too large");
  if (p + remaining > avail) return failed(detail, "compressed data truncated");

  auto bytes = lha_decode(payload.subspan(h + p, remaining), original);
  if (!bytes) return failed(detail, "compressed data is invalid");
  detail.crc_ok = lha_crc16(*bytes) == le16(hdr + 22 + name_len);
  return {std::move(detail), std::move(bytes)};
}

json::Value lha_detail_json(const LhaDetail& d) {
  json::Object o;
  o.set("crc_ok", d.crc_ok);
  o.set("method", d.method ? json::Value(*d.method) : json::Value(nullptr));
  o.set("original_size", d.original_size ? json::Value(*d.original_size) : json::Value(nullptr));
  o.set("packed_size", d.packed_size ? json::Value(*d.packed_size) : json::Value(nullptr));
  if (d.error) o.set("error", *d.error);
  return o;
}

}  // namespace orvek::datalink
