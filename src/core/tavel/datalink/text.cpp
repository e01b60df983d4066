#include "core/tavel/datalink/text.h"

#include <algorithm>
#include <array>
#include <memory>

#include "core/tavel/datalink/codes/date_time.h"
#include "core/tavel/datalink/jis0208_table.h"
#include "core/tavel/datalink/codes/word.h"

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

  CharChains(std::span<const std::uint8_t> p, std::size_t zeros)
      : z_(static_cast<std::uint32_t>(zeros)), nodes_(new Node[zeros + 1]) {
    Node& end = nodes_[z_];
    for (int j = 0; j < kLevels; ++j) end.up[j] = z_;
    for (std::size_t xi = zeros; xi-- > 0;) {
      const auto x = static_cast<std::uint32_t>(xi);
      Node& n = nodes_[x];
      const TextChar ch = decode_text_char(p, x);
      if (ch.width == 0) {
        n = Node{};
        n.last = x;
        n.first_sep = kNone;
        for (int j = 0; j < kLevels; ++j) n.up[j] = z_;
        continue;
      }
      const std::uint32_t sep = ch.cls == CharClass::Separator ? 1 : 0;
      const std::uint32_t eng = ch.cls == CharClass::English ? 1 : 0;
      const std::uint32_t y = x + ch.width;
      if (y >= z_) {
        n.dist = 1;
        n.ends_clean = 1;
        n.last = y;
        n.sum_sep = sep;
        n.sum_eng = eng;
        n.first_sep = sep ? x : kNone;
        for (int j = 0; j < kLevels; ++j) n.up[j] = z_;
        continue;
      }
      const Node& m = nodes_[y];
      n.dist = 1 + m.dist;
      n.ends_clean = m.ends_clean;
      n.last = m.last;
      n.sum_sep = sep + m.sum_sep;
      n.sum_eng = eng + m.sum_eng;
      n.first_sep = sep ? x : m.first_sep;
      n.up[0] = y;
      for (int j = 1; j < kLevels; ++j) n.up[j] = nodes_[n.up[j - 1]].up[j - 1];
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
    const Node& start = nodes_[x0];
    const std::uint32_t d = start.dist;
    std::uint32_t k = count;  // characters decoded
    std::uint32_t seps = start.sum_sep;
    std::uint32_t engs = start.sum_eng;
    FieldEnd result;
    if (count < d) {
      const std::uint32_t node = ancestor(x0, count);
      seps -= nodes_[node].sum_sep;
      engs -= nodes_[node].sum_eng;
      result = {Outcome::Complete, node};
    } else if (count == d) {
      // Every character valid; the chain ends right after them (trailing zeros, or a byte that does not start
      // a character but is the next count).
      result = {Outcome::Complete, start.last};
    } else {
      if (!start.ends_clean) return {};  // an invalid character before the count is reached
      k = d;
      result = {Outcome::Truncated, 0};
    }
    if (seps > 1) return {};
    if (seps == 0) {
      if (engs != 0) return {};
      return result;
    }
    const Node& sep = nodes_[start.first_sep];
    const std::uint32_t idx = d - sep.dist;          // index of the separator among the decoded characters
    if (idx + 1 >= k) return {};                     // the separator is the last character decoded
    if (start.sum_eng != sep.sum_eng) return {};     // English before the separator
    if (engs != k - 1 - idx) return {};              // something else after it
    return result;
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  // The chain from one position to its end. Kept together per position: neighbouring positions are read
  // together, and 2^j characters on lie at most 2^(j+1) bytes away.
  struct Node {
    std::uint32_t dist;        // valid characters from here to the chain's end
    std::uint32_t last;        // position where the chain ends
    std::uint32_t sum_sep;     // separators from here to the end
    std::uint32_t sum_eng;     // English-class characters from here to the end
    std::uint32_t first_sep;   // first separator from here on, or kNone
    std::uint32_t ends_clean;  // 1: the chain ends at trailing zeros; 0: at an invalid character
    std::uint32_t up[kLevels];     // position 2^j characters on (z_ past the end)
  };

  std::uint32_t ancestor(std::uint32_t x, std::uint32_t steps) const {
    for (int j = 0; steps != 0; ++j, steps >>= 1) {
      if (steps & 1) x = nodes_[x].up[j];
    }
    return x;
  }

  std::uint32_t z_;
  std::unique_ptr<Node[]> nodes_;  // left uninitialised: every entry is written before it is read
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

StampText decode_stamp_text(std::span<const std::uint8_t> payload) {
  StampText out;
  auto run = find_text_run(payload);
  if (!run) return out;
  const std::size_t lead = run->start;
  StampHeader header;
  header.leading_hex = bytes_to_hex(payload.first(lead));
  if (lead >= 5) {
    if (const auto f = parse_bcd_datetime(payload.subspan(lead - 5), 5, false)) {
      header.stamp = format_datetime(f->year, f->month, f->day, f->hour, f->minute, f->second);
    }
  }
  out.header = std::move(header);
  auto split = split_text_fields(run->fields);
  out.fields = std::move(split.fields);
  out.text = std::move(split.text);
  return out;
}

json::Value header_json(const std::optional<StampHeader>& header) {
  if (!header) return nullptr;
  json::Object o;
  o.set("leading_hex", header->leading_hex);
  o.set("stamp", header->stamp ? json::Value(*header->stamp) : json::Value(nullptr));
  return o;
}

json::Value fields_json(std::span<const FieldEntry> fields) {
  json::Array a;
  a.reserve(fields.size());
  for (const FieldEntry& f : fields) {
    json::Object o;
    o.set("english", f.english ? json::Value(*f.english) : json::Value(nullptr));
    o.set("japanese", f.japanese);
    o.set("truncated", f.truncated);
    a.push_back(std::move(o));
  }
  return a;
}

}  // namespace orvek::datalink
