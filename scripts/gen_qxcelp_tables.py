#!/usr/bin/python3
"""Generates the speech decoder's constant data and its speech test fixture.

Writes
  src/qx_celp/mcelp_core/codec_tables.cpp   every constant table of the codec, in one file
  src/qx_celp/tests/data/speech_frames.bin  voice frames encoded from synthetic speech (158 bytes each;
                                            a record of 158 bytes 0xff marks a missing frame)

Run from the repository root with Debian's python3 (numpy, scipy) and espeak-ng installed:
  /usr/bin/python3 scripts/gen_qxcelp_tables.py
It takes well under a minute and is deterministic (fixed seeds, fixed texts and voices).

Method
- Fixed data (pulse shapes, the rows the codec defines for the trained tables, G.729's interpolation filter and
  LSF-to-LSP tables, prediction coefficients, reset values) is written as defined; the G.729 tables are checked
  against the formulas they come from.
- Training speech: espeak-ng speaks a few sentences in several voices and pitches; the audio is resampled to
  8000 samples per second and levelled.
- LSF tables: 10th-order LPC per 20 ms half frame (240-sample Hamming window, lag window, 0.994 bandwidth
  expansion), LSFs in Q13 radians; the moving-average predictor (switch 0) is inverted to get the residual
  vectors the decoder adds up; a 128-row k-means gives the first stage and 64-row k-means on the split
  remainders give the two second stages (first-stage rows sorted ascending). Rows the codec defines are held
  fixed during training.
- Gain tables: per 80-sample subframe, open-loop pitch prediction of the LPC residual gives the pitch gain and
  the remaining (code) excitation level; the log-domain moving-average gain predictor is inverted to the log
  correction the decoder needs; a 128-entry k-means on (pitch gain, log correction) gives both tables, the
  defined entries held fixed.
- Mode-5 pulse rows: one unit pulse per 16-sample track (5 tracks), table A on even samples and table B on odd
  samples, as the defined rows are; positions and signs drawn with a fixed seed.
- Test fixture: a crude encoder of this codec (LSF search over both predictor switches, open-loop integer
  pitch, best of 128 random codebook indices per subframe, nearest gain entry) encodes a separate sentence.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io.wavfile as wavfile
import scipy.signal as sig

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEED = 20261215

TRAIN = [
    ("en", 40, 150, "The quick brown fox jumps over the lazy dog while the train waits at the station."),
    ("en+f3", 70, 160, "Please stand clear of the closing doors, the next stop is the central terminal."),
    ("ja", 50, 140, "tsugi wa shinjuku desu. doa ga shimarimasu. gochuui kudasai."),
    ("de", 35, 150, "Der Zug nach Norden fährt heute von Gleis sieben ab, bitte einsteigen."),
    ("en-us+m3", 55, 170, "Signal red ahead, reduce speed and report your position to the dispatcher now."),
    ("ja+f2", 75, 150, "ressha bangou ni hyaku san, teishi shingou wo kakunin shimashita. douzo."),
]
FIXTURE = ("en", 50, 150, "Train two zero three, proceed to platform four.")

# --- data the codec defines -------------------------------------------------------------------------------

LSF_PRED = [[0.78, 0.22 * 4 / 7, 0.22 * 2 / 7, 0.22 * 1 / 7],
            [0.46, 0.54 * 25 / 39, 0.54 * 10 / 39, 0.54 * 4 / 39]]
LSF_RESET = [2340, 4679, 7019, 9359, 11698, 14038, 16377, 18717, 21057, 23396]
LSP_RESET = [31441, 27568, 21460, 13612, 4663, -4663, -13612, -21460, -27568, -31441]
STAGE1_FIXED = {
    0: [1409, 2036, 3244, 5538, 8946, 11656, 14577, 16708, 19393, 22340],
    1: [1597, 2259, 3992, 6581, 9632, 12395, 14010, 15330, 18068, 21430],
    127: [3749, 6051, 9898, 11932, 14895, 16660, 18712, 19970, 21308, 22040],
}
STAGE2_LOW_FIXED = {0: [-155.542, -194.296, -277.864, -253.170, -617.631]}
STAGE2_HIGH_FIXED = {0: [-239.597, -635.458, 22.240, -452.036, -156.225]}
GAIN_FIXED = {0: (15302.656, 8.0756), 1: (14234.419, 7.9748), 16: (17316.25, 7.3458), 127: (2025.062, 6.125)}
LOG_OFFSET = -3.507
GAIN_PRED = [0.68, 0.5, 0.33, 0.16]
PULSE_A_FIXED = {0: [1, 17, -43, -61, 71], 1: [-3, -19, 33, -63, 67], 127: [-15, -17, 33, 53, 79]}
PULSE_B_FIXED = {0: [-12, 18, -42, 56, 66], 1: [-4, 26, 44, -60, 68], 127: [12, -28, 44, 58, 66]}
PULSE_SHAPES = [
    [6371, 622, 385, -1, -340, 473, -992, 15, -969, -172, -531, -408, -43, -972, 326, -838, 164, -694, -363, -607],
    [7184, 1030, -942, 432, -1071, 697, -832, 1, -697, -251, -180, -543, 55, -1216, 338, -764, 99, -474, -457, -482],
    [7211, 831, -1146, 529, -879, 581, -713, -77, -700, -390, -187, -497, 43, -1161, 196, -718, 18, -440, -486, -452],
    [3132, 1597, 1378, 532, 527, 37, -351, -560, -817, -765, -775, -722, -593, -782, -533, -708, -347, -500, -297, -449],
    [3344, 2205, 1569, 693, 483, 94, -185, -407, -632, -749, -897, -800, -725, -868, -616, -658, -349, -460, -270, -516],
    [3509, 2271, 1220, 551, 214, -79, -295, -542, -772, -851, -934, -853, -589, -771, -416, -596, -397, -419, -294, -431],
    [5617, 3661, -2169, 65, -565, -1217, -184, -1488, -317, -1142, -664, -490, -741, -445, -565, 210, -280, 560, -6, 547],
    [6589, 2665, -2734, 336, -1105, -1112, -170, -1464, -36, -1258, -334, -405, -497, -308, -421, 435, -349, 739, -91, 603],
    [8279, -6203, -4650, 2742, -3521, 865, -418, -1068, 1310, -1447, 1674, -550, 1089, 16, 801, 823, -282, 1445, -758, 1069],
    [7352, -343, -1387, 1320, -1951, 42, -1130, -886, -470, -1239, -90, -996, -30, -800, 233, -205, -29, 520, -157, 650],
    [7335, 3101, -8513, -1301, -10, -3365, 1713, -2001, 735, -101, -490, 1421, -550, 1376, -279, 1575, -121, 899, 348, 144],
    [4463, 1737, 411, 970, -320, 34, -798, -785, -969, -1239, -762, -1112, -454, -886, -236, -417, -206, 77, -238, 181],
]
# ITU-T G.729's 1/3-resolution interpolation filter and the slopes of its LSF-to-LSP cosine table.
INTER_3L = [29443, 25207, 14701, 3143, -4402, -5850, -2783, 1211, 3130, 2259, 0, -1652, -1666, -464, 756, 1099,
            550, -245, -634, -451, 0, 308, 296, 78, -120, -165, -79, 34, 91, 70, 0]
SLOPE_COS = [-632, -1893, -3150, -4399, -5638, -6863, -8072, -9261, -10428, -11570, -12684, -13767, -14817, -15832,
             -16808, -17744, -18637, -19486, -20287, -21039, -21741, -22390, -22986, -23526, -24009, -24435, -24801,
             -25108, -25354, -25540, -25664, -25726, -25726, -25664, -25540, -25354, -25108, -24801, -24435, -24009,
             -23526, -22986, -22390, -21741, -21039, -20287, -19486, -18637, -17744, -16808, -15832, -14817, -13767,
             -12684, -11570, -10428, -9261, -8072, -6863, -5638, -4399, -3150, -1893, -632]

# Bits of the first half frame's fields, most significant first (second half: +20 below 80, +39 from 80).
FIELD_BITS = {
    "fcb1": [98, 99, 47, 45, 6, 4, 46, 44, 11, 9, 51, 49, 10, 8, 50, 48],
    "fcb2": [110, 111, 55, 53, 14, 12, 54, 52, 19, 17, 59, 57, 18, 16, 58, 56],
    "ga1": [100, 101, 102], "ga2": [112, 113, 114],
    "gb1": [103, 104, 105, 106], "gb2": [115, 116, 117, 118],
    "switch": [80], "lsf1": [81, 82, 83, 84, 85, 86, 87], "lsf2": [88, 89, 90, 91, 3, 1],
    "lsf3": [43, 41, 2, 0, 42, 40], "pitch": [92, 93, 94, 95, 96, 97, 7, 5], "rel": [107, 108, 109, 15, 13],
}


def g729_tables():
    i = np.arange(65)
    cos = 32768.0 * np.cos(i * np.pi / 64)
    table2 = np.clip(np.round(cos), -32768, 32767).astype(int)[:64]
    slope = np.diff(cos) * 16
    assert np.all(np.abs(np.array(SLOPE_COS) - slope) <= 1.0), "slope_cos does not follow the cosine table"
    n = np.arange(31)
    proto = np.sinc(0.3 * n) * (0.54 + 0.46 * np.cos(np.pi * n / 30)) * INTER_3L[0]
    assert np.all(np.abs(np.array(INTER_3L) - proto) < 0.02 * INTER_3L[0]), "inter_3l is not the windowed sinc"
    return table2


# --- speech and analysis ----------------------------------------------------------------------------------

def speak(voice, pitch, speed, text):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "s.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(speed), "-w", path, text],
                       check=True, capture_output=True)
        rate, x = wavfile.read(path)
    x = x.astype(np.float64)
    g = np.gcd(rate, 8000)
    y = sig.resample_poly(x, 8000 // g, rate // g)
    active = y[np.abs(y) > 0.05 * np.max(np.abs(y))]
    y *= 3000.0 / np.sqrt(np.mean(active ** 2))
    return np.clip(y, -32000, 32000)


def lpc(frame):
    w = frame * np.hamming(len(frame))
    r = np.array([np.dot(w[:len(w) - k], w[k:]) for k in range(11)])
    r *= np.exp(-0.5 * (2 * np.pi * 60 * np.arange(11) / 8000) ** 2)
    r[0] = r[0] * 1.0001 + 1e-3
    a = np.zeros(11)
    a[0] = 1.0
    err = r[0]
    for m in range(1, 11):
        k = -(r[m] + np.dot(a[1:m], r[m - 1:0:-1])) / err
        a[1:m] = a[1:m] + k * a[m - 1:0:-1]
        a[m] = k
        err *= 1 - k * k
    return a * 0.994 ** np.arange(11)


def lpc_to_lsf(a):
    p = np.concatenate([a, [0]]) + np.concatenate([[0], a[::-1]])
    q = np.concatenate([a, [0]]) - np.concatenate([[0], a[::-1]])
    ang = np.concatenate([np.angle(np.roots(p)), np.angle(np.roots(q))])
    ang = np.sort(ang[(ang > 1e-6) & (ang < np.pi - 1e-6)])
    assert len(ang) == 10
    return ang * 8192.0


def analyse(x):
    """Per half frame: LSF (Q13) and LPC; per subframe: pitch lag, pitch gain and code level."""
    n_half = (len(x) - 80) // 160
    pad = np.concatenate([np.zeros(40), x, np.zeros(240)])
    lsfs, lpcs = [], []
    for h in range(n_half):
        a = lpc(pad[h * 160:h * 160 + 240])
        lsfs.append(lpc_to_lsf(a))
        lpcs.append(a)
    res = np.zeros(n_half * 160 + 144)
    zi = np.zeros(10)
    for h in range(n_half):
        seg, zi = sig.lfilter(lpcs[h], [1.0], x[h * 160:(h + 1) * 160], zi=zi)
        res[144 + h * 160:144 + (h + 1) * 160] = seg
    subs = []
    for s in range(n_half * 2):
        cur = res[144 + 80 * s:224 + 80 * s]
        lags = np.array([res[144 + 80 * s - t:224 + 80 * s - t] for t in range(20, 144)])
        corr = lags @ cur
        en = np.einsum("ij,ij->i", lags, lags) + 1.0
        best = int(np.argmax(corr * np.abs(corr) / en))
        gp = float(np.clip(corr[best] / en[best], 0.0, 1.2))
        code = cur - gp * lags[best]
        subs.append((best + 20, gp, float(np.sqrt(np.mean(code ** 2))), code))
    return np.array(lsfs), lpcs, subs


def residual_vectors(lsfs):
    c = LSF_PRED[0]
    mem = [np.array(LSF_RESET, float)] * 3
    out = []
    for l in lsfs:
        r = (l - c[1] * mem[0] - c[2] * mem[1] - c[3] * mem[2]) / c[0]
        out.append(r)
        mem = [r, mem[0], mem[1]]
    return np.array(out)


def log_corrections(subs):
    mem = [3.0] * 4
    out = []
    for _, gp, level, _ in subs:
        big_g = np.log(8192.0 * max(level, 1.0))
        t = big_g - LOG_OFFSET - sum(w * g for w, g in zip(GAIN_PRED, mem))
        t = float(np.clip(t, 2.0, 10.0))
        out.append((gp * 16384.0, t))
        mem = [t] + mem[:3]
    return np.array(out)


def kmeans(data, k, fixed, rng, weight=None, iters=30):
    w = np.ones(data.shape[1]) if weight is None else np.asarray(weight, float)
    cent = data[rng.choice(len(data), k, replace=False)].copy()
    for i, row in fixed.items():
        cent[i] = row
    for _ in range(iters):
        d = (((data[:, None, :] - cent[None, :, :]) * w) ** 2).sum(-1)
        near = np.argmin(d, axis=1)
        for j in range(k):
            if j in fixed:
                continue
            members = data[near == j]
            cent[j] = members.mean(0) if len(members) else data[rng.integers(len(data))]
    return cent


# --- decoder pieces the encoder needs ---------------------------------------------------------------------

def stabilise(lsf):
    lsf = np.sort(lsf.astype(np.float32))
    lsf[0] = max(lsf[0], 41)
    for i in range(1, 10):
        lsf[i] = max(lsf[i], lsf[i - 1] + 321)
    lsf[9] = min(lsf[9], 25682)
    return lsf


def fixed_codebook(index, pulse_a, pulse_b):
    c = np.zeros(80)
    index = min(index, 65431)
    modes = [(0, 3, (8, 16, 16), (0, 1, 2)), (16384, 3, (8, 16, 16), (3, 4, 5)), (32768, 2, (40, 40), (6, 7)),
             (39168, 2, (40, 40), (8, 9)), (45568, 2, (30, 29), (10, 11))]
    if index >= 49048:
        d = index - 49048
        for e in list(pulse_a[d >> 7]) + list(pulse_b[d & 127]):
            c[abs(e) - 1] += 8192 if e > 0 else -8192
        return c
    mode = max(m for m in range(5) if index >= modes[m][0])
    start, pulses, radices, rows = modes[mode]
    d = index - start
    r = d >> pulses if pulses == 3 else d >> 2
    digits = []
    for rad in reversed(radices):
        digits.append(r % rad)
        r //= rad
    digits = digits[::-1]
    for j, p in enumerate(digits):
        if mode == 0:
            pos = [5 * p, 5 * (p // 2) + 1 + p % 2, 5 * (p // 2) + 3 + p % 2][j]
        elif mode == 1:
            pos = [10 * p, 10 * (p // 2) + 2 + 2 * (p % 2), 10 * (p // 2) + 6 + 2 * (p % 2)][j]
        else:
            pos = 2 * p + j
        sign = 1 if (d >> j) & 1 else -1
        n = min(20, 80 - pos)
        c[pos:pos + n] += sign * np.array(PULSE_SHAPES[rows[j]][:n])
    return c


def encode(x, stage1, low, high, gains, pulse_a, pulse_b, rng):
    lsfs, lpcs, subs = analyse(x)
    mem = [np.array(LSF_RESET, np.float32)] * 3
    gmem = [3.0] * 4
    halves = []
    for h, target in enumerate(lsfs):
        best = None
        for sw in (0, 1):
            c = LSF_PRED[sw]
            r = (target - c[1] * mem[0] - c[2] * mem[1] - c[3] * mem[2]) / c[0]
            i1 = int(np.argmin(((stage1 - r) ** 2).sum(1)))
            rest = r - stage1[i1]
            i2 = int(np.argmin(((low - rest[:5]) ** 2).sum(1)))
            i3 = int(np.argmin(((high - rest[5:]) ** 2).sum(1)))
            rq = (stage1[i1] + np.concatenate([low[i2], high[i3]])).astype(np.float32)
            lsf = stabilise(c[0] * rq + c[1] * mem[0] + c[2] * mem[1] + c[3] * mem[2])
            err = float(((lsf - target) ** 2).sum())
            if best is None or err < best[0]:
                best = (err, sw, i1, i2, i3, rq)
        _, sw, i1, i2, i3, rq = best
        mem = [rq, mem[0], mem[1]]
        p = {"switch": sw, "lsf1": i1, "lsf2": i2, "lsf3": i3}
        t1 = min(max(subs[2 * h][0], 20), 143)
        p["pitch"] = 3 * t1 - 58 if t1 < 85 else t1 + 112
        t_min = t1 - 5 if t1 - 5 >= 21 else 20
        if t_min + 9 >= 144:
            t_min = 134
        t2 = min(max(subs[2 * h + 1][0], t_min), t_min + 9)
        p["rel"] = 3 * (t2 - t_min + 1) - 1
        for s in range(2):
            _, gp, level, code = subs[2 * h + s]
            cand = rng.integers(0, 65432, 128)
            vecs = np.array([fixed_codebook(int(i), pulse_a, pulse_b) for i in cand])
            score = (vecs @ code) ** 2 / (np.einsum("ij,ij->i", vecs, vecs) + 1.0)
            p[f"fcb{s + 1}"] = int(cand[int(np.argmax(score))])
            big_g = np.log(8192.0 * max(level, 1.0))
            t = big_g - LOG_OFFSET - sum(w * g for w, g in zip(GAIN_PRED, gmem))
            v = int(np.argmin(((gains[:, 0] - gp * 16384) / 16384 * 2) ** 2 + (gains[:, 1] - t) ** 2))
            p[f"ga{s + 1}"], p[f"gb{s + 1}"] = v >> 4, v & 15
            gmem = [float(gains[v, 1])] + gmem[:3]
        halves.append(p)
    frames = []
    for f in range(len(halves) // 2):
        bits = np.zeros(158, np.uint8)
        for half in range(2):
            for name, positions in FIELD_BITS.items():
                value = halves[2 * f + half][name]
                for k, pos in enumerate(positions):
                    if half:
                        pos += 20 if pos < 80 else 39
                    bits[pos] = (value >> (len(positions) - 1 - k)) & 1
        frames.append(bytes(bits))
    return frames


# --- output -----------------------------------------------------------------------------------------------

def fmt_float(v):
    # Shortest text that reads back as the same 32-bit float.
    s = np.format_float_positional(np.float32(v), unique=True, trim="0")
    assert np.float32(float(s)) == np.float32(v)
    return s + "f"


def cpp_array(name, ctype, rows, inner=None, fmt=str):
    if inner is None:
        items = [fmt(v) for v in rows]
        lines = ",\n".join("    " + ", ".join(items[i:i + 8]) for i in range(0, len(items), 8))
        return f"const std::array<{ctype}, {len(rows)}> {name} = {{\n{lines},\n}};\n"
    lines = ",\n".join("    {{" + ", ".join(fmt(v) for v in row) + "}}" for row in rows)
    return (f"const std::array<std::array<{ctype}, {inner}>, {len(rows)}> {name} = {{{{\n{lines},\n}}}};\n")


def main():
    rng = np.random.default_rng(SEED)
    table2 = g729_tables()
    speech = [speak(*t) for t in TRAIN]
    lsf_rows, gain_rows = [], []
    for x in speech:
        lsfs, _, subs = analyse(x)
        lsf_rows.append(residual_vectors(lsfs))
        gain_rows.append(log_corrections(subs))
    r = np.concatenate(lsf_rows)
    stage1 = np.round(kmeans(r, 128, {k: np.array(v, float) for k, v in STAGE1_FIXED.items()}, rng))
    stage1 = np.clip(np.sort(stage1, axis=1), 1, 25735)  # the decoder orders the sum anyway
    rest = r - stage1[np.argmin(((r[:, None, :] - stage1[None]) ** 2).sum(-1), axis=1)]
    low = kmeans(rest[:, :5], 64, {k: np.array(v) for k, v in STAGE2_LOW_FIXED.items()}, rng)
    high = kmeans(rest[:, 5:], 64, {k: np.array(v) for k, v in STAGE2_HIGH_FIXED.items()}, rng)
    low, high = np.round(low, 3), np.round(high, 3)
    g = np.concatenate(gain_rows)
    gains = kmeans(g, 128, {k: np.array(v) for k, v in GAIN_FIXED.items()}, rng, weight=[2.0 / 16384, 1.0])
    gains = np.column_stack([np.round(gains[:, 0], 3), np.round(gains[:, 1], 4)])

    pulse_a = np.zeros((128, 5), int)
    pulse_b = np.zeros((128, 5), int)
    for table, fixed, parity in ((pulse_a, PULSE_A_FIXED, 1), (pulse_b, PULSE_B_FIXED, 2)):
        for row in range(128):
            if row in fixed:
                table[row] = fixed[row]
                continue
            mags = 16 * np.arange(5) + parity + 2 * rng.integers(0, 8, 5)
            table[row] = mags * rng.choice([-1, 1], 5)

    out = ["// Generated by scripts/gen_qxcelp_tables.py; do not edit.\n",
           '#include "qx_celp/mcelp_core/tables.h"\n\n', "namespace orvek::qxcelp::tables {\n\n"]
    out.append(cpp_array("lsf_stage1", "int16_t", stage1.astype(int).tolist(), 10))
    out.append(cpp_array("lsf_stage2_low", "float", low.tolist(), 5, fmt_float))
    out.append(cpp_array("lsf_stage2_high", "float", high.tolist(), 5, fmt_float))
    out.append(cpp_array("lsf_prediction", "float", LSF_PRED, 4, fmt_float))
    out.append(cpp_array("lsf_reset", "int16_t", LSF_RESET))
    out.append(cpp_array("lsp_reset", "int16_t", LSP_RESET))
    out.append(cpp_array("pitch_gain", "float", gains[:, 0].tolist(), fmt=fmt_float))
    out.append(cpp_array("log_correction", "float", gains[:, 1].tolist(), fmt=fmt_float))
    out.append(cpp_array("pulse_shapes", "int16_t", PULSE_SHAPES, 20))
    out.append(cpp_array("pulse_rows_a", "int8_t", pulse_a.tolist(), 5))
    out.append(cpp_array("pulse_rows_b", "int8_t", pulse_b.tolist(), 5))
    out.append(cpp_array("inter_3l", "int16_t", INTER_3L))
    out.append(cpp_array("table2", "int16_t", table2.tolist()))
    out.append(cpp_array("slope_cos", "int16_t", SLOPE_COS))
    out.append("\n}  // namespace orvek::qxcelp::tables\n")
    with open(os.path.join(ROOT, "src/qx_celp/mcelp_core/codec_tables.cpp"), "w") as f:
        f.write("".join(out))

    frames = encode(speak(*FIXTURE), stage1, low, high, gains, pulse_a, pulse_b, rng)
    missing = b"\xff" * 158
    # Two short gaps (concealed) and one long gap (silence, then a codec reset).
    frames[20:22] = [missing] * 2
    frames[40:48] = [missing] * 8
    with open(os.path.join(ROOT, "src/qx_celp/tests/data/speech_frames.bin"), "wb") as f:
        f.write(b"".join(frames))
    print(f"{len(r)} LSF vectors, {len(g)} gain vectors, {len(frames)} fixture frames", file=sys.stderr)


if __name__ == "__main__":
    main()
