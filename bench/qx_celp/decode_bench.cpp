// One 40 ms voice frame through the speech decoder, next to bcg729 decoding 40 ms (four 10 ms G.729 frames)
// of the same speech.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "base/build_paths.h"
#include "qx_celp/stream.h"

#ifdef ORVEK_HAVE_BCG729
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#endif

namespace {

using orvek::qxcelp::FrameBits;
using orvek::qxcelp::kFrameBits;

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The good frames of the speech fixture.
std::vector<std::vector<uint8_t>> speech_frames() {
  const std::vector<uint8_t> bytes =
      read_file((std::string(orvek::build_paths::source_dir) + "/src/qx_celp/tests/data/speech_frames.bin").c_str());
  std::vector<std::vector<uint8_t>> frames;
  for (std::size_t off = 0; off + kFrameBits <= bytes.size(); off += kFrameBits) {
    std::vector<uint8_t> f(bytes.begin() + off, bytes.begin() + off + kFrameBits);
    if (!std::all_of(f.begin(), f.end(), [](uint8_t b) { return b == 0xff; })) frames.push_back(std::move(f));
  }
  return frames;
}

// A decoder past its start-up buffer, fed the fixture's frames in a loop.
struct RunningDecoder {
  std::vector<std::vector<uint8_t>> frames = speech_frames();
  orvek::qxcelp::McelpDecoder decoder;
  std::vector<int16_t> out;
  std::size_t next = 0;

  RunningDecoder() {
    out.reserve(64 * 320);
    for (int k = 0; k < 3; ++k) good();
  }
  void good() { decode_frame(decoder, FrameBits(frames[next++ % frames.size()].data(), kFrameBits), out); }
};

void BM_QxcelpDecodeFrame(benchmark::State& state) {
  RunningDecoder r;
  for (auto _ : state) {
    r.out.clear();
    r.good();
    benchmark::DoNotOptimize(r.out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QxcelpDecodeFrame);

// A missing slot followed by a good frame: one concealed and one decoded frame.
void BM_QxcelpConcealedAndDecodedFrame(benchmark::State& state) {
  RunningDecoder r;
  for (auto _ : state) {
    r.out.clear();
    decode_frame(r.decoder, std::nullopt, r.out);
    r.good();
    benchmark::DoNotOptimize(r.out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QxcelpConcealedAndDecodedFrame);

#ifdef ORVEK_HAVE_BCG729
void BM_Bcg729Decode40ms(benchmark::State& state) {
  // G.729 frames encoded by bcg729 from the speech the fixture decodes to.
  const std::vector<uint8_t> raw =
      read_file((std::string(orvek::build_paths::source_dir) + "/src/qx_celp/tests/data/speech_golden.pcm").c_str());
  std::vector<int16_t> pcm(raw.size() / 2);
  for (std::size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<int16_t>(raw[2 * k] | (raw[2 * k + 1] << 8));
  bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
  std::vector<std::array<uint8_t, 10>> bits;
  for (std::size_t off = 0; off + 80 <= pcm.size(); off += 80) {
    std::array<uint8_t, 10> b{};
    uint8_t len = 0;
    bcg729Encoder(enc, pcm.data() + off, b.data(), &len);
    bits.push_back(b);
  }
  closeBcg729EncoderChannel(enc);

  bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
  std::array<int16_t, 320> out{};
  std::size_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k, ++i) bcg729Decoder(dec, bits[i % bits.size()].data(), 10, 0, 0, 0, out.data() + 80 * k);
    benchmark::DoNotOptimize(out.data());
  }
  closeBcg729DecoderChannel(dec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bcg729Decode40ms);
#endif

}  // namespace
