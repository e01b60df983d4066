// tavel-decode FILE --direction down|up
// Decodes one channel's complex samples at 38400 S/s (interleaved 32-bit float I/Q) and prints every burst the
// decoder found as a JSON line, followed by the link blocks that consecutive slots carry.

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/write.h"
#include "core/tavel/datalink/codes/bits.h"
#include "core/tavel/datalink/codes/word.h"
#include "core/tavel/decode.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/codes/link_fec.h"
#include "tool_args.h"
#include "tool_files.h"

namespace {

using orvek::tavel::DecodedBurst;
using orvek::tavel::Sample;

void print_burst(const DecodedBurst& b, const orvek::tavel::LinkPayload* link) {
  std::string line;
  orvek::json::Writer w(line);
  w.begin_object();
  w.key("position");
  w.u64(b.position);
  w.key("class");
  w.u64(b.burst_class);
  w.key("slot_type");
  if (const auto t = orvek::tavel::slot_type_from_pattern(b.bits)) w.u64(*t);
  else if (b.slot_type) w.u64(*b.slot_type);
  else w.null();
  w.key("midamble");
  w.f32(b.midamble);
  w.key("code_ok");
  w.boolean(b.code_ok);
  w.key("corrected");
  w.u64(b.corrected);
  w.key("bits");
  w.string(orvek::datalink::bits_to_hex(b.bits));
  w.key("link_verified");
  w.boolean(link != nullptr);
  if (link) {
    w.key("link_payload");
    w.string(orvek::datalink::bytes_to_hex(link->data));
  }
  w.end_object();
  std::puts(line.c_str());
}

constexpr const char* kUsage =
    "usage: tavel-decode FILE --direction down|up\n"
    "  Decodes one channel's baseband (interleaved 32-bit float I/Q at 38400 S/s; FILE may be - for standard\n"
    "  input) in 4 s blocks and prints every burst as a JSON line.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace orvek::tools;
  static constexpr OptionSpec kOptions[] = {{"--direction"}};
  return run_tool("tavel-decode", kUsage, argc, argv, kOptions, 1, 1, [](const Args& args) {
    const std::string direction = args.value("--direction").value_or("down");
    if (direction != "down" && direction != "up")
      return usage_error("tavel-decode", kUsage, "--direction must be down or up");
    auto in = InputFile::open(args.positional()[0]);
    if (!in) return failure("tavel-decode", in.error());

    // The recording is decoded in 4 s blocks, as the receiving engine hands them over, so memory stays bounded
    // by the block whatever the file's length.
    constexpr std::size_t kBlock = 153600;
    constexpr std::uint64_t kSlotReach = 387;  // one slot and the timing slack, in 4-sample units
    std::vector<Sample> samples(kBlock);
    const std::span<std::uint8_t> raw(reinterpret_cast<std::uint8_t*>(samples.data()), kBlock * sizeof(Sample));
    // The bursts of the last slot's length, for the link blocks they start: the slot before a burst need not be
    // the record printed just before it (a busy uplink interleaves slots of neighbouring grids).
    std::deque<DecodedBurst> recent;
    std::uint64_t total = 0;
    std::size_t tail_bytes = 0;
    for (;;) {
      auto got = in->read(raw);
      if (!got) return failure("tavel-decode", got.error());
      const std::size_t n = *got / sizeof(Sample);
      tail_bytes = *got % sizeof(Sample);
      if (n == 0) break;
      const auto block = std::span<const Sample>(samples.data(), n);
      auto bursts = direction == "up" ? orvek::tavel::decode_step(block) : orvek::tavel::decode_span(block);
      for (auto& b : bursts) {
        b.position += total / 4;
        while (!recent.empty() && recent.front().position + kSlotReach < b.position) recent.pop_front();
        std::optional<orvek::tavel::LinkPayload> link;
        for (auto p = recent.rbegin(); !link && p != recent.rend(); ++p)
          link = orvek::tavel::decode_link_payload({p->bits, p->position}, {b.bits, b.position});
        print_burst(b, link ? &*link : nullptr);
        recent.push_back(std::move(b));
      }
      total += n;
      if (n < kBlock) break;
    }
    if (total == 0)
      return failure("tavel-decode", fmt::format("{} holds no sample (8 bytes each: 32-bit float I and Q)", in->name()));
    if (tail_bytes != 0)
      fmt::print(stderr, "tavel-decode: the last {} bytes of {} are not a whole sample and were ignored\n", tail_bytes,
                 in->name());
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : failure("tavel-decode", "cannot write the output");
  });
}
