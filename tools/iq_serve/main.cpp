// iq-serve --rtl-tcp HOST:PORT FILE.cu8 [--once]
// Plays a .cu8 recording as an rtl_tcp server on a loopback address, flat out, and prints each command its
// clients send as a JSON line.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/write.h"
#include "rtl_tcp_server.h"
#include "tool_args.h"

namespace {

using namespace orvek;

constexpr const char* kTool = "iq-serve";
constexpr const char* kUsage =
    "usage: iq-serve --rtl-tcp HOST:PORT FILE.cu8 [--once]\n"
    "  Serves the recording as an rtl_tcp server: listens on HOST:PORT (a loopback address, 127.0.0.1 or [::1];\n"
    "  port 0 takes a free one), sends each client the 12-byte header and then the file's bytes as fast as the\n"
    "  client takes them, and closes the connection at the end of the file. Prints {\"listening\": ADDRESS} first,\n"
    "  then one JSON line per command a client sends (opcode, name, value). --once: serve one client, then exit.\n";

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
  w.key("value");
  // The frequency correction is signed on the wire.
  if (c.opcode == 0x05) w.i64(static_cast<std::int32_t>(c.value));
  else w.u64(c.value);
  w.end_object();
  print(line);
}

int run(const tools::Args& args) {
  using namespace orvek::tools;
  if (!args.has("--rtl-tcp")) return usage_error(kTool, kUsage, "--rtl-tcp HOST:PORT is required");
  auto where = iqserve::split_host_port(*args.value("--rtl-tcp"));
  if (!where) return usage_error(kTool, kUsage, fmt::format("--rtl-tcp: {}", where.error()));
  auto server = iqserve::RtlTcpServer::listen(where->first, where->second);
  if (!server) return usage_error(kTool, kUsage, fmt::format("--rtl-tcp {}", server.error()));
  const std::string& path = args.positional()[0];
  std::FILE* probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) return failure(kTool, fmt::format("{}: {}", path, std::strerror(errno)));
  std::fclose(probe);
  {
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.key("listening");
    w.string((*server)->address());
    w.end_object();
    print(line);
  }
  do {
    // Each client gets the recording from its start, read as it is sent.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return failure(kTool, fmt::format("{}: {}", path, std::strerror(errno)));
    std::vector<std::uint8_t> buffer(1 << 16);
    bool read_failed = false;
    auto next = [&]() -> std::span<const std::uint8_t> {
      const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
      if (n == 0 && std::ferror(file.get())) read_failed = true;
      return std::span<const std::uint8_t>(buffer.data(), n);
    };
    if (auto r = (*server)->serve_one(next, print_command); !r) return failure(kTool, r.error());
    if (read_failed) return failure(kTool, fmt::format("{}: read error", path));
  } while (!args.has("--once"));
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr tools::OptionSpec kOptions[] = {{"--rtl-tcp"}, {"--once", false}};
  return tools::run_tool(kTool, kUsage, argc, argv, kOptions, 1, 1, run);
}
