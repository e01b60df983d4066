/*
 * Computes many outputs of one filter row side by side, and lays samples out by phase so that
 * neighbouring outputs can be loaded from neighbouring elements. A caller first reorders its input
 * with split_phases, then calls filter_columns once per row; both pick the portable, AVX or
 * AVX-512 code from the kernel argument alone, so the kernel must be one that
 * available_filter_kernels lists. Each column function builds one TapCursor, runs whole groups
 * from copies of it, and finishes the outputs that do not fill a group. The vector versions
 * compute that last group in full registers, which is why they read past the requested count.
 */
#include "sdr/filter_kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

namespace orvek::sdr {
namespace {

using Cf = std::complex<float>;

// Walks the taps' positions in the phase layout: phase (first + j) % stride, element (first + j) / stride. Made
// once per call (one division), then each group starts from it at its own output.
struct TapCursor {
  const Cf* at;  // tap 0's element for output 0
  // q is the phase of the current tap. back is the distance from an element of the last phase to
  // the following element of phase 0: with stride 3 and phase_len 10 it is 19, so from offset 24
  // (phase 2, element 4) the cursor goes to offset 5 (phase 0, element 5).
  std::size_t q, stride, back;
  // Places tap 0 for output 0. With first 7, stride 3 and phase_len 10 it starts in phase 1 at
  // element 2, offset 12. The stride must not be zero.
  TapCursor(const PhaseWindow& w, std::size_t first)
      : at(w.phases + (first % w.stride) * w.phase_len + first / w.stride),
        q(first % w.stride),
        stride(w.stride),
        back((w.stride - 1) * w.phase_len - 1) {}
  // Output mm0 begins mm0 * stride samples later, which in this layout is the same phase mm0
  // elements on, so a plain pointer step is enough. Working on a copy leaves the starting cursor
  // usable for the next group.
  TapCursor from(std::size_t mm0) const {
    TapCursor c = *this;
    c.at += mm0;
    return c;
  }
  // std::complex<float> may be read as two floats, real part first, so output g of a group finds
  // its sample at indexes 2 * g and 2 * g + 1.
  const float* floats() const { return reinterpret_cast<const float*>(at); }
  // Moves to the sample of the next tap without dividing: one phase on, or back to phase 0 when
  // the last phase is passed. The wrap must also advance one element, since that sample follows in
  // time.
  void next(std::size_t phase_len) {
    if (++q == stride) {
      q = 0;
      at -= back;  // phase 0, one element on
    } else {
      at += phase_len;
    }
  }
};

// Plain in-order sums, G outputs side by side.
constexpr std::size_t kPortableGroup = 8;

// Keeps G running sums and visits the taps in the outer loop, so every output adds its products in
// ascending tap order. Changing that order would change the rounding of the sums.
template <std::size_t G>
void portable_group(const float* row, std::size_t taps, const TapCursor& start, std::size_t phase_len,
                    std::size_t mm0, Cf* out, std::size_t out_stride) {
  std::array<float, G> re{}, im{};
  TapCursor cur = start.from(mm0);
  for (std::size_t j = 0; j < taps; ++j, cur.next(phase_len)) {
    const float t = row[j];
    const float* p = cur.floats();
    for (std::size_t g = 0; g < G; ++g) {
      // The taps are real, so the real and imaginary parts are filtered separately with the same
      // factor.
      re[g] = re[g] + t * p[2 * g];
      im[g] = im[g] + t * p[2 * g + 1];
    }
  }
  for (std::size_t g = 0; g < G; ++g) out[(mm0 + g) * out_stride] = {re[g], im[g]};
}

// Runs groups of eight and then single outputs: a count of 19 gives groups at 0 and 8 and singles
// at 16, 17 and 18. Unlike the vector versions it reads no elements for outputs beyond count.
void portable_columns(const float* row, std::size_t taps, const PhaseWindow& w, std::size_t first,
                      std::size_t count, Cf* out, std::size_t out_stride) {
  const TapCursor start(w, first);
  std::size_t mm = 0;
  for (; mm + kPortableGroup <= count; mm += kPortableGroup)
    portable_group<kPortableGroup>(row, taps, start, w.phase_len, mm, out, out_stride);
  for (; mm < count; ++mm) portable_group<1>(row, taps, start, w.phase_len, mm, out, out_stride);
}

// Stores the first `valid` outputs of a group held in `lanes`-complex registers spilled to `t`.
inline void store_group(const Cf* t, std::size_t valid, Cf* out, std::size_t mm0, std::size_t out_stride) {
  Cf* o = out + mm0 * out_stride;
  for (std::size_t l = 0; l < valid; ++l) o[l * out_stride] = t[l];
}

// 256 bits: 4 complex outputs per register, R registers (independent sums) per group.
template <int R>
__attribute__((target("avx"))) void avx_group(const float* row, std::size_t taps, const TapCursor& start,
                    std::size_t phase_len,
                                               std::size_t mm0, std::size_t valid, Cf* out, std::size_t out_stride) {
  // The registers hold sums of different outputs and do not depend on each other, so their
  // additions can overlap in the processor instead of waiting for one another.
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  TapCursor cur = start.from(mm0);
  for (std::size_t j = 0; j < taps; ++j, cur.next(phase_len)) {
    const __m256 t = _mm256_broadcast_ss(row + j);
    const float* p = cur.floats();
    // Register r holds outputs mm0 + 4 * r to mm0 + 4 * r + 3. The load is unaligned because the
    // cursor can stand at any element. All 4 * R outputs are computed whatever `valid` says.
    for (int r = 0; r < R; ++r) acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(_mm256_loadu_ps(p + 8 * r), t));
  }
  // Whole registers may be stored straight into `out` only when the outputs are adjacent and all
  // wanted. Otherwise the store would overwrite elements between or behind the outputs, so the
  // sums go through a local array.
  if (out_stride == 1 && valid == 4 * R) {
    float* o = reinterpret_cast<float*>(out + mm0);
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(o + 8 * r, acc[r]);
    return;
  }
  alignas(32) Cf t[4 * R];
  for (int r = 0; r < R; ++r) _mm256_store_ps(reinterpret_cast<float*>(t + 4 * r), acc[r]);
  store_group(t, valid, out, mm0, out_stride);
}

// Eight registers of four outputs make a group of 32. filter_group derives its answer from this
// constant, and callers size their padding by that answer.
constexpr int kAvxRegs = 8;

// Turns the run-time register count into a template argument: the fold compares regs with 1, 2 and
// so on up to the length of the sequence and calls the one group that matches. With regs 3 only
// avx_group<3> runs; a count outside the sequence runs nothing.
template <int... R>
__attribute__((target("avx"))) void avx_tail(std::integer_sequence<int, R...>, int regs, const float* row,
                                              std::size_t taps, const TapCursor& start, std::size_t phase_len,
                                              std::size_t mm0, std::size_t valid, Cf* out, std::size_t out_stride) {
  ((regs == R + 1 ? avx_group<R + 1>(row, taps, start, phase_len, mm0, valid, out, out_stride) : void()), ...);
}

__attribute__((target("avx"))) void avx_columns(const float* row, std::size_t taps, const PhaseWindow& w,
                                                std::size_t first, std::size_t count, Cf* out,
                                                std::size_t out_stride) {
  constexpr std::size_t g = 4 * kAvxRegs;
  const TapCursor start(w, first);
  std::size_t mm = 0;
  for (; mm + g <= count; mm += g) avx_group<kAvxRegs>(row, taps, start, w.phase_len, mm, g, out, out_stride);
  // The rest in one group of as many registers as it needs (reading a few elements past the phase's end).
  if (mm < count) {
    const std::size_t rest = count - mm;
    // Rounds up to whole registers. For a count of 70 two groups cover 64 outputs and 6 remain, so
    // (6 + 3) / 4 = 2 registers compute 8 outputs and store_group keeps 6.
    avx_tail(std::make_integer_sequence<int, kAvxRegs>{}, static_cast<int>((rest + 3) / 4), row, taps, start,
             w.phase_len, mm, rest, out, out_stride);
  }
}

// 512 bits: 8 complex outputs per register.
template <int R>
__attribute__((target("avx512f"))) void avx512_group(const float* row, std::size_t taps, const TapCursor& start,
                    std::size_t phase_len,
                                                     std::size_t mm0, std::size_t valid, Cf* out,
                                                     std::size_t out_stride) {
  // Same scheme as avx_group with registers twice as wide: register r holds outputs mm0 + 8 * r to
  // mm0 + 8 * r + 7.
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  TapCursor cur = start.from(mm0);
  for (std::size_t j = 0; j < taps; ++j, cur.next(phase_len)) {
    const __m512 t = _mm512_set1_ps(row[j]);
    const float* p = cur.floats();
    for (int r = 0; r < R; ++r) acc[r] = _mm512_add_ps(acc[r], _mm512_mul_ps(_mm512_loadu_ps(p + 16 * r), t));
  }
  // As in the AVX version, the direct store needs adjacent outputs and a full group.
  if (out_stride == 1 && valid == 8 * R) {
    float* o = reinterpret_cast<float*>(out + mm0);
    for (int r = 0; r < R; ++r) _mm512_storeu_ps(o + 16 * r, acc[r]);
    return;
  }
  alignas(64) Cf t[8 * R];
  for (int r = 0; r < R; ++r) _mm512_store_ps(reinterpret_cast<float*>(t + 8 * r), acc[r]);
  store_group(t, valid, out, mm0, out_stride);
}

// Four registers of eight outputs also give 32 per group.
constexpr int kAvx512Regs = 4;

template <int... R>
__attribute__((target("avx512f"))) void avx512_tail(std::integer_sequence<int, R...>, int regs, const float* row,
                                                    std::size_t taps, const TapCursor& start, std::size_t phase_len,
                                                    std::size_t mm0, std::size_t valid, Cf* out,
                                                    std::size_t out_stride) {
  ((regs == R + 1 ? avx512_group<R + 1>(row, taps, start, phase_len, mm0, valid, out, out_stride) : void()), ...);
}

__attribute__((target("avx512f"))) void avx512_columns(const float* row, std::size_t taps, const PhaseWindow& w,
                                                       std::size_t first, std::size_t count, Cf* out,
                                                       std::size_t out_stride) {
  constexpr std::size_t g = 8 * kAvx512Regs;
  const TapCursor start(w, first);
  std::size_t mm = 0;
  for (; mm + g <= count; mm += g) avx512_group<kAvx512Regs>(row, taps, start, w.phase_len, mm, g, out, out_stride);
  if (mm < count) {
    const std::size_t rest = count - mm;
    // A remainder of 6 takes (6 + 7) / 8 = 1 register, which reads two elements more than the
    // outputs need; a remainder of 9 takes 2.
    avx512_tail(std::make_integer_sequence<int, kAvx512Regs>{}, static_cast<int>((rest + 7) / 8), row, taps, start,
                w.phase_len, mm, rest, out, out_stride);
  }
}

// ---- phase layout: 64-bit transposes (a complex sample moves as one double, no arithmetic) ----

void split_plain(const Cf* src, std::size_t stride, std::size_t len, std::size_t q0, std::size_t i0, Cf* dst) {
  // The starting indexes let the vector versions hand over the rows their blocks do not cover;
  // with both at 0 it does the whole transpose.
  for (std::size_t i = i0; i < len; ++i)
    for (std::size_t q = q0; q < stride; ++q) dst[q * len + i] = src[i * stride + q];
}

// Transposes blocks of 4 rows by 4 phases, then copies the phases and rows that do not fill a
// block, so neither stride nor len has to be a multiple of 4.
__attribute__((target("avx"))) void split_avx(const Cf* src, std::size_t stride, std::size_t len, Cf* dst) {
  // With stride 10 and len 9 both bounds are 8: phases 8 and 9 are copied one by one inside the
  // row loop, and element 8 of every phase is left to split_plain.
  const std::size_t qb = stride / 4 * 4, ib = len / 4 * 4;
  for (std::size_t i = 0; i < ib; i += 4) {
    for (std::size_t q = 0; q < qb; q += 4) {
      __m256d r[4];
      for (int t = 0; t < 4; ++t) r[t] = _mm256_loadu_pd(reinterpret_cast<const double*>(src + (i + t) * stride + q));
      // The unpacks work within each 128-bit half, so t0 gets columns 0 and 2 of rows 0 and 1, and
      // t1 columns 1 and 3.
      const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
      const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
      // One complex sample is one double: phase q + c starts c * len doubles on.
      double* d = reinterpret_cast<double*>(dst + q * len + i);
      // Selector 0x20 joins the low halves and 0x31 the high halves. From t0 and t2 that gives
      // column 0 and column 2, each with rows 0 to 3 in order.
      _mm256_storeu_pd(d, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(d + len, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(d + 2 * len, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(d + 3 * len, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    for (std::size_t t = 0; t < 4; ++t)
      for (std::size_t q = qb; q < stride; ++q) dst[q * len + i + t] = src[(i + t) * stride + q];
  }
  split_plain(src, stride, len, 0, ib, dst);
}

// Transposes blocks of 8 by 8 in three rounds that gather 2, 4 and then 8 rows of each column; the
// edges are copied as in split_avx.
__attribute__((target("avx512f"))) void split_avx512(const Cf* src, std::size_t stride, std::size_t len, Cf* dst) {
  const std::size_t qb = stride / 8 * 8, ib = len / 8 * 8;
  // Two-source permutes only (index 8 + k: element k of the second source).
  const __m512i lo = _mm512_setr_epi64(0, 8, 2, 10, 4, 12, 6, 14), hi = _mm512_setr_epi64(1, 9, 3, 11, 5, 13, 7, 15);
  // These move pairs: `even` takes pairs 0 and 2 of both sources, `odd` pairs 1 and 3. The pairs
  // made in the first round therefore stay together and in row order.
  const __m512i even = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13), odd = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  const __m512i first = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11), last = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
  for (std::size_t i = 0; i < ib; i += 8) {
    for (std::size_t q = 0; q < qb; q += 8) {
      __m512d r[8], t[8], u[8];
      for (int k = 0; k < 8; ++k) r[k] = _mm512_loadu_pd(reinterpret_cast<const double*>(src + (i + k) * stride + q));
      for (int k = 0; k < 8; k += 2) {
        t[k] = _mm512_permutex2var_pd(r[k], lo, r[k + 1]);      // columns 0 2 4 6 of rows k, k+1
        t[k + 1] = _mm512_permutex2var_pd(r[k], hi, r[k + 1]);  // columns 1 3 5 7
      }
      for (int k = 0; k < 8; k += 4) {
        u[k] = _mm512_permutex2var_pd(t[k], even, t[k + 2]);         // columns 0, 4 of rows k..k+3
        u[k + 1] = _mm512_permutex2var_pd(t[k], odd, t[k + 2]);      // columns 2, 6
        u[k + 2] = _mm512_permutex2var_pd(t[k + 1], even, t[k + 3]);  // columns 1, 5
        u[k + 3] = _mm512_permutex2var_pd(t[k + 1], odd, t[k + 3]);   // columns 3, 7
      }
      double* d = reinterpret_cast<double*>(dst + q * len + i);
      auto col = [&](int c) { return d + static_cast<std::size_t>(c) * len; };
      // u[0] holds columns 0 and 4 of rows 0 to 3, and u[4] the same columns of rows 4 to 7.
      // `first` joins their low halves into column 0, `last` their high halves into column 4.
      _mm512_storeu_pd(col(0), _mm512_permutex2var_pd(u[0], first, u[4]));
      _mm512_storeu_pd(col(4), _mm512_permutex2var_pd(u[0], last, u[4]));
      _mm512_storeu_pd(col(2), _mm512_permutex2var_pd(u[1], first, u[5]));
      _mm512_storeu_pd(col(6), _mm512_permutex2var_pd(u[1], last, u[5]));
      _mm512_storeu_pd(col(1), _mm512_permutex2var_pd(u[2], first, u[6]));
      _mm512_storeu_pd(col(5), _mm512_permutex2var_pd(u[2], last, u[6]));
      _mm512_storeu_pd(col(3), _mm512_permutex2var_pd(u[3], first, u[7]));
      _mm512_storeu_pd(col(7), _mm512_permutex2var_pd(u[3], last, u[7]));
    }
    for (std::size_t k = 0; k < 8; ++k)
      for (std::size_t q = qb; q < stride; ++q) dst[q * len + i + k] = src[(i + k) * stride + q];
  }
  split_plain(src, stride, len, 0, ib, dst);
}

}  // namespace

std::string_view to_string(FilterKernel kernel) {
  switch (kernel) {
    case FilterKernel::portable: return "portable";
    case FilterKernel::avx: return "avx";
    case FilterKernel::avx512: return "avx512";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

std::vector<FilterKernel> available_filter_kernels() {
  std::vector<FilterKernel> ids{FilterKernel::portable};
  // The runtime's feature flags include the check that the OS saves the wide registers.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) ids.push_back(FilterKernel::avx);
  // AVX-512 is listed only together with AVX, so the list runs from the plainest kernel to the
  // widest and its last entry is the preferred one.
  if (__builtin_cpu_supports("avx") && __builtin_cpu_supports("avx512f")) ids.push_back(FilterKernel::avx512);
  return ids;
}

FilterKernel best_filter_kernel() {
  // The list holds at least the portable kernel, so back() has an element. The static is
  // initialised once, even when several threads call first.
  static const FilterKernel best = available_filter_kernels().back();
  return best;
}

std::size_t filter_group(FilterKernel kernel) {
  switch (kernel) {
    case FilterKernel::portable: return kPortableGroup;
    case FilterKernel::avx: return 4 * kAvxRegs;
    case FilterKernel::avx512: return 8 * kAvx512Regs;
  }
  return kPortableGroup;
}

// The processor is not checked here: running a kernel it does not support would stop the program
// on an illegal instruction.
void filter_columns(FilterKernel kernel, const float* row, std::size_t taps, const PhaseWindow& window,
                    std::size_t first, std::size_t count, Cf* out, std::size_t out_stride) {
  switch (kernel) {
    case FilterKernel::portable: return portable_columns(row, taps, window, first, count, out, out_stride);
    case FilterKernel::avx: return avx_columns(row, taps, window, first, count, out, out_stride);
    case FilterKernel::avx512: return avx512_columns(row, taps, window, first, count, out, out_stride);
  }
}

// Every version writes the same stride * phase_len elements in the same places; the choice affects
// only speed. src and dst must not overlap, because elements are written before all of them have
// been read.
void split_phases(FilterKernel kernel, const Cf* src, std::size_t stride, std::size_t phase_len, Cf* dst) {
  switch (kernel) {
    case FilterKernel::portable: return split_plain(src, stride, phase_len, 0, 0, dst);
    case FilterKernel::avx: return split_avx(src, stride, phase_len, dst);
    case FilterKernel::avx512: return split_avx512(src, stride, phase_len, dst);
  }
}

}  // namespace orvek::sdr
