#!/usr/bin/python3
"""Two builds of one benchmark program side by side (before and after a change): rounds alternate between
them, each round interleaving its repetitions, all on one pinned core; prints the medians and their ratio.

usage: bench/tavel/compare.py BEFORE AFTER [--filter REGEX] [--rounds N] [--reps N] [--core N] [--min-time S]
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interleaved import run_interleaved  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("before")
ap.add_argument("after")
ap.add_argument("--filter", default=None)
ap.add_argument("--rounds", type=int, default=3)
ap.add_argument("--reps", type=int, default=3)
ap.add_argument("--core", type=int, default=None)
ap.add_argument("--min-time", type=float, default=0.3)
args = ap.parse_args()

times = {"before": {}, "after": {}}
for _ in range(args.rounds):
    for side in ("before", "after"):
        s = run_interleaved(getattr(args, side), args.reps, args.min_time, args.filter, args.core)
        for name, recs in s.items():
            # Real time per iteration in ms, whatever unit the benchmark reports in.
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
            times[side].setdefault(name, []).extend(r["real_time"] * scale[r["time_unit"]] for r in recs)

print(f"medians of {args.rounds} alternating rounds x {args.reps} interleaved repetitions"
      + (f", pinned to core {args.core}" if args.core is not None else ""))
print(f"{'benchmark':44} {'before ms':>10} {'after ms':>10} {'speed-up':>9}")
for name in times["before"]:
    if name not in times["after"]:
        continue
    b = statistics.median(times["before"][name])
    a = statistics.median(times["after"][name])
    print(f"{name:44} {b:10.3f} {a:10.3f} {b / a:8.2f}x")
