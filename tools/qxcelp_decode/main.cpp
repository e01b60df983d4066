// qxcelp-decode FRAMES.bin OUT.wav
//
// Decodes a sequence of voice frames into 16-bit mono WAV at 8000 samples per second. FRAMES.bin holds one
// 158-byte record per 40 ms slot, codec bit k in the least significant bit of byte k; a record of 158 bytes
// 0xff stands for a slot without a usable frame.

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "qx_celp/stream.h"

namespace {

using orvek::qxcelp::FrameBits;
using orvek::qxcelp::kFrameBits;

void put_le(std::vector<char>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::vector<char> wav_bytes(const std::vector<int16_t>& pcm) {
  const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
  std::vector<char> out;
  out.reserve(44 + data);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put_le(out, 36 + data, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(out, 16, 4);
  put_le(out, 1, 2);         // PCM
  put_le(out, 1, 2);         // mono
  put_le(out, 8000, 4);      // samples per second
  put_le(out, 16000, 4);     // bytes per second
  put_le(out, 2, 2);         // block align
  put_le(out, 16, 2);        // bits per sample
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_le(out, data, 4);
  for (int16_t s : pcm) put_le(out, static_cast<uint16_t>(s), 2);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "使い方: qxcelp-decode FRAMES.bin OUT.wav\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fmt::print(stderr, "フレームファイルを開けません: {}\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() % kFrameBits != 0) {
    fmt::print(stderr, "末尾の {} バイトは 158 バイトに満たないので無視します\n", bytes.size() % kFrameBits);
  }

  orvek::qxcelp::McelpDecoder decoder;
  std::vector<int16_t> pcm;
  std::size_t frames = 0, missing = 0;
  for (std::size_t off = 0; off + kFrameBits <= bytes.size(); off += kFrameBits, ++frames) {
    const FrameBits frame(bytes.data() + off, kFrameBits);
    const bool absent = std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0xff; });
    missing += absent;
    orvek::qxcelp::decode_frame(decoder, absent ? std::nullopt : std::optional<FrameBits>(frame), pcm);
  }

  const std::vector<char> wav = wav_bytes(pcm);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  if (!out || !out.write(wav.data(), static_cast<std::streamsize>(wav.size())) || !out.flush()) {
    fmt::print(stderr, "WAV ファイルを書けません: {}\n", argv[2]);
    return 1;
  }
  fmt::print(stderr, "{} フレーム（欠落 {}）から {} サンプルを書きました\n", frames, missing, pcm.size());
  return 0;
}
