#!/usr/bin/python3
"""orvek-replay on the paths a user takes: a recording of the sample plan made by txgen played through the engine
with and without its side file, every event line read back by Python's json and by jq, what the decode thread
made of it (a waterfall row per block, frames and messages on every channel, the reception quality before the
end's restart), and the failures a user meets (a preset that is not there, a recording that is not there, usage
errors).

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
    # The default output folder lies in the home folder: keep it in the test's folder.
    return subprocess.run([replay] + args, capture_output=True, cwd=cwd, timeout=300, env=dict(os.environ, HOME=cwd))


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
        lines = events(p)
        rows = [e["seq"] for e in lines if e["type"] == "waterfall"]
        expect(f"{name} waterfall", rows == list(range(1, (side["samples"] + 262143) // 262144 + 1)), rows[-3:])
        frames = {}
        for e in lines:
            if e["type"] == "frame":
                frames[e["channel_id"]] = frames.get(e["channel_id"], 0) + 1
        expect(f"{name} frames", all(frames.get(c, 0) >= 10 for c in ("d1", "v1", "u1", "c1")), frames)
        kinds = {(e["channel_id"], e["rec"]["kind"]) for e in lines if e["type"] == "data"}
        for want in (("d1", "call"), ("u1", "report_a"), ("c1", "service_ids")):
            expect(f"{name} message {want}", want in kinds, sorted(kinds))
        quality = [e for e in lines if e["type"] == "rx_quality"]
        # The report of the restart at the end still holds the counts, the final one after it starts from zero.
        before_end = {q["ch"]: q for q in quality[-2]["channels"]} if len(quality) >= 2 else {}
        expect(f"{name} quality", sorted(before_end) == ["c1", "d1", "u1", "v1"]
               and before_end["c1"]["frames"] == frames.get("c1") and before_end["u1"]["expected"] == 0
               and before_end["c1"]["expected"] > 0, before_end)
        expect(f"{name} quality reset", quality and all(q["frames"] == 0 for q in quality[-1]["channels"]), quality[-1:])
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
