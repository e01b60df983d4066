#!/usr/bin/python3
"""The output-folder readers beside GNU find, dd and a Python json.loads loop on the same generated folder.

usage: bench/app_core/files_compare.py [path/to/files_bench] [repetitions]
Each peer runs as many times as the benchmark's repetitions, interleaved with nothing else; medians are printed.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interleaved import median_of, run_interleaved  # noqa: E402

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/app_core/files_bench"
reps = int(sys.argv[2]) if len(sys.argv) > 2 else 7
folder = tempfile.mkdtemp(prefix="orvek-files-compare-")
os.environ["ORVEK_FILES_BENCH_DIR"] = folder
samples = run_interleaved(binary, str(reps), 0.2)


def ms(name):
    return median_of(samples, name, "real_time")


def timed(fn):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


listing = os.path.join(folder, "listing")
find_ms = timed(lambda: subprocess.run(["find", listing, "-maxdepth", "1", "-type", "f", "-printf", "%f %s %T@\n"],
                                       check=True, stdout=subprocess.DEVNULL))
big = os.path.join(folder, "2024-05-01_big.frames.jsonl")
dd_ms = timed(lambda: subprocess.run(["dd", f"if={big}", "of=/dev/null", "bs=1M", "count=16"], check=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
events = os.path.join(folder, "2024-05-01_ch1.events.jsonl")


def python_loop():
    with open(events, "rb") as f:
        for line in f:
            json.loads(line)


py_ms = timed(python_loop)

scan, page, calls = ms("BM_ScanOutputDir10k"), ms("BM_ReadJsonl16MiB"), ms("BM_ListCalls100kLines")
print(f"load average {os.getloadavg()[0]:.1f}; medians of {reps}")
print(f"listing 10^4 files   {scan:8.2f} ms   find -printf {find_ms:8.2f} ms   ratio {scan / find_ms:5.2f} (goal <= 2)")
print(f"16 MiB jsonl page    {page:8.2f} ms   {16 / 1.024 / page:6.2f} GB/s   dd {dd_ms:8.2f} ms (goal >= 1 GB/s)")
print(f"calls over 100k lines {calls:7.2f} ms   Python json.loads loop {py_ms:8.2f} ms   {py_ms / calls:5.1f}x "
      f"(goal >= 5x)")
subprocess.run(["rm", "-rf", folder], check=True)
