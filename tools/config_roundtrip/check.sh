#!/bin/sh
# Runs config-roundtrip on each testdata/*.json and compares what it prints (standard output for a good file,
# the error text for a refused one) with the .expected file beside it; then loads and saves configuration
# folders with --store as the program does. The .expected files are the tool's own output, recorded once and
# read over by hand: they catch a change of output, they do not prove the first one.
tool=$1
data=$(cd "$(dirname "$0")/testdata" && pwd)
status=0
fail() {
  echo "$1"
  status=1
}
for f in "$data"/*.json; do
  expected="${f%.json}.expected"
  if actual=$("$tool" "$f" 2>&1); then :; fi
  [ "$actual" = "$(cat "$expected")" ] || fail "mismatch for $f:
$actual"
done
"$tool" "$data/missing.json" >/dev/null 2>&1 && fail "missing file accepted"
"$tool" --help | grep -q "^usage: config-roundtrip" || fail "--help prints no usage"
"$tool" --save >/dev/null 2>&1
[ $? -eq 2 ] || fail "--save without --store is no usage error"

# The default output folder follows HOME.
export HOME=/home/orvek
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An old file: the ppm sign is migrated and the receivers reconciled with the shipped presets, on every load
# until it is saved; loading never writes.
store=$work/legacy
mkdir -p "$store"
cp "$data/store/legacy.json" "$store/config.json"
out=$("$tool" --store "$store" 2>&1) || fail "legacy store: status $?"
[ "$out" = "$(cat "$data/store/legacy.expected")" ] || fail "legacy store printed:
$out"
cmp -s "$store/config.json" "$data/store/legacy.json" || fail "loading changed the file"
"$tool" --store "$store" --save >/dev/null 2>&1 || fail "legacy store: save failed"
[ "$(cat "$store/config.json")" = "$(cat "$data/store/legacy.expected")" ] || fail "the saved file differs"
out=$("$tool" --store "$store" 2>&1)
[ "$out" = "$(cat "$data/store/legacy.expected")" ] || fail "the saved file loads differently:
$out"
[ "$(ls -A "$store")" = "config.json" ] || fail "files left beside config.json: $(ls -A "$store")"

# A broken file: one warning, the file set aside, the defaults.
store=$work/broken
mkdir -p "$store"
printf '{"radios": [' >"$store/config.json"
# The log line after its time stamp.
out=$("$tool" --store "$store" 2>&1 >/dev/null | cut -d' ' -f2-)
[ "$out" = "warning orvek_app_core::state: config.json が壊れているので .bak に退避する: EOF while parsing a list at line 1 column 12" ] ||
  fail "broken store warned: $out"
[ "$(cat "$store/config.json.bak")" = '{"radios": [' ] || fail "the broken file was not kept"
[ -e "$store/config.json" ] && fail "the broken file stayed in place"
"$tool" --store "$store" | grep -q '"dir": "/home/orvek/orvek-captures"' || fail "no defaults after a broken file"

# A save the checks refuse: the coded errors, nothing written.
store=$work/refused
mkdir -p "$store"
sed 's/"sample_rate": 2048000, "ppm": 12/"sample_rate": 2400000, "ppm": 12/' "$data/store/legacy.json" >"$store/config.json"
out=$("$tool" --store "$store" --save 2>&1 >/dev/null)
[ $? -eq 1 ] || fail "refused save: wrong status"
[ "$out" = "bad_sample_rate: 無線機 r1: サンプルレート 2400000 は使えない（256k / 1.024M / 1.536M / 2.048M）" ] ||
  fail "refused save printed: $out"
exit $status
