#!/usr/bin/env bash
# The speed of a whole replay on two cores: 60 s of the sample plan made by txgen, played by orvek-replay as fast
# as the engine takes it (--speed 0) under `taskset -c 0,1` (other cores: ORVEK_CORES=2,3), timed by hyperfine;
# then one run under GNU time for the CPU seconds per second of air and the peak memory.
# usage: bench/engine/replay_speed.sh [BUILD_DIR]   (default build/release, with txgen and orvek-replay built)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seconds=60
"$build/tools/txgen/txgen" --plan "$root/tools/txgen/plans/sample-plan.toml" --seconds $seconds --out "$work/s.cu8"
cmd="taskset -c ${ORVEK_CORES:-0,1} $build/tools/replay/orvek-replay $work/s.cu8 --preset sample-plan --speed 0 --events $work/e.jsonl"
hyperfine --warmup 1 --runs 5 --export-json "$work/h.json" "$cmd 2>/dev/null"
/usr/bin/time -f '%e %U %S %M' -o "$work/t.txt" $cmd 2>/dev/null
/usr/bin/python3 - "$work/h.json" "$work/t.txt" $seconds <<'PY'
import json, sys
h = json.load(open(sys.argv[1]))["results"][0]
wall, user, sys_s, rss_kb = map(float, open(sys.argv[2]).read().split())
air = float(sys.argv[3])
print(f"replay of {air:.0f} s on two cores: {h['mean']:.2f} s ± {h['stddev']:.2f} s, {air / h['mean']:.1f}x real time; "
      f"{(user + sys_s) / air:.3f} CPU s per s of air; peak memory {rss_kb / 1024:.0f} MB")
PY
