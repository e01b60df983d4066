#!/usr/bin/python3
"""Runs the channelizer benchmark with interleaved repetitions and prints medians and ratios.

usage: bench/dsp/compare.py [path/to/orvek_dsp_bench] [repetitions]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interleaved import median_of, run_interleaved  # noqa: E402

binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/dsp/orvek_dsp_bench"
reps = sys.argv[2] if len(sys.argv) > 2 else "15"
samples = run_interleaved(binary, reps, 0.2)


def median(name, key):
    return median_of(samples, name, key)


def least(name, key):
    return min(r[key] for r in samples[name])


rows = [n for n in samples if not n.startswith("BM_Peak")]
liquid = median("BM_Liquid/firdecim+rresamp", "ns_per_sample")
volk = median("BM_Volk/rotator+dot_prod", "ns_per_sample")
print("medians of interleaved repetitions (min in brackets); ratios of medians")
print(f"{'implementation':46} {'ns/sample':>16} {'ch/core':>8} {'vs liquid':>10} {'vs VOLK':>8}")
for n in sorted(rows):
    ns = median(n, "ns_per_sample")
    lo = least(n, "ns_per_sample")
    print(f"{n:46} {ns:7.3f} [{lo:6.3f}] {1e9 / (ns * 2.048e6):8.0f} {liquid / ns:9.2f}x {volk / ns:7.2f}x")
for n in (n for n in samples if n.startswith("BM_Peak")):
    bound = median(n, "bound_ns_per_sample")
    peak = median(n, "f32_macs_per_ns")
    macs = median(n, "f32_macs_per_sample")
    print(f"{n:46} peak {peak:5.1f} f32 MAC/ns; {macs:.2f} f32 + 4 f64 MAC/sample -> bound {bound:.3f} ns/sample"
          f" ({1e9 / (bound * 2.048e6):.0f} ch/core)")
    for k in sorted(r for r in rows if r.startswith("BM_Channelizer")):
        print(f"    {k:46} {median(k, 'ns_per_sample') / bound:5.2f}x the bound")
