#!/usr/bin/python3
"""audio-play --render-to on a generated tone and on espeak-ng speech, checked with sox and numpy.

Usage: check_render.py AUDIO_PLAY WORKDIR. Prints the measured figures; exits 1 on the first failed check.
"""
import os
import re
import subprocess
import sys

import numpy as np

tool, work = sys.argv[1], sys.argv[2]
os.makedirs(work, exist_ok=True)
RATE, CH = 48000, 2
LEAD_IN = RATE // 20  # 50 ms before a new track's first sample
# The interpolator looks 8 input samples ahead, so the first sample reaches frames from 7 input samples
# (0.875 ms) before its own time: frames 0..2357 take nothing of it.
SILENT = 2358
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw)


def path(name):
    return os.path.join(work, name)


def render(wav, out, fmt="f32", rate=RATE, ch=CH):
    run(tool, wav, "--render-to", out, "--rate", str(rate), "--channels", str(ch), "--format", fmt)


def sox_stat(raw, *effects, rate=RATE, ch=CH):
    r = run("sox", "-t", "raw", "-r", str(rate), "-c", str(ch), "-e", "float", "-b", "32", raw, "-n",
            *effects, "stat")
    return {k.strip(): v.strip() for k, v in re.findall(r"^([^:\n]+):\s*(\S+)\s*$", r.stderr, re.M)}


def snr_against_sox(wav, name):
    """SNR of our left channel against `sox rate -v 48k` of the same input, over the whole input."""
    out, ref = path(name + ".raw"), path(name + "_sox.raw")
    render(wav, out)
    run("sox", "-D", wav, "-t", "raw", "-e", "float", "-b", "32", ref, "rate", "-v", str(RATE))
    ours = np.fromfile(out, dtype=np.float32).reshape(-1, CH)
    theirs = np.fromfile(ref, dtype=np.float32)
    check(np.array_equal(ours[:, 0], ours[:, 1]), f"{name}: both channels equal")
    check(np.all(ours[:SILENT] == 0.0), f"{name}: frames 0..{SILENT - 1} are exactly silent")
    body = ours[LEAD_IN:, 0]
    n = min(len(body), len(theirs))
    check(len(body) >= len(theirs), f"{name}: all {len(theirs)} frames rendered (got {len(body)})")
    err = body[:n] - theirs[:n]
    snr = 10 * np.log10(np.sum(theirs[:n].astype(np.float64) ** 2) / np.sum(err.astype(np.float64) ** 2))
    print(f"     {name}: SNR against sox rate -v 48k: {snr:.1f} dB over {n} frames")
    return out, snr


# 1 kHz tone, 2 s, at half scale.
tone = path("tone.wav")
run("sox", "-D", "-n", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed", tone, "synth", "2", "sine", "1000",
    "vol", "0.5")
out, snr = snr_against_sox(tone, "tone")
check(snr > 60.0, "tone: SNR above 60 dB")
st = sox_stat(out)
rms = float(st["RMS     amplitude"])
freq = float(sox_stat(out, "remix", "1")["Rough   frequency"])  # on interleaved channels sox's count is off
print(f"     tone: sox stat RMS {rms:.4f}, rough frequency {freq:.0f} Hz")
# Over the whole file, with the 50 ms lead-in: 0.5/sqrt(2) scaled by sqrt(2 / 2.05).
check(abs(rms - 0.5 / np.sqrt(2) * np.sqrt(2.0 / 2.05)) < 0.002, "tone: RMS amplitude as sent")
check(abs(freq - 1000) < 20, "tone: rough frequency 1 kHz")
lead = sox_stat(out, "trim", "0", "0.049")
check(float(lead["Maximum amplitude"]) == 0.0, "tone: sox sees the lead-in silent to 49 ms")
lead = float(sox_stat(out, "trim", "0", "0.05")["Maximum amplitude"])
print(f"     tone: largest value of the first 50 ms (the interpolator's look-ahead): {lead:.4f}")
check(lead < 0.02, "tone: the first 50 ms hold only the interpolator's look-ahead")
after = sox_stat(out, "trim", "0.05", "0.05")
check(float(after["Maximum amplitude"]) > 0.45, "tone: and sound right after it")

# Spoken words, resampled to 8 kHz by sox.
spoken, speech = path("spoken.wav"), path("speech.wav")
run("espeak-ng", "-w", spoken, "the train for the next station leaves from platform three")
run("sox", "-D", spoken, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed", speech)
_, snr = snr_against_sox(speech, "speech")
check(snr > 25.0, "speech: SNR above 25 dB")

# Every output format carries the same mix as f32, to the format's resolution.
ref = np.fromfile(path("tone.raw"), dtype=np.float32)
formats = {
    "i8": (np.int8, 128.0, 0), "i16": (np.int16, 32768.0, 0), "i24": (np.int32, 8388608.0, 0),
    "i32": (np.int32, 2147483648.0, 0), "i64": (np.int64, 2.0**63, 0), "u8": (np.uint8, 128.0, 128),
    "u16": (np.uint16, 32768.0, 32768), "u32": (np.uint32, 2147483648.0, 2**31),
    "u64": (np.uint64, 2.0**63, 2**63), "f64": (np.float64, 1.0, 0),
}
for name, (dtype, scale, offset) in formats.items():
    f = path(f"tone_{name}.raw")
    render(tone, f, fmt=name)
    raw = np.fromfile(f, dtype=dtype)
    vals = (raw.astype(np.float64) if offset == 0 else raw.astype(np.float64) - float(offset)) / scale
    ok = len(raw) == len(ref) and np.max(np.abs(vals - ref)) <= 1.0 / scale + 1e-6
    check(ok, f"format {name}: the f32 mix at {name} resolution")

# Mono at 8 kHz: the input itself after the lead-in.
mono = path("tone_8k.raw")
render(tone, mono, fmt="i16", rate=8000, ch=1)
got = np.fromfile(mono, dtype=np.int16)
sent = np.fromfile(tone, dtype=np.int16)[22:]  # after the 44-byte header sox writes
check(np.all(got[:400] == 0) and np.max(np.abs(got[400:400 + len(sent)].astype(int) - sent)) <= 1,
      "8 kHz mono: the samples as sent, 400 samples late")

# Usage errors exit 2, failures 1, help 0.
def status(*args):
    return subprocess.run([tool, *args], capture_output=True).returncode

check(status("--help") == 0, "--help exits 0")
check(status() == 2, "no arguments: usage error")
check(status(tone, "--render-to", path("x.raw"), "--rate", "48000", "--channels", "2", "--format", "u24") == 2,
      "u24 is no output format")
check(status(tone, "--render-to", path("x.raw"), "--rate", "0", "--channels", "2") == 2, "rate 0 refused")
check(status(tone, "--render-to", path("x.raw"), "--rate", "48000") == 2, "missing --channels")
check(status(path("none.wav"), "--render-to", path("x.raw"), "--rate", "48000", "--channels", "2") == 1,
      "missing input: failure")
run("sox", "-n", "-r", "16000", "-c", "1", "-b", "16", path("wide.wav"), "synth", "0.1", "sine", "300")
check(status(path("wide.wav"), "--render-to", path("x.raw"), "--rate", "48000", "--channels", "2") == 1,
      "a 16 kHz WAV is refused")

print(f"{'all checks passed' if not failures else str(len(failures)) + ' checks failed'}")
sys.exit(1 if failures else 0)
