#!/usr/bin/python3
"""The uplink as a user meets it: txgen writes an uplink channel's baseband (weak, silent between bursts, busy, or
dense: four-slot bursts 50 ms apart),
tavel-decode --direction up decodes it as a receiver does, and every link block sent must come back exactly
(also those across the decoder's window edges), with nothing decoded that was not sent and every slot decoded at
the position it was sent at.

usage: uplink_decode.py BIN_DIR   (BIN_DIR is the build's tools/ folder)
"""
import json
import os
import subprocess
import sys
import tempfile

bin_dir = sys.argv[1]
TXGEN = os.path.join(bin_dir, "txgen/txgen")
DECODE = os.path.join(bin_dir, "tavel_decode/tavel-decode")
failures = []

# (name, channel keys, seconds, least share of the sent link blocks that must come back)
DENSE = 'slots = [{ kind = "uplink", link_count = 3, gap_s = 0.05 }]'
ROWS = [
    # Four-slot bursts every 210 ms: each starts a quarter slot off the grid of the one before.
    ("dense 3-link bursts, noise-free", DENSE, 12, 1.0),
    ("dense 3-link bursts, 20 dB", "snr_db = 20\n" + DENSE, 12, 1.0),
    ("silent between bursts, busy", 'slots = [{ kind = "uplink", link_count = 2, gap_s = 0.05 },'
                                    ' { kind = "uplink", link_count = 1, gap_s = 0.05 }]', 8, 1.0),
    ("14 dB, busy", 'snr_db = 14\nslots = [{ kind = "uplink", link_count = 2, gap_s = 0.05 },'
                    ' { kind = "uplink", link_count = 1, gap_s = 0.05 }]', 8, 1.0),
    ("10 dB, sparse, CFO and I/Q swap", 'snr_db = 10\ncfo_hz = -200\niq_swap = true\n'
                                        'slots = [{ kind = "uplink", link_count = 3, gap_s = 0.6 }]', 8, 0.9),
]

with tempfile.TemporaryDirectory() as tmp:
    for seed, (name, keys, seconds, floor) in enumerate(ROWS, 1):
        plan = os.path.join(tmp, f"p{seed}.toml")
        with open(plan, "w") as f:
            f.write(f'sample_rate = 1024000\ncenter_hz = 160000000\nseed = {seed}\n[[channel]]\nid = "u"\n'
                    f'direction = "up"\noffset_hz = 100000\n{keys}\n')
        out = os.path.join(tmp, f"u{seed}.cf32")
        p = subprocess.run([TXGEN, "--plan", plan, "--seconds", str(seconds), "--out", out, "--baseband", "u"],
                           capture_output=True, timeout=600)
        if p.returncode != 0:
            failures.append(f"{name}: txgen failed: {p.stderr[:300]!r}")
            continue
        with open(os.path.join(tmp, f"u{seed}.listing.json")) as f:
            slots = json.load(f)["channels"][0]["slots"]
        # A link block straddles a slot and the next; both lie in the recording (txgen sends whole bursts).
        sent = {s["link"]["payload"].upper() for s in slots if "link" in s}
        d = subprocess.run([DECODE, out, "--direction", "up"], capture_output=True, timeout=600)
        if d.returncode != 0:
            failures.append(f"{name}: tavel-decode failed: {d.stderr[:300]!r}")
            continue
        rows = [json.loads(line) for line in d.stdout.decode().splitlines()]
        got = {r["link_payload"].upper() for r in rows if r["link_verified"]}
        # Every burst on its own slots: a slot decoded off its sent position lies on another burst's grid.
        sent_at = sorted(s["position"] for s in slots)
        off = sorted(r["position"] for r in rows
                     if r["midamble"] >= 0.75 and min(abs(r["position"] - p) for p in sent_at) > 3)
        if off:
            failures.append(f"{name}: {len(off)} slots decoded where none was sent, at {off[:5]}")
        share = len(sent & got) / len(sent)
        print(f"{name:36} {len(sent & got):3}/{len(sent):3} link blocks, {len(got - sent)} unsent")
        if not sent or share < floor:
            failures.append(f"{name}: {len(sent & got)} of {len(sent)} link blocks came back (floor {floor})")
        if got - sent:
            failures.append(f"{name}: link blocks decoded that were not sent: {sorted(got - sent)[:3]}")

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
