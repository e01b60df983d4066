#!/usr/bin/python3
"""Reads WAV files as audio tools do: for each path prints "frames rate channels width" from Python's wave module,
then the sample count soxi reports, on one line."""
import subprocess
import sys
import wave

for path in sys.argv[1:]:
    with wave.open(path, "rb") as w:
        info = f"{w.getnframes()} {w.getframerate()} {w.getnchannels()} {w.getsampwidth()}"
    soxi = subprocess.run(["soxi", "-s", path], capture_output=True, text=True)
    print(info, soxi.stdout.strip() if soxi.returncode == 0 else "soxi-failed:" + soxi.stderr.strip())
