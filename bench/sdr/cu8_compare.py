#!/usr/bin/python3
"""Runs the file player's benchmark with interleaved repetitions and prints medians and the ratio to a plain
read() loop over the same cached recording.

usage: bench/sdr/cu8_compare.py [path/to/orvek_cu8_bench] [repetitions]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interleaved import median_of, run_interleaved  # noqa: E402

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/sdr/orvek_cu8_bench"
reps = sys.argv[2] if len(sys.argv) > 2 else "9"
samples = run_interleaved(binary, reps, 0.2)
play, plain = "BM_Cu8Playback/speed0", "BM_PlainRead/512KiB"
p = median_of(samples, play, "samples_per_s")
r = median_of(samples, plain, "samples_per_s")
allocs = max(x["allocs_per_block"] for x in samples[play])
print("medians of interleaved repetitions")
print(f"{play:24} {p / 1e6:8.0f} M samples/s  allocs per block {allocs:.4f}")
print(f"{plain:24} {r / 1e6:8.0f} M samples/s")
print(f"plain read / player: {r / p:.2f}x")
