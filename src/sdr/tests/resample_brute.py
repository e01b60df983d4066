#!/usr/bin/python3
"""Brute force of the rate converters' output formula, for the C++ tests.

y[k] = sum over j of p[ph + up*j] / S_ph * x[floor(k*down/up) - j], ph = (k*down) mod up, x before 0 taken as 0;
p: the Blackman-windowed sinc prototype of 28*down + 1 taps, cut-off 0.5/down, normalised to unit sum; S_ph: the
sum of phase ph's coefficients. A decimation by n is up = 1, down = n.

usage: resample_brute.py UP DOWN INPUT.bin OUTPUT.bin COUNT   (complex64 in, float64 pairs out)
"""
import sys

import numpy as np

up, down = int(sys.argv[1]), int(sys.argv[2])
x = np.fromfile(sys.argv[3], dtype=np.complex64).astype(np.complex128)
count = int(sys.argv[5])

n = 28 * down + 1
c = n - 1
i = np.arange(n, dtype=np.float64)
d = i - c / 2
fc = 0.5 / down
with np.errstate(invalid="ignore", divide="ignore"):
    h = np.where(d == 0, 2 * fc, np.sin(2 * np.pi * fc * d) / (np.pi * d))
w = 0.42 - 0.5 * np.cos(2 * np.pi * i / c) + 0.08 * np.cos(4 * np.pi * i / c)
p = h * w
p = p / p.sum()

# Every output at once: row k holds phase ph's taps (zero past the prototype's end) against x's samples.
k = np.arange(count)
ph = (k * down) % up
newest = (k * down) // up
j = np.arange((n + up - 1) // up)
tap = ph[:, None] + up * j[None, :]
valid = tap < n
coef = np.where(valid, p[np.minimum(tap, n - 1)], 0.0)
coef = coef / coef.sum(axis=1, keepdims=True)
idx = newest[:, None] - j[None, :]
ok = valid & (idx >= 0)
y = np.sum(np.where(ok, coef * x[np.clip(idx, 0, len(x) - 1)], 0.0), axis=1)
np.column_stack([y.real, y.imag]).astype(np.float64).tofile(sys.argv[4])
