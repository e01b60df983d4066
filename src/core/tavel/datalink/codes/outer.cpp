#include "core/tavel/datalink/codes/outer.h"

#include <algorithm>

#include "base/invariant.h"
#include "core/tavel/datalink/codes/bits.h"

namespace orvek::datalink {

namespace {

constexpr unsigned kReduction = 0x71;  // x^8 + x^6 + x^5 + x^4 + 1 without its top bit
constexpr std::uint16_t kCrcPoly = 0x1021;
constexpr std::uint16_t kCrcXor = 0x0E10;
constexpr std::size_t kChecks = 6;
constexpr std::size_t kInfo = 8;

std::uint8_t gf_mul_shift_add(std::uint8_t a, std::uint8_t b) {
  unsigned acc = 0;
  unsigned m = a;
  for (unsigned bb = b; bb != 0; bb >>= 1) {
    if (bb & 1u) acc ^= m;
    const bool carry = (m & 0x80u) != 0;
    m = (m << 1) & 0xFFu;
    if (carry) m ^= kReduction;
  }
  return static_cast<std::uint8_t>(acc);
}

void build_tables(OuterTables& t) {
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b)
      t.mul[a][b] = gf_mul_shift_add(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));

  t.inv[0] = 0;
  for (unsigned a = 1; a < 256; ++a)
    for (unsigned b = 1; b < 256; ++b)
      if (t.mul[a][b] == 1) {
        t.inv[a] = static_cast<std::uint8_t>(b);
        break;
      }

  std::array<std::uint8_t, 255> power{};
  power[0] = 1;
  for (std::size_t e = 1; e < power.size(); ++e) power[e] = t.mul[power[e - 1]][2];
  for (std::size_t r = 0; r < kChecks; ++r)
    for (std::size_t i = 0; i < kOuterWordBytes; ++i) t.H[r][i] = power[r * i];

  // Reduce H, with the check columns 8..13 moved to the front, to [I | P] by Gauss-Jordan elimination.
  std::array<std::array<std::uint8_t, kOuterWordBytes>, kChecks> m{};
  for (std::size_t r = 0; r < kChecks; ++r)
    for (std::size_t c = 0; c < kOuterWordBytes; ++c) m[r][c] = t.H[r][c < kChecks ? kInfo + c : c - kChecks];
  for (std::size_t r = 0; r < kChecks; ++r) {
    for (std::size_t p = 0; p < r; ++p) {
      const std::uint8_t f = m[r][p];
      if (f == 0) continue;
      for (std::size_t c = 0; c < kOuterWordBytes; ++c) m[r][c] ^= t.mul[f][m[p][c]];
    }
    std::size_t pivot = 0;
    while (pivot < kOuterWordBytes && m[r][pivot] == 0) ++pivot;
    if (pivot != r) broken_invariant("RS 検査行が満階数");
    const std::uint8_t s = t.inv[m[r][pivot]];
    for (std::size_t c = 0; c < kOuterWordBytes; ++c) m[r][c] = t.mul[s][m[r][c]];
    for (std::size_t p = 0; p < r; ++p) {
      const std::uint8_t f = m[p][pivot];
      if (f == 0) continue;
      for (std::size_t c = 0; c < kOuterWordBytes; ++c) m[p][c] ^= t.mul[f][m[r][c]];
    }
  }
  for (std::size_t r = 0; r < kChecks; ++r)
    for (std::size_t j = 0; j < kInfo; ++j) t.P[r][j] = m[r][kChecks + j];
}

std::uint8_t reverse8(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

// Lexicographic k-subsets of n indices, in place: idx holds the current subset of 0..n-1. Returns the first
// index that changed, or k when the last subset has been passed.
std::size_t next_subset(std::span<std::uint8_t> idx, std::size_t n) {
  const std::size_t k = idx.size();
  std::size_t i = k;
  while (i > 0) {
    --i;
    if (idx[i] < n - k + i) {
      ++idx[i];
      for (std::size_t j = i + 1; j < k; ++j) idx[j] = static_cast<std::uint8_t>(idx[j - 1] + 1);
      return i;
    }
  }
  return k;
}

// Erasure locator polynomials prod(1 + a^e x) over a set of positions, coefficients from x^0.
using Locator = std::array<std::uint8_t, kOuterMaxCorrected + 1>;

// to = from * (1 + a^pos x), where `from` has degree `deg` < 5.
void extend_locator(const OuterTables& t, const Locator& from, std::size_t deg, std::uint8_t pos, Locator& to) {
  const auto& by_x = t.mul[t.H[1][pos]];
  to[0] = from[0];
  for (std::size_t i = 1; i <= deg && i < to.size(); ++i) to[i] = from[i] ^ by_x[from[i - 1]];
  if (deg + 1 < to.size()) to[deg + 1] = by_x[from[deg]];
}

// A set of s positions can explain the syndromes only when they obey the recurrence of its locator
// polynomial: sum_i lambda_i S_(j-i) = 0 for j = s .. 5. That is exactly when the elimination below finds
// a solution (any six columns of H are independent), and it costs a fraction of it, so the decoder tests
// it first and solves only the sets that pass.
bool syndromes_fit(const OuterTables& t, const OuterSyndromes& S, const Locator& lambda, std::size_t s) {
  if (s > kOuterMaxCorrected) return false;
  for (std::size_t j = s; j < kChecks; ++j) {
    std::uint8_t v = 0;
    for (std::size_t i = 0; i <= s; ++i) v ^= t.mul[lambda[i]][S[j - i]];
    if (v != 0) return false;
  }
  return true;
}

// Solves sum_k H[r][E[k]] x_k = sum_(i not in E) H[r][i] w[i], r = 0..5, by Gauss-Jordan elimination.
bool solve_positions(const OuterTables& t, const OuterWord& w, const OuterSyndromes& S,
                     std::span<const std::uint8_t> E, std::span<std::uint8_t> x) {
  const std::size_t s = E.size();
  if (s > kOuterMaxCorrected || x.size() < s) return false;
  std::array<std::array<std::uint8_t, kOuterMaxCorrected>, kChecks> a{};
  std::array<std::uint8_t, kChecks> rhs{};
  for (std::size_t r = 0; r < kChecks; ++r) {
    std::uint8_t v = S[r];  // the sum over all positions, less the positions of E
    for (std::size_t k = 0; k < s; ++k) {
      a[r][k] = t.H[r][E[k]];
      v ^= t.mul[a[r][k]][w[E[k]]];
    }
    rhs[r] = v;
  }
  std::array<bool, kChecks> is_pivot{};
  std::array<std::size_t, kOuterMaxCorrected> pivot_of{};
  for (std::size_t k = 0; k < s; ++k) {
    std::size_t p = 0;
    while (p < kChecks && (is_pivot[p] || a[p][k] == 0)) ++p;
    if (p == kChecks) return false;
    is_pivot[p] = true;
    pivot_of[k] = p;
    // Columns before k are already zero in every row but their own pivot's.
    const auto& scale = t.mul[t.inv[a[p][k]]];
    for (std::size_t c = k; c < s; ++c) a[p][c] = scale[a[p][c]];
    rhs[p] = scale[rhs[p]];
    for (std::size_t r = 0; r < kChecks; ++r) {
      const std::uint8_t f = a[r][k];
      if (r == p || f == 0) continue;
      const auto& by_f = t.mul[f];
      for (std::size_t c = k; c < s; ++c) a[r][c] ^= by_f[a[p][c]];
      rhs[r] ^= by_f[rhs[p]];
    }
  }
  for (std::size_t r = 0; r < kChecks; ++r)
    if (!is_pivot[r] && rhs[r] != 0) return false;
  for (std::size_t k = 0; k < s; ++k) x[k] = rhs[pivot_of[k]];
  return true;
}

}  // namespace

const OuterTables& outer_tables() {
  // Zero-initialised static storage, filled once under the guard of the local static below.
  static OuterTables storage;
  static const bool built = (build_tables(storage), true);
  (void)built;
  return storage;
}

OuterSyndromes outer_syndromes(const OuterWord& w) {
  const OuterTables& t = outer_tables();
  OuterSyndromes s{};
  for (std::size_t r = 0; r < kChecks; ++r) {
    std::uint8_t v = 0;
    for (std::size_t i = 0; i < kOuterWordBytes; ++i) v ^= t.mul[t.H[r][i]][w[i]];
    s[r] = v;
  }
  return s;
}

std::uint16_t outer_crc(std::span<const std::uint8_t, 6> bytes) {
  std::uint16_t reg = 0;
  for (std::uint8_t b : bytes) {
    reg = static_cast<std::uint16_t>(reg ^ (reverse8(b) << 8));
    for (int i = 0; i < 8; ++i)
      reg = static_cast<std::uint16_t>((reg & 0x8000) ? (reg << 1) ^ kCrcPoly : reg << 1);
  }
  return static_cast<std::uint16_t>(reg ^ kCrcXor);
}

OuterWord outer_encode(std::span<const std::uint8_t, 4> payload, std::uint16_t identifier) {
  const OuterTables& t = outer_tables();
  OuterWord w{};
  std::copy(payload.begin(), payload.end(), w.begin());
  w[4] = static_cast<std::uint8_t>(identifier >> 8);
  w[5] = static_cast<std::uint8_t>(identifier & 0xFF);
  const std::uint16_t crc = outer_crc(std::span<const std::uint8_t, 6>(w.data(), 6));
  w[6] = reverse8(static_cast<std::uint8_t>(crc >> 8));
  w[7] = reverse8(static_cast<std::uint8_t>(crc & 0xFF));
  for (std::size_t r = 0; r < kChecks; ++r) {
    std::uint8_t v = 0;
    for (std::size_t j = 0; j < kInfo; ++j) v ^= t.mul[t.P[r][j]][w[j]];
    w[kInfo + r] = v;
  }
  return w;
}

bool outer_word_valid(const OuterWord& w, std::uint16_t identifier) {
  if ((static_cast<unsigned>(w[4]) << 8 | w[5]) != identifier) return false;
  const OuterSyndromes s = outer_syndromes(w);
  if (std::any_of(s.begin(), s.end(), [](std::uint8_t v) { return v != 0; })) return false;
  const std::uint16_t crc = outer_crc(std::span<const std::uint8_t, 6>(w.data(), 6));
  if (reverse8(w[6]) != (crc >> 8) || reverse8(w[7]) != (crc & 0xFF)) return false;
  return outer_encode(std::span<const std::uint8_t, 4>(w.data(), 4), identifier) == w;
}

std::vector<std::vector<std::uint8_t>> position_subsets(std::span<const std::uint8_t> positions, std::size_t k) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t n = positions.size();
  if (k > n || n > 255) return out;
  std::vector<std::uint8_t> idx(k);
  for (std::size_t i = 0; i < k; ++i) idx[i] = static_cast<std::uint8_t>(i);
  do {
    std::vector<std::uint8_t> subset(k);
    for (std::size_t i = 0; i < k; ++i) subset[i] = positions[idx[i]];
    out.push_back(std::move(subset));
  } while (next_subset(idx, n) < k);
  return out;
}

OuterWord outer_word_of(std::span<const std::uint8_t> bits) {
  OuterWord w{};
  pack_msb_bytes_into(bits, kOuterFirstBit, w);
  return w;
}

void store_outer_word(std::span<std::uint8_t> bits, const OuterWord& w) { unpack_msb_bytes(w, bits, kOuterFirstBit); }

std::optional<OuterResult> outer_decode(std::span<const std::uint8_t> bits, std::uint16_t identifier) {
  if (bits.size() < kOuterMinBits) return std::nullopt;
  const OuterTables& t = outer_tables();
  const OuterWord w = outer_word_of(bits);
  const auto id_hi = static_cast<std::uint8_t>(identifier >> 8);
  const auto id_lo = static_cast<std::uint8_t>(identifier & 0xFF);
  if (w[4] == id_hi && w[5] == id_lo && outer_word_valid(w, identifier)) return OuterResult{w, 0};

  // Identifier bytes that differ from the expected ones are known to be wrong: always solved for.
  std::array<std::uint8_t, 2> known{};
  std::size_t n_known = 0;
  if (w[4] != id_hi) known[n_known++] = 4;
  if (w[5] != id_lo) known[n_known++] = 5;
  std::array<std::uint8_t, kOuterWordBytes> free_pos{};
  std::size_t n_free = 0;
  for (std::uint8_t i = 0; i < kOuterWordBytes; ++i)
    if (std::find(known.begin(), known.begin() + n_known, i) == known.begin() + n_known) free_pos[n_free++] = i;

  const OuterSyndromes S = outer_syndromes(w);
  // lambda[d]: locator of the known positions and the first d chosen ones; kept per depth so that moving
  // to the next subset only redoes the factors from the first changed index on.
  std::array<Locator, kOuterMaxCorrected + 1> lambda{};
  lambda[0][0] = 1;
  for (std::size_t k = 0; k < n_known; ++k) {
    Locator next{};
    extend_locator(t, lambda[0], k, known[k], next);
    lambda[0] = next;
  }
  std::array<std::uint8_t, kOuterMaxCorrected> idx{};
  std::array<std::uint8_t, kOuterMaxCorrected> E{};
  std::array<std::uint8_t, kOuterMaxCorrected> x{};

  for (std::size_t s = std::max<std::size_t>(n_known, 1); s <= kOuterMaxCorrected; ++s) {
    const std::size_t c = s - n_known;
    if (c > idx.size()) break;
    const std::span<std::uint8_t> chosen(idx.data(), c);
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::uint8_t>(i);
    const std::span<std::uint8_t> set(E.data(), s);
    OuterWord found{};
    bool have = false;
    for (std::size_t from = 0;;) {
      for (std::size_t d = from; d < c; ++d)
        extend_locator(t, lambda[d], n_known + d, free_pos[chosen[d]], lambda[d + 1]);
      if (syndromes_fit(t, S, lambda[c], s)) {
        // E = known ∪ chosen, ascending.
        std::size_t a = 0, b = 0, e = 0;
        while (e < s && (a < n_known || b < c)) {
          if (b == c || (a < n_known && known[a] < free_pos[chosen[b]])) set[e++] = known[a++];
          else set[e++] = free_pos[chosen[b++]];
        }
        if (solve_positions(t, w, S, set, std::span<std::uint8_t>(x.data(), s))) {
          OuterWord cand = w;
          for (std::size_t k = 0; k < s; ++k) cand[set[k]] = x[k];
          if (outer_word_valid(cand, identifier)) {
            if (!have) {
              found = cand;
              have = true;
            } else if (cand != found) {
              return std::nullopt;  // two valid words at the same distance: no answer
            }
          }
        }
      }
      from = next_subset(chosen, n_free);
      if (from == c) break;  // all subsets of this size done (at once for the empty one)
    }
    if (have) return OuterResult{found, static_cast<unsigned>(s)};
  }
  return std::nullopt;
}

std::optional<OuterWord> outer_decode_candidates(std::span<const std::uint8_t> bits) {
  if (bits.size() < kOuterMinBits) return std::nullopt;
  const OuterWord w = outer_word_of(bits);
  if (!outer_word_valid(w, static_cast<std::uint16_t>(w[4] << 8 | w[5]))) return std::nullopt;
  return w;
}

}  // namespace orvek::datalink
