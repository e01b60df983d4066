// iq-serve --rtl-tcp HOST:PORT FILE.cu8 [--once]
// iq-serve --spyserver HOST:PORT [--format U8|I16|I24|F32] [faults] FILE.cu8 [--once]
// Plays a .cu8 recording as an rtl_tcp server or a SpyServer on a loopback address, flat out, and prints each
// command its clients send as a JSON line.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/write.h"
#include "rtl_tcp_server.h"
#include "base/read_file.h"
#include "sdr/cu8.h"
#include "spyserver_server.h"
#include "tool_args.h"

namespace {

using namespace orvek;

// Replays one recording to network clients over either of two protocols, chosen in run. Both paths
// check the options, start listening, try the file, announce the address and then serve clients
// one after another. Each client gets a fresh FileChunks, from which the server pulls bytes
// through a callback, while a second callback turns the client's commands into JSON lines. Those
// lines are flushed singly, so a process driving the tool can read the address before it connects
// and follow commands as they come.
constexpr const char* kTool = "iq-serve";
constexpr const char* kUsage =
    "usage: iq-serve --rtl-tcp HOST:PORT FILE.cu8 [--once]\n"
    "       iq-serve --spyserver HOST:PORT [--format U8|I16|I24|F32] [--force-format N] [--no-control]\n"
    "                [--gap-every N] [--close-after N] [--silence-after N] [--change-info-after N] FILE.cu8 [--once]\n"
    "  Serves the recording as an rtl_tcp server: listens on HOST:PORT (a loopback address, 127.0.0.1 or [::1];\n"
    "  port 0 takes a free one), sends each client the 12-byte header and then the file's bytes as fast as the\n"
    "  client takes them, and closes the connection at the end of the file. Prints {\"listening\": ADDRESS} first,\n"
    "  then one JSON line per command a client sends (opcode, name, value). --once: serve one client, then exit.\n"
    "  --spyserver: serves it as a SpyServer instead: a receiver whose maximum rate is the recording's (from its side\n"
    "  file) with no decimation stages, a client sync, then once the client enables streaming the file's bytes as\n"
    "  numbered IQ messages of 16384 samples in the format it asked for (I16 as (b - 128) x 256, I24 as\n"
    "  (b - 128) x 65536, F32 as (b - 128) / 128, U8 as they are). Prints {\"command\": \"hello\", ...} and\n"
    "  {\"setting\": ID, \"name\": ..., \"value\": V} per command. Scripted faults: --format forces a format;\n"
    "  --force-format N puts any number in the description's forced-format field; --no-control refuses control;\n"
    "  --gap-every N skips a sequence number after every N messages; after N messages --close-after closes the\n"
    "  connection, --silence-after sends nothing more but keeps it open, --change-info-after sends a description\n"
    "  with twice the rate.\n";

// puts adds the line break. Without the flush, output to a pipe would sit in the buffer, and a
// reader waiting for the listening line would never learn where to connect.
void print(const std::string& line) {
  std::puts(line.c_str());
  std::fflush(stdout);
}

void print_command(const iqserve::ReceivedCommand& c) {
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("opcode");
  w.u64(c.opcode);
  w.key("name");
  w.string(iqserve::command_name(c.opcode));
  // Opcode 0x05 is reinterpreted as two's complement: a received 0xFFFFFFFB prints as -5, not
  // 4294967291. Other values stay unsigned, so one above 2147483647 does not turn negative.
  w.key("value");
  // The frequency correction is signed on the wire.
  if (c.opcode == 0x05) w.i64(static_cast<std::int32_t>(c.value));
  else w.u64(c.value);
  w.end_object();
  print(line);
}

// The views point at string literals and so stay valid for good. An unlisted id is still
// identifiable in the output, since the caller prints the number beside the name.
std::string_view setting_name(std::uint32_t id) {
  switch (id) {
    case 0: return "streaming_mode";
    case 1: return "streaming_enabled";
    case 2: return "gain";
    case 100: return "iq_format";
    case 101: return "iq_frequency";
    case 102: return "iq_decimation";
    case 103: return "iq_digital_gain";
    default: return "unknown";
  }
}

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters: 00 01 00 00 gives 256. Widening before the shift keeps a top byte of 0x80 or more out
// of the sign bit of an int. The caller must make sure that four bytes are there.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

void print_spy_command(const iqserve::SpyClientCommand& c) {
  std::string line;
  json::Writer w(line);
  w.begin_object();
  // The first four bytes are the version and all the rest is the name, so a body of exactly four
  // gives an empty name. The size test has to come before le32 reads them.
  if (c.type == 0 && c.body.size() >= 4) {
    w.key("command");
    w.string("hello");
    w.key("version");
    w.u64(le32(c.body.data()));
    w.key("name");
    w.string(std::string(c.body.begin() + 4, c.body.end()));
  } else if (c.type == 2 && c.body.size() == 8) {
    // Two little-endian words, id and then value: a body starting 65 00 00 00 is id 101,
    // "iq_frequency".
    const std::uint32_t id = le32(c.body.data());
    w.key("setting");
    w.u64(id);
    w.key("name");
    w.string(setting_name(id));
    w.key("value");
    w.u64(le32(c.body.data() + 4));
  } else {
    // Also takes hello and setting messages of the wrong size. Type and length are reported
    // without reading the body, so a short one cannot cause a read past its end.
    w.key("command");
    w.u64(c.type);
    w.key("bytes");
    w.u64(c.body.size());
  }
  w.end_object();
  print(line);
}

void print_listening(const std::string& address) {
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("listening");
  w.string(address);
  w.end_object();
  print(line);
}

// Each client gets the recording from its start, read as it is sent.
class FileChunks {
 public:
  // A failed fopen leaves a null pointer, for which fclose is not run, so errno still holds the
  // reason when the caller builds its message.
  explicit FileChunks(const std::string& path) : file_(std::fopen(path.c_str(), "rb"), &std::fclose) {}
  // Must be checked before next, which hands the pointer straight to fread.
  bool open() const { return file_ != nullptr; }
  bool failed() const { return failed_; }
  // Returns up to 65536 bytes as a view of buffer_, which the following call overwrites. A file of
  // 100000 bytes comes as 65536, then 34464, then an empty span. Empty means the end of the file
  // or a read error, and failed tells the two apart. Bytes read just before an error are still
  // handed out.
  std::span<const std::uint8_t> next() {
    const std::size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_.get());
    if (n == 0 && std::ferror(file_.get())) failed_ = true;
    return std::span<const std::uint8_t>(buffer_.data(), n);
  }

 private:
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1 << 16);
  bool failed_ = false;
};

// Called from run once --spyserver is known to be present, so its value can be dereferenced
// without a test.
int run_spyserver(const tools::Args& args) {
  using namespace orvek::tools;
  auto where = iqserve::split_host_port(*args.value("--spyserver"));
  if (!where) return usage_error(kTool, kUsage, fmt::format("--spyserver: {}", where.error()));
  iqserve::SpyScript script;
  if (auto v = args.value("--format")) {
    const auto f = iqserve::spy_wire_format(*v);
    if (!f) return usage_error(kTool, kUsage, fmt::format("--format: not U8, I16, I24 or F32: {}", *v));
    script.forced_format = static_cast<std::uint32_t>(*f);
  }
  struct Count {
    const char* option;
    std::uint64_t* field;
  };
  // Kept apart from the script because a plain 0 here could mean either "not given" or "format 0";
  // args.has settles which.
  std::uint64_t forced = 0;
  for (const Count& c : {Count{"--gap-every", &script.gap_every}, Count{"--close-after", &script.close_after},
                         Count{"--silence-after", &script.silence_after},
                         Count{"--change-info-after", &script.change_info_after}, Count{"--force-format", &forced}}) {
    // An option that is not given leaves its field at the script's own default. Numbers are capped
    // at 32 bits, so the later cast of forced loses nothing.
    if (auto v = args.value(c.option)) {
      auto n = whole_number(c.option, *v, 0xFFFFFFFFu);
      if (!n) return usage_error(kTool, kUsage, n.error());
      *c.field = *n;
    }
  }
  // Comes after --format and so wins when both are given. Testing for the option rather than for a
  // nonzero number lets --force-format 0 through.
  if (args.has("--force-format")) script.forced_format = static_cast<std::uint32_t>(forced);
  script.no_control = args.has("--no-control");
  const std::string& path = args.positional()[0];
  // A .cu8 file is bare samples with no rate in it, and the receiver description needs one. The
  // rtl_tcp path announces no rate and so does without the side file.
  const auto side = sdr::find_sidecar(path);
  if (!side) return failure(kTool, fmt::format("{}: no side file with the recording's rate", path));
  auto text = read_text_file(*side);
  if (!text) return failure(kTool, fmt::format("{}: {}", side->string(), text.error()));
  auto sidecar = sdr::read_sidecar(*text);
  if (!sidecar) return failure(kTool, fmt::format("{}: {}", side->string(), sidecar.error().display()));
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well. The
  // upper bound keeps lround within a 32-bit long, and twice the rate, as --change-info-after
  // sends, still fits in 32 unsigned bits.
  if (!(sidecar->sample_rate >= 1 && sidecar->sample_rate <= 2147483647.0))
    return failure(kTool, fmt::format("{}: a rate this server cannot describe", side->string()));
  script.max_rate = static_cast<std::uint32_t>(std::lround(sidecar->sample_rate));
  auto server = iqserve::SpyServerScript::listen(where->first, where->second);
  if (!server) return usage_error(kTool, kUsage, fmt::format("--spyserver {}", server.error()));
  // A trial open, closed again at once: an unreadable path is reported before the address is
  // announced, not when the first client connects.
  if (!FileChunks(path).open()) return failure(kTool, fmt::format("{}: {}", path, std::strerror(errno)));
  print_listening((*server)->address());
  // Serves at least one client and, without --once, goes on until something fails. Opening inside
  // the loop starts each client at the first byte.
  do {
    FileChunks file(path);
    if (!file.open()) return failure(kTool, fmt::format("{}: {}", path, std::strerror(errno)));
    if (auto r = (*server)->serve_one(script, [&] { return file.next(); }, print_spy_command); !r)
      return failure(kTool, r.error());
    // To the server a read error looks like the end of the file, so it can report success on a
    // truncated recording; this check catches that.
    if (file.failed()) return failure(kTool, fmt::format("{}: read error", path));
  } while (!args.has("--once"));
  return kExitOk;
}

int run(const tools::Args& args) {
  using namespace orvek::tools;
  // Decided first, so the code below deals with rtl_tcp alone and can refuse the SpyServer options
  // outright.
  if (args.has("--spyserver")) {
    if (args.has("--rtl-tcp")) return usage_error(kTool, kUsage, "--rtl-tcp and --spyserver exclude each other");
    return run_spyserver(args);
  }
  // Without this, a fault option given with --rtl-tcp would be ignored, and the user would take an
  // ordinary run for a faulty one.
  for (const char* o : {"--format", "--force-format", "--no-control", "--gap-every", "--close-after", "--silence-after",
                        "--change-info-after"})
    if (args.has(o)) return usage_error(kTool, kUsage, fmt::format("{} needs --spyserver", o));
  if (!args.has("--rtl-tcp")) return usage_error(kTool, kUsage, "--rtl-tcp HOST:PORT or --spyserver HOST:PORT is required");
  auto where = iqserve::split_host_port(*args.value("--rtl-tcp"));
  if (!where) return usage_error(kTool, kUsage, fmt::format("--rtl-tcp: {}", where.error()));
  auto server = iqserve::RtlTcpServer::listen(where->first, where->second);
  if (!server) return usage_error(kTool, kUsage, fmt::format("--rtl-tcp {}", server.error()));
  const std::string& path = args.positional()[0];
  if (!FileChunks(path).open()) return failure(kTool, fmt::format("{}: {}", path, std::strerror(errno)));
  print_listening((*server)->address());
  do {
    FileChunks file(path);
    if (!file.open()) return failure(kTool, fmt::format("{}: {}", path, std::strerror(errno)));
    // The callback holds file by reference, which works because serve_one finishes with the client
    // before file leaves scope.
    if (auto r = (*server)->serve_one([&] { return file.next(); }, print_command); !r) return failure(kTool, r.error());
    if (file.failed()) return failure(kTool, fmt::format("{}: read error", path));
  } while (!args.has("--once"));
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr tools::OptionSpec kOptions[] = {
      {"--rtl-tcp"},          {"--once", false},  {"--spyserver"},     {"--format"},
      {"--force-format"},     {"--no-control", false}, {"--gap-every"}, {"--close-after"},
      {"--silence-after"},    {"--change-info-after"}};
  // Exactly one positional argument is required, which is what lets both paths take
  // positional()[0] unchecked.
  return tools::run_tool(kTool, kUsage, argc, argv, kOptions, 1, 1, run);
}
