#!/usr/bin/python3
"""The minute statistics on the path a user takes: a three-minute recording of the sample plan made by txgen,
played through orvek-replay with --out in Japan time, leaves in the output folder's "replay" subfolder the
business day's statistics file with one line per channel and one for the radio for each minute of the recording,
stamped with the minute of the recording's own clock (08:00, 08:01, 08:02), every line read by Python's json and
its keys in the file's order as jq reads them.

usage: check_replay_stats.py ORVEK_REPLAY TXGEN SAMPLE_PLAN
"""
import json
import os
import subprocess
import sys
import tempfile

replay, txgen, plan = sys.argv[1:4]
failures = []


def expect(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


CHANNEL_KEYS = ["ts", "radio", "ch", "frames", "received", "events", "expected", "verified"]
RADIO_KEYS = ["ts", "radio", "queue_fill_max", "dropped", "overflow"]

with tempfile.TemporaryDirectory() as tmp:
    rec = os.path.join(tmp, "r.cu8")
    subprocess.run([txgen, "--plan", plan, "--out", rec, "--seconds", "180"], check=True, capture_output=True)
    env = dict(os.environ, TZ="Asia/Tokyo", HOME=tmp)
    out = os.path.join(tmp, "out")
    # As fast as the engine takes it: the minutes are the recording's own, whatever the pace.
    p = subprocess.run([replay, rec, "--preset", "sample-plan", "--out", out, "--speed", "0"], capture_output=True,
                       env=env, timeout=900)
    expect("exit", p.returncode == 0, p.stderr.decode()[-2000:])
    errors = [e for e in map(json.loads, p.stdout.decode().splitlines()) if e["type"] == "writer_error"]
    expect("no writer errors", not errors, errors[:3])
    folder = os.path.join(out, "replay")
    # 08:00 in Japan, the boundary hour 3: the business day is the 15th.
    expect("files", "2026-12-15_stats.jsonl" in os.listdir(folder) if os.path.isdir(folder) else False,
           os.listdir(out) if os.path.isdir(out) else "no output folder")
    path = os.path.join(folder, "2026-12-15_stats.jsonl")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = [json.loads(l) for l in text.splitlines()]
    expect("one object a line", text.endswith("\n") and all(isinstance(l, dict) for l in lines), text[-200:])
    keys = subprocess.run(["jq", "-c", "keys_unsorted", path], capture_output=True, check=True).stdout.decode()
    for i, k in enumerate(keys.splitlines()):
        k = json.loads(k)
        want = CHANNEL_KEYS if "ch" in lines[i] else RADIO_KEYS
        expect(f"keys of line {i}", k[:len(want)] == want and set(k[len(want):]) <= {"grid_carried", "clip_ratio",
                                                                                    "gain_db_min", "gain_db_max"}, k)

    stamps = []
    for l in lines:
        if l["ts"] not in stamps:
            stamps.append(l["ts"])
    expect("minutes", stamps == [f"2026-12-15T08:0{m}:00.000+09:00" for m in range(3)], stamps)
    for minute in stamps:
        group = [l for l in lines if l["ts"] == minute]
        shape = [l.get("ch", "radio") for l in group]
        # The last minute is also flushed when the recording ends and again when the session stops.
        want = ["c1", "d1", "u1", "v1", "radio"] + (["radio"] if minute == stamps[-1] else [])
        expect(f"{minute} lines", shape == want, shape)
        expect(f"{minute} radio", all(l["radio"] == "replay" for l in group), group[:1])
        chans = {l["ch"]: l for l in group if "ch" in l}
        # A whole minute is 1500 slots; the decoder runs a couple of seconds behind the clock.
        expect(f"{minute} frames", all(chans[c]["frames"] > 1400 for c in ("c1", "d1", "v1")) if len(chans) == 4
               else False, chans)
        if len(chans) == 4:
            d1 = chans["d1"]
            expect(f"{minute} d1 expected", abs(d1["expected"] * 16 - d1["frames"] * 14) <= 16, d1)
            expect(f"{minute} u1 expected", chans["u1"]["expected"] == 0 and chans["u1"]["events"] > 0, chans["u1"])
            expect(f"{minute} messages", chans["c1"]["events"] > 0 and chans["d1"]["events"] > 0, chans)
        radio = [l for l in group if "ch" not in l]
        expect(f"{minute} radio line", radio and radio[0]["dropped"] == 0 and radio[0]["overflow"] == 0
               and "clip_ratio" in radio[0], radio)
    expect("the stop's line is empty", lines and lines[-1] == {"ts": stamps[-1], "radio": "replay",
                                                               "queue_fill_max": 0.0, "dropped": 0, "overflow": 0},
           lines[-1:])

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
