#!/bin/sh
# preset-check and config-check on the files of testdata/ and on the shipped presets: each prints exactly what
# the .expected file beside its input holds, with the status it names. The .expected files are the tools' own
# output, recorded once and read over by hand: they catch a change of output, they do not prove the first one.
preset_check=$1
config_check=$2
root=$3
here=$(dirname "$0")
data=$here/testdata
status=0
expect() {  # name expected-status command...
  name=$1
  want=$2
  shift 2
  actual=$("$@" 2>&1)
  got=$?
  if [ "$got" != "$want" ] || [ "$actual" != "$(cat "$data/$name.expected")" ]; then
    echo "mismatch for $name (status $got, wanted $want):"
    echo "$actual"
    status=1
  fi
}
# Paths are printed as given; run from the data folder so they stay short.
cd "$data" || exit 1
expect good 0 "$preset_check" good.toml
expect bad 1 "$preset_check" good.toml Bad-name.toml broken.toml newer.toml content.toml missing.toml
expect config_good 0 "$config_check" config_good.json "$root/data/presets"
expect config_bad 1 "$config_check" config_bad.json "$root/data/presets"
"$preset_check" >/dev/null 2>&1 && { echo "no arguments accepted"; status=1; }
"$config_check" config_good.json "$root/no-such-folder" >/dev/null 2>&1 && { echo "missing folder accepted"; status=1; }
exit $status
