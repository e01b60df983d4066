// datalink-decode [FILE] [--direction down|up|common] [--start STAMP]
// Prints the data-link records of a data channel (downlink, the default, or uplink) or of a common channel as
// JSON lines. Input (FILE or standard input), one item per line, the two forms mixed freely:
//   - a burst as tavel-decode prints it: {"position": …, "bits": "<hex, 4 bits per digit>", "midamble": …};
//     bursts are paired into link blocks exactly as the receiver does; idle bursts (class 0) are passed over,
//     and on an uplink channel unusable ones (class 2) with less than 3/4 of their sync symbols matching;
//   - a link word as hexadecimal: 28 bytes (56 digits), or a whole 42-byte link block (84 digits), which must
//     pass its check. Words are taken as consecutive slot pairs, 384 units apart (downlink only: the other
//     channels' records need the bits around the link block).
// Lines that are neither, and empty lines, are skipped with a note on standard error; a line longer than any input
// form ends the run there as a failure. A burst's reception time
// is the recording's start (STAMP as side files carry it, YYYYMMDD_HHMMSSmmm UTC; the Unix epoch by default) plus
// its position: uplink reports are taken only within five minutes of the time they carry.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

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
// Silence between uplink bursts matches about half the sync symbols; a burst's slots, turned or not, all.
constexpr double kUplinkSyncFloor = 0.75;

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
    "usage: datalink-decode [FILE] [--direction down|up|common] [--start YYYYMMDD_HHMMSSmmm]\n"
    "  Prints the data-link records of a channel as JSON lines: a downlink data channel (the default), an uplink\n"
    "  data channel or a common channel. Reads FILE (or standard input when it is missing or -): bursts as\n"
    "  tavel-decode prints them, or, on a downlink channel, link words (56 hex digits) or link blocks (84).\n"
    "  --start: the recording's start (UTC, as its side file's started_utc), from which bursts are timed.\n";

// A line longer than this is no input form (the longest, a burst line, is well under a kilobyte): the input is
// not what the tool reads, and reading stops there rather than running through whatever follows.
constexpr std::size_t kMaxLine = 1 << 20;

int run(const tools::Args& args) {
  auto in = tools::InputFile::open(args.positional().empty() ? std::string("-") : args.positional()[0]);
  if (!in) return tools::failure("datalink-decode", in.error());

  const std::string direction = args.value("--direction").value_or("down");
  double start = 0;
  if (const auto s = args.value("--start")) {
    const auto at = tools::utc_stamp_seconds(*s);
    if (!at) return tools::usage_error("datalink-decode", kUsage, "--start must read YYYYMMDD_HHMMSSmmm");
    start = *at;
  }
  const bool uplink = direction == "up";
  DatalinkState state{DownlinkState{}};
  if (uplink) {
    state = UplinkState{};
  } else if (direction == "common") {
    state = CommonState{};
  } else if (direction != "down") {
    return tools::usage_error("datalink-decode", kUsage, "--direction must be down, up or common");
  }
  std::uint64_t next_word_position = 0;
  std::vector<std::uint8_t> buf(1 << 16);
  std::string raw;
  std::size_t line_no = 0;
  auto handle = [&](const std::string& text) {
    ++line_no;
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
      // Only data bursts reach the data link: idle slots (class 0) carry nothing. Between uplink bursts the
      // uplink step reports the silence as unusable slots (class 2) with about half their sync symbols
      // matching; handed on, each would pair with the next burst's first slot and keep the data link from
      // finding that slot's phase map, so they are passed over.
      const json::Value* cls = v->find("class");
      const double burst_class = cls && cls->is_number() ? cls->to_f64() : 1.0;
      const double sync_share = quality && quality->is_number() ? quality->to_f64() : 1.0;
      if (burst_class == 0.0) return;
      if (uplink && burst_class == 2.0 && sync_share < kUplinkSyncFloor) return;
      SlotBits slot{std::move(*b), pos->as_u64(), quality && quality->is_number() ? static_cast<float>(quality->to_f64()) : 1.0f};
      const double time = start + static_cast<double>(slot.position) / kUnitsPerSecond;
      for (const auto& r : datalink_ingest(state, slot, time)) print(r);
      next_word_position = slot.position + kSlotUnits;
      return;
    }
    if (!std::holds_alternative<DownlinkState>(state)) {
      std::fprintf(stderr, "datalink-decode: line %zu: not a burst (link words are read on a downlink channel)\n", line_no);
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
    const WordContext c{next_word_position, start + static_cast<double>(next_word_position) / kUnitsPerSecond,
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
      } else if (raw.size() < kMaxLine) {
        raw += ch;
      } else {
        std::fflush(stdout);
        return tools::failure("datalink-decode", fmt::format("line {}: longer than any input form", line_no + 1));
      }
    }
    if (*got < buf.size()) break;
  }
  if (!raw.empty()) handle(raw);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : tools::failure("datalink-decode", "cannot write the output");
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr orvek::tools::OptionSpec kOptions[] = {{"--direction"}, {"--start"}};
  return orvek::tools::run_tool("datalink-decode", kUsage, argc, argv, kOptions, 0, 1, run);
}
