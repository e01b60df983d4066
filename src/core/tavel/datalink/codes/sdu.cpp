#include "core/tavel/datalink/codes/sdu.h"

#include <algorithm>

#include "core/tavel/datalink/codes/word.h"

namespace orvek::datalink {

namespace {

constexpr std::uint64_t kSlotUnits = 384;
constexpr std::uint64_t kCommonSlack = 3;
constexpr std::uint64_t kDownlinkReach = 15360;  // 40 slots
constexpr std::size_t kMaxSegments = 64;

struct Segment {
  std::uint8_t h;
  std::span<const std::uint8_t> data;  // all D data bytes
  std::uint8_t byte0, byte1, byte2, slot;
};

Segment read_segment(const SduState& st, std::span<const std::uint8_t> word) {
  if (st.common) return Segment{word[0], word.subspan(1, 27), 0, 0, 0, 0};
  return Segment{word[3], word.subspan(4, 24), word[0], word[1], word[2], word_slot_number(word[0])};
}

bool in_range(const SduState& st, std::uint64_t p) {
  if (p <= st.last_position) return false;
  const std::uint64_t gap = p - st.last_position;
  if (st.common) return (gap > kSlotUnits ? gap - kSlotUnits : kSlotUnits - gap) <= kCommonSlack;
  return gap <= kDownlinkReach;
}

bool continues_address(const SduState& st, const Segment& seg) {
  if (st.common) return true;
  const bool first_any = st.first_byte1 == 0 && st.first_byte2 == 0;
  return first_any || word_address_matches(seg.byte1, seg.byte2, st.first_byte1, st.first_byte2);
}

}  // namespace

SduState make_sdu_state(bool common) {
  SduState st;
  st.common = common;
  st.buffer.reserve(kMaxSegments * (common ? 27 : 24));
  return st;
}

std::optional<Sdu> sdu_push_segment(SduState& st, std::uint64_t position, std::span<const std::uint8_t> word) {
  if (word.size() < kLinkWordBytes) return std::nullopt;
  const Segment seg = read_segment(st, word);
  const bool first = (seg.h & 0x80) != 0;
  const bool last = (seg.h & 0x40) != 0;
  const std::uint8_t m = seg.h & 0x3F;
  const std::size_t len = std::min<std::size_t>(m, seg.data.size());

  if (first) {
    st.active = false;
    st.buffer.clear();
    if (last) {
      return Sdu{std::vector<std::uint8_t>(seg.data.begin(), seg.data.begin() + len), position, seg.byte1,
                 seg.byte2, seg.byte0, seg.slot};
    }
    st.active = true;
    st.buffer.assign(seg.data.begin(), seg.data.end());
    st.first_position = position;
    st.first_byte0 = seg.byte0;
    st.first_byte1 = seg.byte1;
    st.first_byte2 = seg.byte2;
    st.first_slot = seg.slot;
    st.last_position = position;
    st.remaining = m;
    return std::nullopt;
  }
  if (!st.active) return std::nullopt;
  // A word of another message (the address of a data word is 0 for any message) is none of this SDU's
  // segments: taking it would join two messages, dropping the buffer would lose this one.
  if (!continues_address(st, seg)) return std::nullopt;

  if (!in_range(st, position)) {
    st.active = false;
    st.buffer.clear();
    return std::nullopt;
  }
  if (st.remaining == 1 && last) {
    st.buffer.insert(st.buffer.end(), seg.data.begin(), seg.data.begin() + len);
    Sdu out{st.buffer, st.first_position, st.first_byte1, st.first_byte2, st.first_byte0, st.first_slot};
    st.active = false;
    st.buffer.clear();
    return out;
  }
  if (st.remaining != 1 && !last && static_cast<int>(seg.h) == static_cast<int>(st.remaining) - 1) {
    st.buffer.insert(st.buffer.end(), seg.data.begin(), seg.data.end());
    st.last_position = position;
    st.remaining = seg.h;
    return std::nullopt;
  }
  // Out of order. A downlink message survives a repeated or stray word; on a common channel segments come
  // in consecutive slots, so the message is broken.
  if (st.common) {
    st.active = false;
    st.buffer.clear();
  }
  return std::nullopt;
}

}  // namespace orvek::datalink
