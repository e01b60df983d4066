// qxcelp-decode FRAMES.bin OUT.wav
//
// Decodes a sequence of voice frames into 16-bit mono WAV at 8000 samples per second. FRAMES.bin holds one
// 158-byte record per 40 ms slot, codec bit k in the least significant bit of byte k; a record of 158 bytes
// 0xff stands for a slot without a usable frame.

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "qx_celp/stream.h"
#include "tool_args.h"
#include "tool_files.h"

namespace {

using orvek::qxcelp::FrameBits;
using orvek::qxcelp::kFrameBits;
using orvek::qxcelp::kFrameSamples;

constexpr const char* kTool = "qxcelp-decode";
constexpr const char* kUsage =
    "使い方: qxcelp-decode FRAMES.bin OUT.wav\n"
    "  音声フレーム（40 ms ごとに 158 バイト、バイト k の最下位ビットが符号ビット k、158 バイトすべて 0xff は\n"
    "  フレームなし）を 8000 Hz・16 ビット・モノラルの WAV に復号する。FRAMES.bin に - で標準入力。\n";

// The RIFF size field (data + 36) must fit in 32 bits.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;
constexpr std::uint64_t kFrameBytesOut = kFrameSamples * 2;

void put_le(std::uint8_t* out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

std::array<std::uint8_t, 44> wav_header(std::uint32_t data) {
  std::array<std::uint8_t, 44> h{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  put_le(&h[4], 36 + data, 4);
  put_le(&h[16], 16, 4);
  put_le(&h[20], 1, 2);      // PCM
  put_le(&h[22], 1, 2);      // mono
  put_le(&h[24], 8000, 4);   // samples per second
  put_le(&h[28], 16000, 4);  // bytes per second
  put_le(&h[32], 2, 2);      // block align
  put_le(&h[34], 16, 2);     // bits per sample
  h[36] = 'd', h[37] = 'a', h[38] = 't', h[39] = 'a';
  put_le(&h[40], data, 4);
  return h;
}

int run(const orvek::tools::Args& args) {
  using namespace orvek::tools;
  auto in = InputFile::open(args.positional()[0]);
  if (!in) return failure(kTool, fmt::format("フレームファイルを開けません: {}", in.error()));
  if (in->size() && *in->size() / kFrameBits * kFrameBytesOut > kMaxDataBytes)
    return failure(kTool, fmt::format("{} のフレームは WAV ファイル 1 つに収まりません（最大 {} フレーム）", in->name(),
                                      kMaxDataBytes / kFrameBytesOut));

  OutputSet out;
  // The header is rewritten at the end: a target that cannot be rewound is refused before any work.
  auto wav = out.add(args.positional()[1], true);
  if (!wav) return failure(kTool, fmt::format("WAV ファイルを書けません: {}", wav.error()));
  // The header goes first with zero sizes and is rewritten once they are known.
  if (auto w = out.write(*wav, wav_header(0)); !w) return failure(kTool, fmt::format("WAV ファイルを書けません: {}", w.error()));

  orvek::qxcelp::McelpDecoder decoder;
  // Frames in batches keep memory bounded whatever the input's length.
  constexpr std::size_t kBatch = 1024;
  std::vector<std::uint8_t> bytes(kBatch * kFrameBits);
  std::vector<int16_t> pcm;
  std::vector<std::uint8_t> le;
  std::uint64_t frames = 0, missing = 0, data = 0;
  std::size_t tail = 0;
  for (;;) {
    auto got = in->read(bytes);
    if (!got) return failure(kTool, got.error());
    const std::size_t whole = *got / kFrameBits;
    tail = *got % kFrameBits;
    pcm.clear();
    for (std::size_t k = 0; k < whole; ++k) {
      const std::uint8_t* f = bytes.data() + k * kFrameBits;
      const bool absent = std::all_of(f, f + kFrameBits, [](std::uint8_t b) { return b == 0xff; });
      if (!absent) {
        const auto bad = std::find_if(f, f + kFrameBits, [](std::uint8_t b) { return b > 1; });
        if (bad != f + kFrameBits)
          return failure(kTool, fmt::format("オフセット {} のバイト 0x{:02x} は 0 でも 1 でもありません",
                                            (frames + k) * kFrameBits + static_cast<std::uint64_t>(bad - f), *bad));
      }
      missing += absent;
      orvek::qxcelp::decode_frame(decoder, absent ? std::nullopt : std::optional<FrameBits>(FrameBits(f, kFrameBits)), pcm);
    }
    frames += whole;
    data += pcm.size() * 2;
    if (data > kMaxDataBytes)
      return failure(kTool, fmt::format("フレームが WAV ファイル 1 つに収まりません（最大 {} フレーム）",
                                        kMaxDataBytes / kFrameBytesOut));
    le.resize(pcm.size() * 2);
    for (std::size_t k = 0; k < pcm.size(); ++k) put_le(&le[2 * k], static_cast<std::uint16_t>(pcm[k]), 2);
    if (auto w = out.write(*wav, le); !w) return failure(kTool, fmt::format("WAV ファイルを書けません: {}", w.error()));
    if (*got < bytes.size()) break;
  }
  if (frames == 0) return failure(kTool, fmt::format("{} に 158 バイトのフレームがありません", in->name()));
  if (tail != 0) fmt::print(stderr, "末尾の {} バイトは 158 バイトに満たないので無視します\n", tail);
  if (auto w = out.seek_write(*wav, 0, wav_header(static_cast<std::uint32_t>(data))); !w)
    return failure(kTool, fmt::format("WAV ファイルを書けません: {}", w.error()));
  if (auto c = out.commit(); !c) return failure(kTool, fmt::format("WAV ファイルを書けません: {}", c.error()));
  fmt::print(stderr, "{} フレーム（欠落 {}）から {} サンプルを書きました\n", frames, missing, data / 2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return orvek::tools::run_tool(kTool, kUsage, argc, argv, {}, 2, 2, run);
}
