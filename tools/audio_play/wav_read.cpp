/*
 * Loads a WAV file whole into memory and walks its RIFF chunks to the samples. A chunk named fmt
 * must pass the format check before data is accepted, and the first data chunk ends the walk.
 * Failures come back as text naming the path.
 */
#include "wav_read.h"

#include <fmt/core.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

namespace orvek::audio_play {

namespace {

// Little-endian bytes to a number, last byte first: 40 1f 00 00 gives 0x1f40, which is 8000.
std::uint32_t le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::expected<std::vector<std::int16_t>, std::string> read_speech_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("WAV ファイルを開けません: {}", path.string()));
  const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format("WAV ファイルとして読めません（{}）: {}", why, path.string()));
  };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return bad("RIFF WAVE ではない");

  bool have_fmt = false;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const unsigned char* h = b.data() + at;
    const std::size_t body = at + 8;
    // A writer that streamed the file may leave the data size open (0 or 0xffffffff): read to the end.
    std::size_t size = le(h + 4, 4);
    // Cut to what the file holds, so the reads below stay inside the buffer; the loop condition
    // keeps the subtraction from wrapping.
    if (size > b.size() - body) size = b.size() - body;
    if (std::memcmp(h, "fmt ", 4) == 0) {
      // The last field read below ends at byte 16.
      if (size < 16) return bad("fmt が短い");
      const unsigned char* f = b.data() + body;
      const std::uint32_t tag = le(f, 2), channels = le(f + 2, 2), rate = le(f + 4, 4), bits = le(f + 14, 2);
      if (tag != 1 || channels != 1 || rate != 8000 || bits != 16)
        return std::unexpected(fmt::format(
            "8000 Hz モノラル 16 ビットの PCM ではありません（形式 {}、{} チャンネル、{} Hz、{} ビット）: {}", tag,
            channels, rate, bits, path.string()));
      have_fmt = true;
    } else if (std::memcmp(h, "data", 4) == 0) {
      if (!have_fmt) return bad("data が fmt より前にある");
      // An odd last byte is dropped.
      std::vector<std::int16_t> pcm(size / 2);
      for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(le(b.data() + body + 2 * i, 2)));
      return pcm;
    }
    // A 5-byte body moves on by 6.
    at = body + size + (size & 1);  // chunks are padded to an even length
  }
  return bad(have_fmt ? "data がない" : "fmt がない");
}

}  // namespace orvek::audio_play
