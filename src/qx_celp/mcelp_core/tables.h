#pragma once
// The codec's constant data. The values live in codec_tables.cpp, which scripts/gen_qxcelp_tables.py writes;
// edit the script, not the file.

#include <array>
#include <cstdint>

namespace orvek::qxcelp::tables {

inline constexpr int kLsfOrder = 10;

// Line spectral frequencies in Q13 radians (8192 = 1 rad).
extern const std::array<std::array<int16_t, 10>, 128> lsf_stage1;
extern const std::array<std::array<float, 5>, 64> lsf_stage2_low;   // adds to LSF 1..5
extern const std::array<std::array<float, 5>, 64> lsf_stage2_high;  // adds to LSF 6..10
// Moving-average prediction: [switch][current, previous 1, previous 2, previous 3].
extern const std::array<std::array<float, 4>, 2> lsf_prediction;
extern const std::array<int16_t, 10> lsf_reset;  // k*pi/11, Q13
extern const std::array<int16_t, 10> lsp_reset;  // cos(k*pi/11), Q15

// Joint gain tables indexed by 16 * gain index A + gain index B.
extern const std::array<float, 128> pitch_gain;      // 16384 = 1.0
extern const std::array<float, 128> log_correction;  // natural-log domain

// Fixed codebook: dispersed pulse shapes and the two unit-pulse row tables of mode 5 (entry e: pulse at
// sample |e| - 1 with the sign of e).
extern const std::array<std::array<int16_t, 20>, 12> pulse_shapes;
extern const std::array<std::array<int8_t, 5>, 128> pulse_rows_a;
extern const std::array<std::array<int8_t, 5>, 128> pulse_rows_b;

// 1/3-resolution interpolation filter of the adaptive codebook.
extern const std::array<int16_t, 31> inter_3l;

// LSF-to-LSP conversion: cos(i*pi/64) in Q15 and the slope to the next entry.
extern const std::array<int16_t, 64> table2;
extern const std::array<int16_t, 64> slope_cos;

}  // namespace orvek::qxcelp::tables
