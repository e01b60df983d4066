// Decoding a 64 KiB -lh5- payload: ours and liblhasa's decoder on the same compressed stream, both
// computing the CRC-16 of the result; and the text-run search on 64 KiB payloads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

extern "C" {
#include <lha_decoder.h>
}

#include "base/build_paths.h"
#include "core/tavel/datalink/lha.h"
#include "core/tavel/datalink/text.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace orvek::datalink;

// The path is built from the source directory, so the benchmark runs from any working directory. A
// file that cannot be opened throws with its name instead of yielding an empty input.
Bytes fixture(const char* name) {
  std::ifstream f(std::string(orvek::build_paths::source_dir) + "/src/core/tavel/datalink/tests/data/lha/" + name,
                  std::ios::binary);
  if (!f) throw std::runtime_error(name);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Members are initialised in declaration order: `stream` is cut from `archive`, so `archive` must
// stay declared first. The stream begins at byte 27 + 7 + 5 = 39.
struct Archive {
  Bytes archive = fixture("big_64k.lzh");
  // Level-1 header of "big.bin": 27 + 7 bytes, then a 5-byte extended header, then the stream.
  Bytes stream = Bytes(archive.begin() + 27 + 7 + 5, archive.end());
  // Decoded length, not the compressed one. Both decoders are told to produce this many bytes, so
  // it must match the fixture.
  std::uint32_t size = 65536;
};

// Loaded on the first call and shared afterwards. Callers fetch it before their timed loop, which
// keeps file reading out of the results.
const Archive& archive() {
  static const Archive a;
  return a;
}

void BM_Lh5_Ours_CheckHeader_64KiB(benchmark::State& state) {
  const auto& a = archive();
  for (auto _ : state) {
    auto r = check_lha_header(a.archive);
    if (!r.detail.crc_ok) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  // Throughput counts decoded bytes in all three decoder benchmarks, so their rates compare
  // directly.
  state.SetBytesProcessed(state.iterations() * a.size);
}

void BM_Lh5_Ours_DecodeCrc_64KiB(benchmark::State& state) {
  const auto& a = archive();
  for (auto _ : state) {
    auto out = lha_decode(a.stream, a.size);
    benchmark::DoNotOptimize(lha_crc16(*out));
  }
  state.SetBytesProcessed(state.iterations() * a.size);
}

// A read cursor over bytes owned elsewhere; the archive must outlive it.
struct Source {
  const std::uint8_t* data;
  std::size_t left;
};

// Input callback for liblhasa. It hands over at most what is left and advances the cursor: with 10
// bytes left and requests of 4, it returns 4, 4, 2, then 0 for the end.
std::size_t feed(void* buf, std::size_t len, void* user) {
  auto* s = static_cast<Source*>(user);
  const std::size_t n = std::min(len, s->left);
  std::memcpy(buf, s->data, n);
  s->data += n;
  s->left -= n;
  return n;
}

void BM_Lh5_Liblhasa_DecodeCrc_64KiB(benchmark::State& state) {
  const auto& a = archive();
  char name[] = "-lh5-";
  LHADecoderType* type = lha_decoder_for_name(name);
  Bytes out(a.size);
  for (auto _ : state) {
    // Decoding uses up both the cursor and the decoder, so each iteration makes new ones, and
    // their setup is part of the time.
    Source src{a.stream.data(), a.stream.size()};
    LHADecoder* d = lha_decoder_new(type, feed, &src, a.size);
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop collects them. A zero return ends
    // it, and the length check below then catches short output.
    while (got < a.size) {
      const std::size_t n = lha_decoder_read(d, out.data() + got, a.size - got);
      if (n == 0) break;
      got += n;
    }
    if (got != a.size) state.SkipWithError("liblhasa decode failed");
    benchmark::DoNotOptimize(lha_decoder_get_crc(d));
    lha_decoder_free(d);
  }
  state.SetBytesProcessed(state.iterations() * a.size);
}

void BM_FindTextRun_64KiB_Decompressed(benchmark::State& state) {
  const Bytes p = fixture("big.bin");
  for (auto _ : state) benchmark::DoNotOptimize(find_text_run(p));
  state.SetBytesProcessed(state.iterations() * p.size());
}

// Every offset starts a valid 176-character field: the worst case for a search that re-decodes per start.
void BM_FindTextRun_64KiB_Hostile(benchmark::State& state) {
  const Bytes p(65536, 0xB0);
  for (auto _ : state) benchmark::DoNotOptimize(find_text_run(p));
  state.SetBytesProcessed(state.iterations() * p.size());
}

}  // namespace

BENCHMARK(BM_Lh5_Ours_CheckHeader_64KiB);
BENCHMARK(BM_Lh5_Ours_DecodeCrc_64KiB);
BENCHMARK(BM_Lh5_Liblhasa_DecodeCrc_64KiB);
BENCHMARK(BM_FindTextRun_64KiB_Decompressed);
BENCHMARK(BM_FindTextRun_64KiB_Hostile);
