"""Runs a Google Benchmark program with interleaved repetitions and groups the repetitions of each benchmark,
for the compare.py scripts of the components."""
import json
import statistics
import subprocess


def run_interleaved(binary, reps, min_time, benchmark_filter=None, core=None):
    """The iteration records of every repetition, by benchmark name; optionally only the benchmarks matching
    benchmark_filter, and pinned to one core (taskset) so that a busy host moves the figures less."""
    cmd = [binary, f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
           f"--benchmark_min_time={min_time}", "--benchmark_format=json"]
    if benchmark_filter:
        cmd.append(f"--benchmark_filter={benchmark_filter}")
    if core is not None:
        cmd = ["taskset", "-c", str(core)] + cmd
    run = subprocess.run(cmd, check=True, capture_output=True, text=True)
    samples = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("run_type") == "iteration":
            samples.setdefault(b["run_name"], []).append(b)
    return samples


def median_of(samples, name, key):
    return statistics.median(r[key] for r in samples[name])
