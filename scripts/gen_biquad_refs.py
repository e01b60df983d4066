#!/usr/bin/python3
"""Reference coefficients for the voice chain's filter sections, printed as C++ table rows.

Cuts: scipy's second-order Butterworth (bilinear, prewarped at the cut-off), the same design as a Q = 1/sqrt(2)
section. Presence: the textbook peaking section at 2500 Hz, Q = 1, computed here from sin/cos of w0.
Also the first samples of scipy's lfilter impulse response of the 200 Hz high-pass."""
import math
import numpy as np
from scipy import signal

FS = 8000.0


def row(kind, x, b, a):
    b = [v / a[0] for v in b]
    a = [v / a[0] for v in a]
    print(f'    {{{kind}, {x:.1f}, {{{b[0]!r}, {b[1]!r}, {b[2]!r}, {a[1]!r}, {a[2]!r}}}}},')


for f in (100.0, 200.0, 350.0, 500.0):
    b, a = signal.butter(2, f / (FS / 2), 'highpass')
    row('Kind::high', f, b, a)
for f in (2000.0, 3000.0, 3800.0):
    b, a = signal.butter(2, f / (FS / 2), 'lowpass')
    row('Kind::low', f, b, a)
for g in (1.0, 4.5, 9.0):
    w0 = 2 * math.pi * 2500.0 / FS
    A = 10 ** (g / 40)
    al = math.sin(w0) / 2.0
    b = [1 + al * A, -2 * math.cos(w0), 1 - al * A]
    a = [1 + al / A, -2 * math.cos(w0), 1 - al / A]
    row('Kind::presence', g, b, a)

b, a = signal.butter(2, 200.0 / (FS / 2), 'highpass')
x = np.zeros(12)
x[0] = 0.5
print('impulse:', ', '.join(repr(float(v)) for v in signal.lfilter(b, a, x)))
