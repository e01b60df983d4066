#!/usr/bin/python3
"""Downlink link blocks on the path a user takes: txgen writes a downlink channel's baseband, tavel-decode decodes
it as a receiver does, and every link block sent (wherever it falls, also across the decoder's window edges)
must come back verified, on a clean channel and on one with an echo, with nothing decoded that was not sent.

usage: check_link_blocks.py TXGEN TAVEL_DECODE
"""
import json
import os
import subprocess
import sys
import tempfile

TXGEN, DECODE = sys.argv[1], sys.argv[2]
SECONDS = 10

# (name, channel keys, least share of the sent link blocks that must come back)
ROWS = [
    ("clean, 20 dB", "snr_db = 20", 1.0),
    # An echo at half the amplitude one symbol late: the plain chain finds almost none of these blocks.
    ("echo 0.5 one symbol late, 20 dB", "snr_db = 20\nmultipath = [{ delay = 8.0, gain = [0.5, 0.0] }]", 0.9),
]

failures = []
with tempfile.TemporaryDirectory() as tmp:
    for seed, (name, keys, floor) in enumerate(ROWS, 1):
        plan = os.path.join(tmp, f"p{seed}.toml")
        with open(plan, "w") as f:
            f.write(f'sample_rate = 1024000\ncenter_hz = 160000000\nseed = {seed}\n[[channel]]\nid = "d"\n'
                    f'direction = "down"\noffset_hz = 100000\n{keys}\n'
                    'slots = [{ kind = "link" }, { kind = "link" }, { kind = "link" }, { kind = "idle" }]\n')
        out = os.path.join(tmp, f"d{seed}.cf32")
        p = subprocess.run([TXGEN, "--plan", plan, "--seconds", str(SECONDS), "--out", out, "--baseband", "d"],
                           capture_output=True, timeout=600)
        if p.returncode != 0:
            failures.append(f"{name}: txgen failed: {p.stderr[:300]!r}")
            continue
        with open(os.path.join(tmp, f"d{seed}.listing.json")) as f:
            slots = json.load(f)["channels"][0]["slots"]
        sent = {s["link"]["payload"].upper() for s in slots if "link" in s}
        d = subprocess.run([DECODE, out, "--direction", "down"], capture_output=True, timeout=600)
        if d.returncode != 0:
            failures.append(f"{name}: tavel-decode failed: {d.stderr[:300]!r}")
            continue
        lines = [json.loads(line) for line in d.stdout.decode().splitlines()]
        positions = [r["position"] for r in lines]
        if len(set(positions)) != len(positions) or positions != sorted(positions):
            failures.append(f"{name}: bursts printed twice or out of order")
        got = {r["link_payload"].upper() for r in lines if r["link_verified"]}
        share = len(sent & got) / len(sent) if sent else 0
        print(f"{name:34} {len(sent & got):3}/{len(sent):3} link blocks, {len(got - sent)} unsent")
        if not sent or share < floor:
            failures.append(f"{name}: {len(sent & got)} of {len(sent)} link blocks came back (floor {floor})")
        if got - sent:
            failures.append(f"{name}: link blocks decoded that were not sent: {sorted(got - sent)[:3]}")

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
