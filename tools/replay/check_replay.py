#!/usr/bin/python3
"""orvek-replay on the paths a user takes: a recording of the sample plan made by txgen played through the engine
with and without its side file, every event line read back by Python's json and by jq, and the failures a user
meets (a preset that is not there, a recording that is not there, usage errors).

usage: check_replay.py ORVEK_REPLAY TXGEN SAMPLE_PLAN
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

replay, txgen, plan = sys.argv[1:4]
failures = []


def expect(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def run(args, cwd):
    return subprocess.run([replay] + args, capture_output=True, cwd=cwd, timeout=300)


def events(proc):
    return [json.loads(line) for line in proc.stdout.decode().splitlines()]


def jq_states(proc):
    """The radio_status lines as jq reads them: state and whether the playback is decoded to its end."""
    q = 'select(.type == "radio_status") | .state.state + " " + ((.playback.ended // false) | tostring)'
    out = subprocess.run(["jq", "-r", q], input=proc.stdout, capture_output=True, check=True).stdout.decode()
    return out.splitlines()


def collapse(items):
    out = []
    for i in items:
        if not out or out[-1] != i:
            out.append(i)
    return out


with tempfile.TemporaryDirectory() as tmp:
    rec = os.path.join(tmp, "r.cu8")
    subprocess.run([txgen, "--plan", plan, "--out", rec, "--seconds", "2"], check=True, capture_output=True)
    with open(os.path.join(tmp, "r.json")) as f:
        side = json.load(f)
    shutil.copyfile(rec, os.path.join(tmp, "bare.cu8"))

    for name, started in (("r.cu8", "2026-12-14T23:00:00Z"), ("bare.cu8", None)):
        p = run([name, "--preset", "sample-plan"], tmp)
        expect(f"{name} exit", p.returncode == 0, p.stderr.decode())
        states = collapse(jq_states(p))
        expect(f"{name} states", states[:2] == ["opening false", "running false"] and "running true" in states
               and states[-1] == "idle true", states)
        status = [e for e in events(p) if e["type"] == "radio_status"]
        last = status[-1]["playback"] if status else None
        expect(f"{name} played to the end", last is not None and last["pos"] == side["samples"] == last["total"],
               last)
        expect(f"{name} start time", last is not None and last["started_utc"] == started, last)
        expect(f"{name} rate", last is not None and last["sample_rate"] == 2048000.0, last)
        expect(f"{name} radio", all(e["radio_id"] == "replay" for e in status), status[:1])
        log = p.stderr.decode()
        expect(f"{name} log", "replay: デバイスを開いている" in log and "（読み出しの終わり）" in log, log)

    p = run(["r.cu8", "--preset", "no-such-plan"], tmp)
    expect("missing preset exit", p.returncode == 1 and "プリセットが見つからない" in p.stderr.decode(), p.stderr)
    expect("missing preset events", jq_states(p) == ["error false"], p.stdout)

    p = run(["gone.cu8", "--preset", "sample-plan"], tmp)
    expect("missing recording exit", p.returncode == 1 and "No such file or directory" in p.stderr.decode(), p.stderr)
    expect("missing recording events", jq_states(p) == ["opening false", "error false"], p.stdout)
    lines = events(p)
    expect("missing recording message", lines and lines[-1]["state"]["message"] == "No such file or directory", lines)

    p = run(["r.cu8", "--preset", "sample-plan", "--presets", os.path.join(tmp, "none")], tmp)
    expect("missing presets folder", p.returncode == 1 and p.stdout == b"", (p.returncode, p.stdout))

    for args, status in (([], 2), (["r.cu8"], 2), (["r.cu8", "x.cu8", "--preset", "p"], 2), (["--help"], 0)):
        p = run(args, tmp)
        expect(f"usage {args}", p.returncode == status, (p.returncode, p.stderr))
    expect("help text", run(["--help"], tmp).stdout.startswith(b"usage: orvek-replay"), "")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
