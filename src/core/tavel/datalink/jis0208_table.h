#pragma once
// JIS X 0208 code to Unicode, generated from glibc's EUC-JP converter by scripts/gen_jis0208.py.

#include <array>
#include <cstddef>

namespace orvek::datalink {

inline constexpr std::size_t kJis0208Codes = 94 * 94;

// Index (row - 0x21) * 94 + (cell - 0x21) for row and cell in 0x21..0x7E; 0 means no character.
extern const std::array<char16_t, kJis0208Codes> kJis0208ToUnicode;

}  // namespace orvek::datalink
