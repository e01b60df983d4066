// tavel-decode FILE --direction down|up
// Decodes one channel's complex samples at 38400 S/s (interleaved 32-bit float I/Q) and prints every burst the
// decoder found as a JSON line, followed by the link blocks that consecutive slots carry.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/write.h"
#include "core/tavel/datalink/codes/bits.h"
#include "core/tavel/datalink/codes/word.h"
#include "core/tavel/decode.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/codes/link_fec.h"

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

int usage() {
  std::fprintf(stderr, "usage: tavel-decode FILE --direction down|up\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, direction = "down";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--direction") == 0 && i + 1 < argc) {
      direction = argv[++i];
    } else if (argv[i][0] != '-' && file.empty()) {
      file = argv[i];
    } else {
      return usage();
    }
  }
  if (file.empty() || (direction != "down" && direction != "up")) return usage();

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tavel-decode: cannot open %s\n", file.c_str());
    return 1;
  }
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Sample> samples(raw.size() / sizeof(Sample));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(Sample));

  // Whole recording in 4 s blocks, as the receiving engine hands them over.
  constexpr std::size_t kBlock = 153600;
  std::vector<DecodedBurst> all;
  for (std::size_t start = 0; start < samples.size(); start += kBlock) {
    const std::size_t n = std::min(kBlock, samples.size() - start);
    const auto block = std::span<const Sample>(samples).subspan(start, n);
    auto bursts = direction == "up" ? orvek::tavel::decode_step(block) : orvek::tavel::decode_span(block);
    for (auto& b : bursts) {
      b.position += start / 4;
      all.push_back(std::move(b));
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::optional<orvek::tavel::LinkPayload> link;
    if (i > 0 && all[i - 1].bits.size() >= 336 && all[i].bits.size() >= 336)
      link = orvek::tavel::decode_link_payload({all[i - 1].bits, all[i - 1].position}, {all[i].bits, all[i].position});
    print_burst(all[i], link ? &*link : nullptr);
  }
  return 0;
}
