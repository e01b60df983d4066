#include "core/tavel/datalink/text.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/tavel/datalink/jis0208_table.h"

namespace orvek::datalink {

std::optional<char32_t> jis_to_char(std::uint8_t hi, std::uint8_t lo) {
  if (hi < 0x21 || hi > 0x7E || lo < 0x21 || lo > 0x7E) return std::nullopt;
  // Excluded rows and the fixed codes are applied in the generated table.
  const char16_t cp = kJis0208ToUnicode[(hi - 0x21) * 94 + (lo - 0x21)];
  if (cp == 0) return std::nullopt;
  return static_cast<char32_t>(cp);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

constexpr char32_t kSeparator = 0x1F;

enum class CharClass : std::uint8_t { Invalid, Separator, English, Japanese, Single };

struct TextChar {
  char32_t cp = 0;
  std::uint8_t width = 0;  // 0 when invalid
  CharClass cls = CharClass::Invalid;
};

constexpr TextChar kInvalid{};

bool in_high(std::uint8_t b) { return b >= 0xA1 && b <= 0xFE; }

TextChar single_byte(std::uint8_t c) {
  if (c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E)) return {c, 1, CharClass::Single};
  return kInvalid;
}

// The character at x (x < p.size()), by the rows of the coding table in order.
TextChar decode_text_char(std::span<const std::uint8_t> p, std::size_t x) {
  const std::uint8_t c = p[x];
  if (x + 1 >= p.size()) return single_byte(c);
  const std::uint8_t b = p[x + 1];
  if (c == 0x2A && b == 0x6B) return {kSeparator, 2, CharClass::Separator};
  if (c == 0xAA) {
    if (!in_high(b)) return kInvalid;
    switch (b) {
      case 0xE0: return {0x0020, 2, CharClass::English};
      case 0xE5: return {0x014C, 2, CharClass::English};
      case 0xE8: return {0x016B, 2, CharClass::English};
      case 0xEA: return {0x014D, 2, CharClass::English};
      default: return {0xFFFD, 2, CharClass::English};
    }
  }
  if (c == 0xA9) {
    if (!in_high(b)) return kInvalid;
    return {static_cast<char32_t>(b - 0x80), 2, CharClass::English};
  }
  if (in_high(c) && in_high(b)) {
    const auto ch = jis_to_char(static_cast<std::uint8_t>(c - 0x80), static_cast<std::uint8_t>(b - 0x80));
    if (!ch) return kInvalid;
    return {*ch, 2, CharClass::Japanese};
  }
  if (c == 0x8E && b >= 0xA1 && b <= 0xDF) return {static_cast<char32_t>(b + 0xFEC0), 2, CharClass::Japanese};
  return single_byte(c);
}

// Everything from `zeros` to the end of the payload is zero bytes: a field start or character position at or
// past it ends the run or truncates the field.
std::size_t trailing_zero_start(std::span<const std::uint8_t> p) {
  std::size_t z = p.size();
  while (z > 0 && p[z - 1] == 0) --z;
  return z;
}

// Decodes the field whose count byte is at p (p < zeros). Used only on the winning run, so cost is
// proportional to the run.
TextField decode_field(std::span<const std::uint8_t> payload, std::size_t zeros, std::size_t& pos) {
  TextField f;
  const unsigned count = payload[pos++];
  for (unsigned i = 0; i < count; ++i) {
    if (pos >= zeros) {
      f.truncated = true;
      break;
    }
    const TextChar ch = decode_text_char(payload, pos);
    append_utf8(f.text, ch.cp);
    pos += ch.width;
  }
  return f;
}

// Chains of characters. From any position x the characters decode one after another along x -> x + width;
// every field is a stretch of `count` steps along such a chain. The tables below hold, per position, what the
// chain from there looks like up to its end (trailing zeros or an invalid character), so that each field start
// is judged in O(log count) instead of re-decoding its characters.
class CharChains {
 public:
  static constexpr int kLevels = 8;  // 2^8 > 255, the largest count

  CharChains(std::span<const std::uint8_t> p, std::size_t zeros) : z_(static_cast<std::uint32_t>(zeros)) {
    const std::size_t n = zeros + 1;
    data_.assign(n * (6 + kLevels), 0);
    for (int i = 0; i < 6 + kLevels; ++i) cols_[i] = data_.data() + i * n;
    for (int j = 0; j < kLevels; ++j) up(j)[z_] = z_;
    for (std::size_t xi = zeros; xi-- > 0;) {
      const auto x = static_cast<std::uint32_t>(xi);
      const TextChar ch = decode_text_char(p, x);
      if (ch.width == 0) {
        dist()[x] = 0;
        ends_clean()[x] = 0;
        last()[x] = x;
        sum_sep()[x] = 0;
        sum_eng()[x] = 0;
        first_sep()[x] = kNone;
        for (int j = 0; j < kLevels; ++j) up(j)[x] = z_;
        continue;
      }
      const std::uint32_t sep = ch.cls == CharClass::Separator ? 1 : 0;
      const std::uint32_t eng = ch.cls == CharClass::English ? 1 : 0;
      const std::uint32_t y = x + ch.width;
      if (y >= z_) {
        dist()[x] = 1;
        ends_clean()[x] = 1;
        last()[x] = y;
        sum_sep()[x] = sep;
        sum_eng()[x] = eng;
        first_sep()[x] = sep ? x : kNone;
        up(0)[x] = z_;
      } else {
        dist()[x] = 1 + dist()[y];
        ends_clean()[x] = ends_clean()[y];
        last()[x] = last()[y];
        sum_sep()[x] = sep + sum_sep()[y];
        sum_eng()[x] = eng + sum_eng()[y];
        first_sep()[x] = sep ? x : first_sep()[y];
        up(0)[x] = y;
      }
      for (int j = 1; j < kLevels; ++j) up(j)[x] = up(j - 1)[up(j - 1)[x]];
    }
  }

  enum class Outcome { Fail, Complete, Truncated };
  struct FieldEnd {
    Outcome outcome = Outcome::Fail;
    std::size_t next = 0;  // start of the next field when complete
  };

  // Judges the field whose count byte is at p (p < zeros): its characters, the class rule, where it ends.
  FieldEnd field_at(std::span<const std::uint8_t> payload, std::uint32_t p) const {
    const std::uint32_t count = payload[p];
    const std::uint32_t x0 = p + 1;
    if (count == 0) return {Outcome::Complete, x0};
    if (x0 >= z_) return {Outcome::Truncated, 0};
    const std::uint32_t d = dist()[x0];
    std::uint32_t k = count;  // characters decoded
    std::uint32_t seps = 0;
    std::uint32_t engs = 0;
    FieldEnd result;
    if (count < d) {
      const std::uint32_t node = ancestor(x0, count);
      seps = sum_sep()[x0] - sum_sep()[node];
      engs = sum_eng()[x0] - sum_eng()[node];
      result = {Outcome::Complete, node};
    } else if (count == d) {
      // Every character valid; the chain ends right after them (trailing zeros, or a byte that does not start
      // a character but is the next count).
      seps = sum_sep()[x0];
      engs = sum_eng()[x0];
      result = {Outcome::Complete, last()[x0]};
    } else {
      if (!ends_clean()[x0]) return {};  // an invalid character before the count is reached
      k = d;
      seps = sum_sep()[x0];
      engs = sum_eng()[x0];
      result = {Outcome::Truncated, 0};
    }
    if (seps > 1) return {};
    if (seps == 0) {
      if (engs != 0) return {};
      return result;
    }
    const std::uint32_t sep = first_sep()[x0];
    const std::uint32_t idx = d - dist()[sep];  // index of the separator among the decoded characters
    if (idx + 1 >= k) return {};             // the separator is the last character decoded
    if (sum_eng()[x0] != sum_eng()[sep]) return {};  // English before the separator
    if (engs != k - 1 - idx) return {};              // something else after it
    return result;
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  std::uint32_t ancestor(std::uint32_t x, std::uint32_t steps) const {
    for (int j = 0; steps != 0; ++j, steps >>= 1) {
      if (steps & 1) x = up(j)[x];
    }
    return x;
  }

  std::uint32_t* dist() const { return cols_[0]; }        // valid characters from x to the chain's end
  std::uint32_t* ends_clean() const { return cols_[1]; }  // 1: the chain ends at trailing zeros; 0: invalid
  std::uint32_t* last() const { return cols_[2]; }        // position where the chain ends
  std::uint32_t* sum_sep() const { return cols_[3]; }     // separators from x to the end
  std::uint32_t* sum_eng() const { return cols_[4]; }     // English-class characters from x to the end
  std::uint32_t* first_sep() const { return cols_[5]; }   // first separator from x on, or kNone
  std::uint32_t* up(int j) const { return cols_[6 + j]; } // position 2^j characters on (z_ at the end)

  std::uint32_t z_;
  std::vector<std::uint32_t> data_;
  std::array<std::uint32_t*, 6 + kLevels> cols_{};
};

}  // namespace

std::optional<TextRun> find_text_run(std::span<const std::uint8_t> payload) {
  const std::size_t zeros = trailing_zero_start(payload);
  if (zeros == 0) return std::nullopt;
  const CharChains chains(payload, zeros);

  // Runs from every field start, right to left: the run from p is its first field plus the run from where
  // that field ends, so each start is judged once.
  constexpr std::uint32_t kFail = 0xFFFFFFFF;
  std::vector<std::uint32_t> run_fields(zeros);
  std::vector<std::uint32_t> run_end(zeros);
  const auto rest = [&](std::size_t q, std::uint32_t& fields, std::uint32_t& end) {
    if (q >= zeros) {
      fields = 0;
      end = static_cast<std::uint32_t>(q);
    } else {
      fields = run_fields[q];
      end = run_end[q];
    }
  };
  for (std::size_t pi = zeros; pi-- > 0;) {
    const auto p = static_cast<std::uint32_t>(pi);
    const auto f = chains.field_at(payload, p);
    switch (f.outcome) {
      case CharChains::Outcome::Fail:
        run_fields[p] = kFail;
        break;
      case CharChains::Outcome::Truncated:
        run_fields[p] = 1;
        run_end[p] = static_cast<std::uint32_t>(payload.size());
        break;
      case CharChains::Outcome::Complete: {
        std::uint32_t fields = 0;
        std::uint32_t end = 0;
        rest(f.next, fields, end);
        run_fields[p] = fields == kFail ? kFail : fields + 1;
        run_end[p] = end;
        break;
      }
    }
  }

  std::optional<std::size_t> best;
  for (std::size_t s = 0; s < zeros; ++s) {
    if (payload[s] == 0 || run_fields[s] == kFail) continue;
    if (!best || run_fields[s] > run_fields[*best] ||
        (run_fields[s] == run_fields[*best] && run_end[s] - s > run_end[*best] - *best)) {
      best = s;
    }
  }
  if (!best) return std::nullopt;

  TextRun run;
  run.start = *best;
  run.end = run_end[*best];
  std::size_t pos = *best;
  for (std::uint32_t i = 0; i < run_fields[*best]; ++i) run.fields.push_back(decode_field(payload, zeros, pos));
  return run;
}

SplitFields split_text_fields(std::span<const TextField> fields) {
  SplitFields out;
  bool first = true;
  for (const TextField& f : fields) {
    FieldEntry e;
    e.truncated = f.truncated;
    const auto cut = f.text.find(static_cast<char>(kSeparator));
    if (cut == std::string::npos) {
      e.japanese = f.text;
    } else {
      e.japanese = f.text.substr(0, cut);
      e.english = f.text.substr(cut + 1);
    }
    if (!e.japanese.empty()) {
      if (!first) out.text += " / ";
      out.text += e.japanese;
      first = false;
    }
    out.fields.push_back(std::move(e));
  }
  return out;
}

namespace {

// Stand-ins for the shared hex and date-time helpers until they land beside this file.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0x0F]);
  }
  return s;
}

// YY MM DD hh mm in BCD (2000s), checked as a calendar date-time and written as text.
std::optional<std::string> stamp_text(std::span<const std::uint8_t, 5> b) {
  std::array<unsigned, 5> v{};
  for (std::size_t i = 0; i < 5; ++i) {
    if ((b[i] >> 4) > 9 || (b[i] & 0x0F) > 9) return std::nullopt;
    v[i] = (b[i] >> 4) * 10u + (b[i] & 0x0Fu);
  }
  const unsigned year = 2000 + v[0];
  const unsigned month = v[1];
  const unsigned day = v[2];
  if (month < 1 || month > 12 || day < 1 || v[3] > 23 || v[4] > 59) return std::nullopt;
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > max_day) return std::nullopt;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:00", year, month, day, v[3], v[4]);
  return std::string(buf);
}

}  // namespace

StampText decode_stamp_text(std::span<const std::uint8_t> payload) {
  StampText out;
  auto run = find_text_run(payload);
  if (!run) return out;
  const std::size_t lead = run->start;
  StampHeader header;
  header.leading_hex = hex_of(payload.first(lead));
  if (lead >= 5) header.stamp = stamp_text(payload.subspan(lead - 5).first<5>());
  out.header = std::move(header);
  auto split = split_text_fields(run->fields);
  out.fields = std::move(split.fields);
  out.text = std::move(split.text);
  return out;
}

}  // namespace orvek::datalink
