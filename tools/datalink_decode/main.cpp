// datalink-decode [FILE]
// Prints the data-link records of a downlink channel as JSON lines. Input (FILE or standard input), one item
// per line, the two forms mixed freely:
//   - a burst as tavel-decode prints it: {"position": …, "bits": "<hex, 4 bits per digit>", "midamble": …};
//     bursts are paired into link blocks exactly as the receiver does;
//   - a link word as hexadecimal: 28 bytes (56 digits), or a whole 42-byte link block (84 digits), which must
//     pass its check. Words are taken as consecutive slot pairs, 384 units apart.
// Lines that are neither, and empty lines, are skipped with a note on standard error.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "core/tavel/datalink/downlink_parser.h"
#include "core/tavel/datalink/ingest.h"
#include "core/tavel/codes/link_fec.h"
#include "tool_args.h"
#include "tool_files.h"

namespace {

using namespace orvek;
using namespace orvek::datalink;

constexpr double kUnitsPerSecond = 9600.0;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int a = hex_digit(s[i]), b = hex_digit(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(a << 4 | b));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_bits(std::string_view s) {
  std::vector<std::uint8_t> out;
  out.reserve(s.size() * 4);
  for (char c : s) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(d >> k & 1));
  }
  return out;
}

void print(const DatalinkRecord& r) {
  static constexpr const char* kDir[] = {"down", "up", "common"};
  json::Object o;
  o.set("kind", json::Value(r.kind));
  o.set("summary", json::Value(r.summary));
  o.set("detail", r.detail);
  o.set("position", json::Value(r.position));
  o.set("dir", json::Value(kDir[r.dir < 3 ? r.dir : 0]));
  std::string line = json::write_compact(json::Value(std::move(o)));
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

constexpr const char* kUsage =
    "usage: datalink-decode [FILE]\n"
    "  Prints the data-link records of a downlink channel as JSON lines. Reads FILE (or standard input when it\n"
    "  is missing or -): bursts as tavel-decode prints them, or link words (56 hex digits) or link blocks (84).\n";

// Longer lines cannot be any input form; they are skipped without holding them in memory.
constexpr std::size_t kMaxLine = 1 << 20;

int run(const tools::Args& args) {
  auto in = tools::InputFile::open(args.positional().empty() ? std::string("-") : args.positional()[0]);
  if (!in) return tools::failure("datalink-decode", in.error());

  DatalinkState state{DownlinkState{}};
  std::uint64_t next_word_position = 0;
  std::vector<std::uint8_t> buf(1 << 16);
  std::string raw;
  bool overlong = false;
  std::size_t line_no = 0;
  auto handle = [&](const std::string& text) {
    ++line_no;
    if (overlong) {
      std::fprintf(stderr, "datalink-decode: line %zu: longer than any input form\n", line_no);
      return;
    }
    const std::string line = trim(text);
    if (line.empty()) return;
    if (line[0] == '{') {
      const auto v = json::parse(line);
      const json::Value* pos = v ? v->find("position") : nullptr;
      const json::Value* bits = v ? v->find("bits") : nullptr;
      const json::Value* quality = v ? v->find("midamble") : nullptr;
      std::optional<std::vector<std::uint8_t>> b;
      if (bits && bits->is_string()) b = hex_bits(bits->as_string());
      if (!pos || pos->kind() != json::Kind::u64 || !b) {
        std::fprintf(stderr, "datalink-decode: line %zu: not a burst\n", line_no);
        return;
      }
      SlotBits slot{std::move(*b), pos->as_u64(), quality && quality->is_number() ? static_cast<float>(quality->to_f64()) : 1.0f};
      const double time = static_cast<double>(slot.position) / kUnitsPerSecond;
      for (const auto& r : datalink_ingest(state, slot, time)) print(r);
      next_word_position = slot.position + kSlotUnits;
      return;
    }
    auto bytes = hex_bytes(line);
    if (bytes && bytes->size() == tavel::kLinkBlockBytes) {
      std::array<std::uint8_t, tavel::kLinkBlockBytes> block;
      std::copy(bytes->begin(), bytes->end(), block.begin());
      const auto checked = tavel::check_link_block(block, {});
      if (!checked.present) {
        std::fprintf(stderr, "datalink-decode: line %zu: link block fails its check\n", line_no);
        return;
      }
      bytes->assign(checked.bytes.begin(), checked.bytes.begin() + kLinkWordBytes);
    }
    if (!bytes || bytes->size() != kLinkWordBytes) {
      std::fprintf(stderr, "datalink-decode: line %zu: neither a burst nor a link word\n", line_no);
      return;
    }
    LinkWord w;
    std::copy(bytes->begin(), bytes->end(), w.begin());
    const WordContext c{next_word_position, static_cast<double>(next_word_position) / kUnitsPerSecond,
                        word_slot_number(w[0])};
    next_word_position += kSlotUnits;
    for (const auto& r : parse_downlink(std::get<DownlinkState>(state), c, w)) print(r);
  };
  for (;;) {
    auto got = in->read(buf);
    if (!got) return tools::failure("datalink-decode", got.error());
    for (std::size_t i = 0; i < *got; ++i) {
      const char ch = static_cast<char>(buf[i]);
      if (ch == '\n') {
        handle(raw);
        raw.clear();
        overlong = false;
      } else if (raw.size() < kMaxLine) {
        raw += ch;
      } else {
        overlong = true;
      }
    }
    if (*got < buf.size()) break;
  }
  if (!raw.empty() || overlong) handle(raw);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : tools::failure("datalink-decode", "cannot write the output");
}

}  // namespace

int main(int argc, char** argv) {
  return orvek::tools::run_tool("datalink-decode", kUsage, argc, argv, {}, 0, 1, run);
}
