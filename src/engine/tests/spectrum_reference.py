#!/usr/bin/python3
"""Reference power spectrum in numpy: reads interleaved float32 I/Q from the file named by argv[1] and prints
the 1024 bins (dB, lowest frequency first), one per line, then the noise floor (the 257th smallest bin)."""
import sys

import numpy as np
from scipy.signal import get_window

N = 1024
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
iq = x[0::2] + 1j * x[1::2]
m = max(len(iq), N) // N
padded = np.zeros(m * N, dtype=np.complex128)
padded[: min(len(iq), m * N)] = iq[: m * N]
w = get_window("hann", N)  # periodic
acc = np.zeros(N)
for s in range(m):
    acc += np.abs(np.fft.fft(padded[s * N:(s + 1) * N] * w)) ** 2
bins = 10 * np.log10(np.maximum(np.fft.fftshift(acc / m), 1e-12))
for b in bins:
    print(repr(float(b)))
print(repr(float(np.sort(bins)[256])))
