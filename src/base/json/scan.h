#pragma once
// Finding the end of a run of string bytes that need no attention, eight bytes at a time.

#include <cstdint>
#include <cstring>

namespace orvek::json::detail {

// Advances `p` over bytes that are not '"', not '\\', not below 0x20 and, when `ascii_only`, below 0x80; stops
// at the first byte of a word that holds one of those (the caller looks at the rest byte by byte).
inline const char* skip_plain_words(const char* p, const char* end, bool ascii_only) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t slash = w ^ (ones * '\\');
    // Flags a zero byte in `quote` or `slash`, and a byte below 0x20; a borrow can only flag bytes above a
    // byte that is flagged anyway.
    std::uint64_t special = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w);
    if (ascii_only) special |= w;
    if (special & highs) break;
    p += 8;
  }
  return p;
}

}  // namespace orvek::json::detail
