#!/bin/sh
# Runs config-roundtrip on each testdata/*.json and compares what it prints (standard output for a good file,
# the error text for a refused one) with the .expected file beside it.
tool=$1
data=$(dirname "$0")/testdata
status=0
for f in "$data"/*.json; do
  expected="${f%.json}.expected"
  if actual=$("$tool" "$f" 2>&1); then :; fi
  if [ "$actual" != "$(cat "$expected")" ]; then
    echo "mismatch for $f:"
    echo "$actual"
    status=1
  fi
done
"$tool" "$data/missing.json" >/dev/null 2>&1 && { echo "missing file accepted"; status=1; }
exit $status
