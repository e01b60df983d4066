#!/usr/bin/env bash
# Reliability runs of the whole program (not part of the tests: the full form takes about an hour).
#
#   bench/soak.sh [--minutes M] [--kills K] [--seed S] [--seconds S] [--dir DIR] [--no-build]
#
# The soak: ten minutes of a busy line (tools/txgen/plans/line-day.toml, on the sample plan's channels and preset) played as fast as the
# engine takes it and resumed at each end, for M minutes (default 30) with two logged-in pages. Passes when neither
# the program's RSS nor its window's renderer's (WebKitWebProcess), sampled every 2 s, has a minute whose highest
# sample is 10 % above the highest of the first minute after a 3-minute warm-up (a sixth of a shorter run): the
# renderer swings by tens of MiB with each collection of the page's JavaScript heap, so a single sample is one
# point of that sawtooth. The slopes per minute of the per-minute highs and lows are reported, and the old
# measure (the one sample at the end of the warm-up against the highest after it) beside them. It also needs
# the log to hold no "フロントが追いつかず…" warning, and the replay events files each message of the plan's
# listing once per complete pass and nothing else.
# The kills: K (default 50) kill -9 of the program at moments drawn from seed S (printed; default from the
# clock), each then restarted on the same folders, while a client alternates save_config_cmd between two
# configurations and frames, events, voice (WAV) and IQ recording run. Passes when config.json always reads as
# one of the two, every JSONL line parses but for at most one cut line per file and kill, every record the event
# feed gave before a kill is in its file, every WAV opens in soxi, every IQ recording has a side file that
# matches its size (short of at most its last second and a half after a kill); then one more run is stopped with
# SIGTERM while recording: it must end with status 0, its recording whole, and no temporary file left anywhere.
# A short form, for example: bench/soak.sh --minutes 5 --kills 10 --seconds 120
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${ORVEK_BUILD_DIR:-$root/build/release}
dir=$root/build/soak
minutes=30
kills=50
seed=$(( $(date +%s) % 1000000 ))
seconds=600
build=1
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --kills) kills=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '4p' "$0" | sed 's/^#   /usage: /'; exit 0 ;;
    *) echo "soak: unknown argument: $1" >&2; exit 2 ;;
  esac
done

if [ $build = 1 ]; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  cmake -S "$root" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$bin" -j "${ORVEK_JOBS:-2}" --target orvek-receiver txgen console-passwd >/dev/null
fi
mkdir -p "$dir"
rec=$dir/line-day-$seconds.cu8
if [ ! -f "$rec" ]; then
  echo "soak: making $seconds s of tools/txgen/plans/line-day.toml"
  "$bin/tools/txgen/txgen" --plan "$root/tools/txgen/plans/line-day.toml" --seconds "$seconds" --out "$rec"
fi
sample=$dir/sample-60.cu8
[ -f "$sample" ] || "$bin/tools/txgen/txgen" --plan "$root/tools/txgen/plans/sample-plan.toml" --seconds 60 --out "$sample"

export ORVEK_BUILD_DIR=$bin
status=0
node "$root/bench/soak/soak.mjs" soak --dir "$dir/soak" --rec "$rec" --listing "${rec%.cu8}.listing.json" \
  --minutes "$minutes" || status=1
[ "$kills" -gt 0 ] && { node "$root/bench/soak/soak.mjs" kills --dir "$dir/kills" --rec "$sample" --kills "$kills" \
  --seed "$seed" || status=1; }
exit $status
