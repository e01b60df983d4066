#!/usr/bin/python3
"""Runs the sources' benchmark with interleaved repetitions and prints medians and ratios.

usage: bench/sdr/compare.py [path/to/orvek_sdr_bench] [repetitions]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interleaved import median_of, run_interleaved  # noqa: E402

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/sdr/orvek_sdr_bench"
reps = sys.argv[2] if len(sys.argv) > 2 else "9"
samples = run_interleaved(binary, reps, 0.1)


def median(name, key="ns_per_sample"):
    return median_of(samples, name, key)


def allocs(name):
    return max(r["allocs_per_block"] for r in samples[name])


print("medians of interleaved repetitions, ns per input sample; ratios of medians")
conv, volk = "BM_ConvertU8/clip+peak", "BM_VolkConvert/8i_s32f"
print(f"{conv:40} {median(conv):7.3f}  {1 / median(conv):5.2f} G samples/s  "
      f"{median(conv) / median(volk):5.2f}x VOLK's bare conversion ({median(volk):.3f})  allocs {allocs(conv):g}")
cases = sorted({n.split("/")[1] for n in samples if n.startswith("BM_Liquid/")})
for case in cases:
    liquid = median(f"BM_Liquid/{case}")
    vloop = median(f"BM_VolkLoop/{case}")
    bound = median(f"BM_Liquid/{case}", "bound_ns_per_sample")
    print(f"{case}: liquid {liquid:.3f}, VOLK loop {vloop:.3f}, bound {bound:.3f}")
    for n in sorted(k for k in samples if k.startswith(f"BM_Condition/{case}/")):
        ns = median(n)
        print(f"    {n.split('/')[-1]:10} {ns:7.3f}  {liquid / ns:5.2f}x liquid  {vloop / ns:5.2f}x VOLK loop"
              f"  {ns / bound:5.2f}x bound  allocs {allocs(n):g}")
