#!/usr/bin/python3
"""Makes src/audio_dsp/tests/data/speech_8k.s16: a short Japanese phrase from espeak-ng (Debian), resampled to
8000 samples/s and stored as signed 16-bit little-endian samples with its peak at -6 dBFS. The tests scale it."""
import io
import pathlib
import subprocess
import wave

import numpy as np
from scipy import signal

TEXT = "つぎは しんじゅく です。 ドアが しまります。"
out = pathlib.Path(__file__).resolve().parent.parent / "src/audio_dsp/tests/data/speech_8k.s16"

wav = subprocess.run(["espeak-ng", "-v", "ja", "-s", "150", "--stdout", TEXT], check=True, capture_output=True).stdout
with wave.open(io.BytesIO(wav)) as w:
    rate = w.getframerate()
    x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
g = np.gcd(8000, rate)
y = signal.resample_poly(x, 8000 // g, rate // g)
y *= (0.5 * 32767) / np.max(np.abs(y))
out.write_bytes(np.round(y).astype("<i2").tobytes())
print(out, len(y), "samples")
