#!/usr/bin/python3
"""A busy uplink through the engine: txgen recordings of four-slot bursts 50 ms apart (each a quarter slot off the
grid of the one before), noise-free and at 20 dB, played through orvek-replay as fast as the engine takes them and
compared with the listing by check_replay.py: every slot at its place, read as data, and every link block
verified. Then the
sample plan's uplink reports: each decoded, at its frame's position, and no first slot of a burst written as an
unknown frame.

usage: replay_uplink_test.py ORVEK_REPLAY TXGEN DATALINK_DECODE SAMPLE_PLAN
"""
import json
import os
import subprocess
import sys
import tempfile

replay, txgen, decoder, sample_plan = map(os.path.abspath, sys.argv[1:5])
checker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_replay.py")
failures = []

PRESET = """format = 1
label = "上り"
center_hz = 158000000
tables = "orv-std"

[[channels]]
id = "u"
name = "上り"
freq_hz = 158125000
direction = "up"
kind = "data"
group = "試験"
"""


def play(tmp, rec, preset, *extra):
    env = dict(os.environ, HOME=os.path.join(tmp, "home"))
    events = rec + ".events.jsonl"
    p = subprocess.run([replay, rec, "--preset", preset, "--speed", "0", "--events", events, *extra],
                       capture_output=True, cwd=tmp, timeout=900, env=env)
    if p.returncode != 0:
        failures.append(f"{rec}: orvek-replay failed: {p.stderr.decode()[-500:]}")
    return events


def check(listing, events):
    p = subprocess.run(["/usr/bin/python3", checker, listing, events, "--datalink-decode", decoder],
                       capture_output=True, text=True, timeout=600)
    return p.returncode, p.stdout + p.stderr


with tempfile.TemporaryDirectory() as tmp:
    os.makedirs(os.path.join(tmp, "presets"))
    with open(os.path.join(tmp, "presets", "up.toml"), "w") as f:
        f.write(PRESET)
    for seed, (name, keys) in enumerate((("noise-free", ""), ("20 dB", "snr_db = 20\n")), 5):
        plan = os.path.join(tmp, f"d{seed}.toml")
        with open(plan, "w") as f:
            f.write(f'sample_rate = 2048000\ncenter_hz = 158000000\nseed = {seed}\n'
                    f'started_utc = "20261214_230000000"\n[[channel]]\nid = "u"\nfreq_hz = 158125000\n'
                    f'direction = "up"\n{keys}slots = [{{ kind = "uplink", link_count = 3, gap_s = 0.05 }}]\n')
        rec = os.path.join(tmp, f"d{seed}.cu8")
        subprocess.run([txgen, "--plan", plan, "--out", rec, "--seconds", "30"], check=True, capture_output=True,
                       timeout=900)
        events = play(tmp, rec, "up", "--presets", os.path.join(tmp, "presets"))
        code, text = check(os.path.join(tmp, f"d{seed}.listing.json"), events)
        print(f"dense bursts, {name}:\n{text}")
        if code != 0:
            failures.append(f"dense bursts, {name}: {text}")
        with open(events) as f:
            kinds = [e["rec"]["kind"] for e in map(json.loads, f) if e["type"] == "frame"]
        # Every slot of these bursts carries link blocks: the first slots too are read as data.
        if any(k != "data" for k in kinds):
            failures.append(f"dense bursts, {name}: frames not read as data: "
                            f"{sorted((k, kinds.count(k)) for k in set(kinds) if k != 'data')}")

    rec = os.path.join(tmp, "s.cu8")
    subprocess.run([txgen, "--plan", sample_plan, "--out", rec, "--seconds", "20"], check=True, capture_output=True,
                   timeout=900)
    events = play(tmp, rec, "sample-plan")
    code, text = check(os.path.join(tmp, "s.listing.json"), events)
    print(f"sample plan:\n{text}")
    if code != 0:
        failures.append(f"sample plan: {text}")
    with open(events) as f:
        recs = [e["rec"] for e in map(json.loads, f) if e["type"] in ("frame", "data") and e["rec"]["ch"] == "u1"]
    notes = [r["si"] for r in recs if r["kind"] == "unknown_frame"]
    odd = [(r["si"], r["kind"]) for r in recs if r["kind"] in ("unknown", "noise")]
    reports = sum(r["kind"].startswith("report_") for r in recs)
    print(f"u1: {reports} reports, {len(notes)} unknown_frame notes, {len(odd)} frames of unknown kind or noise")
    if notes or odd:
        failures.append(f"u1: unknown_frame notes at {notes[:5]}, unknown or noise frames {odd[:5]}")

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
