#include "sdr/chunker.h"

#include <immintrin.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"

namespace orvek::sdr {
namespace {

struct Tally {
  std::uint64_t clipped = 0;
  std::uint8_t lo = 255, hi = 0;  // smallest and largest byte seen
};

void convert_plain(const std::uint8_t* b, std::size_t pairs, float* out, Tally& t) {
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::uint8_t i = b[2 * k], q = b[2 * k + 1];
    out[2 * k] = (static_cast<float>(i) - 127.5f) / 127.5f;
    out[2 * k + 1] = (static_cast<float>(q) - 127.5f) / 127.5f;
    t.clipped += (i == 0 || i == 255 || q == 0 || q == 255) ? 1 : 0;
    t.lo = std::min({t.lo, i, q});
    t.hi = std::max({t.hi, i, q});
  }
}

// 16 pairs per step. The division stays a division: a multiply by the reciprocal is not exact.
// (b - 127.5) / 127.5 without the division, which bounds the loop (a vector division per 8 floats): the product
// with the rounded reciprocal, then one correction step on its exact remainder, gives the correctly rounded
// quotient, the same bits as the division for each of the 256 byte values (the tests check every one).
__attribute__((target("avx2,fma"))) inline __m256 centred_quotient(__m256 f, __m256 centre, __m256 reciprocal) {
  const __m256 a = _mm256_sub_ps(f, centre);
  const __m256 q = _mm256_mul_ps(a, reciprocal);
  return _mm256_fmadd_ps(_mm256_fnmadd_ps(q, centre, a), reciprocal, q);
}

__attribute__((target("avx2,fma"))) std::size_t convert_avx2(const std::uint8_t* b, std::size_t pairs, float* out,
                                                         Tally& t) {
  const std::size_t steps = pairs / 16;
  const __m256 centre = _mm256_set1_ps(127.5f);
  const __m256 reciprocal = _mm256_set1_ps(1.0f / 127.5f);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i full = _mm256_set1_epi8(static_cast<char>(0xff));
  __m256i lo = full, hi = zero;
  std::uint64_t clipped = 0;
  for (std::size_t s = 0; s < steps; ++s) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * s));
    lo = _mm256_min_epu8(lo, v);
    hi = _mm256_max_epu8(hi, v);
    // A pair is one 16-bit lane: clipped when either of its bytes is 0 or 255.
    const __m256i edge = _mm256_or_si256(_mm256_cmpeq_epi8(v, zero), _mm256_cmpeq_epi8(v, full));
    const unsigned calm = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(edge, zero)));
    clipped += 16 - static_cast<unsigned>(__builtin_popcount(calm)) / 2;
    const __m128i halves[2] = {_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)};
    float* o = out + 32 * s;
    for (int h = 0; h < 2; ++h) {
      const __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(halves[h]));
      const __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(halves[h], 8)));
      _mm256_storeu_ps(o + 16 * h, centred_quotient(f0, centre, reciprocal));
      _mm256_storeu_ps(o + 16 * h + 8, centred_quotient(f1, centre, reciprocal));
    }
  }
  alignas(32) std::uint8_t l[32], u[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), lo);
  _mm256_store_si256(reinterpret_cast<__m256i*>(u), hi);
  for (int k = 0; k < 32; ++k) {
    t.lo = std::min(t.lo, l[k]);
    t.hi = std::max(t.hi, u[k]);
  }
  t.clipped += clipped;
  return steps * 16;
}

bool have_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  }();
  return yes;
}

}  // namespace

ClipPeak convert_u8_iq(std::span<const std::uint8_t> bytes, std::span<Iq> out) {
  const std::size_t pairs = std::min(bytes.size() / 2, out.size());
  if (pairs == 0) return {};
  float* o = reinterpret_cast<float*>(out.data());
  Tally t;
  std::size_t done = have_avx2() ? convert_avx2(bytes.data(), pairs, o, t) : 0;
  convert_plain(bytes.data() + 2 * done, pairs - done, o + 2 * done, t);
  // The level of a byte is |2b - 255|: largest at the smallest or the largest byte.
  const int level = std::max(2 * t.hi - 255, 255 - 2 * t.lo);
  return {t.clipped, static_cast<float>(level) / 255.0f};
}

std::optional<IoError> count_transient(ChunkerState& state, const ChunkStep::Transient& failure,
                                       std::string_view target) {
  const bool first = state.consecutive_failures == 0;
  state.consecutive_failures += 1;
  if (failure.dropped) state.dropped += 1;
  if (first || state.consecutive_failures % 50 == 0)
    log::warn(target, "SDR read 一過性エラー(継続します) x{}: {}", state.consecutive_failures, failure.text);
  if (state.consecutive_failures > kMaxConsecutiveFailures)
    return IoError{IoErrorKind::other,
                   fmt::format("SDR readが{}回連続で失敗しました(ストリーム断と判断)", kMaxConsecutiveFailures)};
  return std::nullopt;
}

}  // namespace orvek::sdr
