/*
 * Times the voice-frame and code-word decoders on fixed inputs that are prepared before each timed
 * loop. The three voice benchmarks start from the same damaged frame, so the bare Viterbi search,
 * the full frame decode and libfec's decoder can be compared directly. The code-word benchmarks
 * time decoding with zero, one or two flipped bits, and the syndrome on its own.
 */
#include <benchmark/benchmark.h>
extern "C" {
#include <fec.h>
}

#include <array>
#include <random>
#include <vector>

#include "core/tavel/codes/code.h"
#include "core/tavel/codes/voice_frame.h"

namespace {

using namespace orvek::tavel;

std::array<std::uint8_t, voice_frame_bits> noisy_frame(int flips) {
  std::mt19937 rng(5);
  std::array<std::uint8_t, voice_uncoded_bits> uncoded{};
  std::array<std::uint8_t, voice_payload_bits> payload{};
  for (auto& b : uncoded) b = rng() & 1U;
  for (auto& b : payload) b = rng() & 1U;
  auto w = encode_voice_frame(uncoded, payload);
  const auto& table = voice_puncture_table();
  // Flips land 15 steps apart: six of them hit steps 3, 18, 33, 48, 63 and 78 of 94. They use the
  // first bit of a step because that one is sent at every step, while the second may be punctured.
  for (int k = 0; k < flips; ++k) w[table[static_cast<std::size_t>(15 * k + 3) % voice_steps].first] ^= 1U;
  return w;
}

void BM_ViterbiDecodeVoice(benchmark::State& state) {
  const auto w = noisy_frame(6);
  for (auto _ : state) {
    auto bits = viterbi_decode_voice(w);
    benchmark::DoNotOptimize(bits);
  }
}
BENCHMARK(BM_ViterbiDecodeVoice);

void BM_DecodeVoiceFrame(benchmark::State& state) {
  const auto w = noisy_frame(6);
  std::array<std::uint8_t, voice_slot_bits> earlier{}, later{};
  place_voice_frame(w, earlier, later);
  for (auto _ : state) {
    auto f = decode_voice_frame(earlier, later, state.range(0) != 0);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_DecodeVoiceFrame)->ArgName("check_link")->Arg(0)->Arg(1);

// Peer: libfec's portable K=9 decoder on the same 94 steps (soft symbols, punctured bits erased).
void BM_LibfecViterbi29(benchmark::State& state) {
  const auto w = noisy_frame(6);
  const auto& table = voice_puncture_table();
  std::array<unsigned char, 2 * voice_steps> syms{};
  for (std::size_t t = 0; t < voice_steps; ++t) {
    // 0 and 255 are certain bits; 128, midway, favours neither value and so marks a bit that was
    // not sent.
    syms[2 * t] = table[t].second_sent ? (w[table[t].second] ? 255 : 0) : 128;
    syms[2 * t + 1] = w[table[t].first] ? 255 : 0;
  }
  void* vp = create_viterbi29(voice_steps);
  std::array<unsigned char, 12> data{};
  for (auto _ : state) {
    // Needed in every iteration: the update continues from the decoder's current state, and
    // without a reset it would run past the storage created for voice_steps.
    init_viterbi29(vp, 0);
    update_viterbi29_blk(vp, syms.data(), voice_steps);
    // The last 8 steps are the tail of a K=9 code, leaving 86 bits, which fit the 12-byte buffer.
    chainback_viterbi29(vp, data.data(), voice_steps - 8, 0);
    benchmark::DoNotOptimize(data);
  }
  delete_viterbi29(vp);
}
BENCHMARK(BM_LibfecViterbi29);

void BM_DecodeCodeWord(benchmark::State& state) {
  // flips: 0 = a code word, 1 = single map, 2 = pair map.
  std::vector<std::uint8_t> base(336, 0);
  base[1] = base[90] = base[97] = 1;
  std::vector<std::uint8_t> bits = base;
  if (state.range(0) >= 1) bits[17] ^= 1U;
  // Builds on the flip above, so case 2 has both bits 17 and 200 wrong.
  if (state.range(0) >= 2) bits[200] ^= 1U;
  std::vector<std::uint8_t> warm = base;
  (void)decode_code_word(warm);  // tables built outside the timing
  std::vector<std::uint8_t> work(336);
  for (auto _ : state) {
    // Restores the damaged word, since the decoder is handed a writable buffer and a repair there
    // would spoil later iterations. The sizes match, so this copies without allocating.
    work = bits;
    auto r = decode_code_word(work);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeCodeWord)->ArgName("flips")->Arg(0)->Arg(1)->Arg(2);

void BM_CodeWordSyndrome(benchmark::State& state) {
  std::vector<std::uint8_t> bits(336);
  std::mt19937 rng(3);
  for (auto& b : bits) b = rng() & 1U;
  for (auto _ : state) {
    auto s = code_word_syndrome(bits);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CodeWordSyndrome);

}  // namespace
