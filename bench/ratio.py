#!/usr/bin/python3
"""Runs a Google Benchmark program with interleaved repetitions, pinned to one core, and prints the median of each
named benchmark and the ratio of each pair, with the machine's load before and after (the host is shared; a
ratio against a peer in the same run moves far less with the load than either time does).

usage: bench/ratio.py BINARY OURS=PEER [OURS=PEER ...] [--key real_time] [--reps 9] [--min-time 0.2] [--core 3]
(--core takes any taskset list, such as 2-5 for benchmarks with threads of their own)

OURS and PEER are benchmark run names (as printed); the ratio printed is OURS / PEER of the key (time: lower
is better, so a ratio below 1 means ours is faster; for a rate key such as items_per_second it is the other way).
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interleaved import median_of, run_interleaved  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("pairs", nargs="+")
    ap.add_argument("--key", default="real_time")
    ap.add_argument("--reps", default="9")
    ap.add_argument("--min-time", default="0.2")
    ap.add_argument("--core", default="3")
    args = ap.parse_args()
    pairs = [p.split("=", 1) for p in args.pairs]
    names = sorted({n for p in pairs for n in p})
    regex = "^(" + "|".join(re.escape(n) for n in names) + ")$"
    before = os.getloadavg()
    samples = run_interleaved(args.binary, args.reps, args.min_time, regex, args.core)
    after = os.getloadavg()
    print(f"{args.binary}: medians of {args.reps} interleaved repetitions on core {args.core}, key {args.key}")
    print(f"load average (1 min) {before[0]:.1f} before, {after[0]:.1f} after, on {os.cpu_count()} cores")
    for n in names:
        if n not in samples:
            sys.exit(f"no benchmark named {n}")
        unit = samples[n][0].get("time_unit", "") if args.key.endswith("_time") else ""
        print(f"  {n:44} {median_of(samples, n, args.key):14.4g} {unit}")
    for ours, peer in pairs:
        print(f"  {ours} / {peer}: {median_of(samples, ours, args.key) / median_of(samples, peer, args.key):.3f}")


if __name__ == "__main__":
    main()
