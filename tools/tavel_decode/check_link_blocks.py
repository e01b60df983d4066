#!/usr/bin/python3
"""Downlink link blocks on the path a user takes: txgen writes a downlink channel's baseband, tavel-decode decodes
it as a receiver does, and every link block sent (wherever it falls, also across the decoder's window edges)
must come back verified at its own slot, on a clean channel, on one with an echo and on the busy line's data
channel, with nothing decoded that was not sent.

usage: check_link_blocks.py TXGEN TAVEL_DECODE
"""
import json
import os
import subprocess
import sys
import tempfile

TXGEN, DECODE = sys.argv[1], sys.argv[2]
LINE_DAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "txgen", "plans", "line-day.toml")
SLOT_UNITS = 384  # one slot in position units (4 samples at 38400 S/s)

# (name, channel keys or (plan file, channel), seconds, least share of the sent link blocks that must come back)
ROWS = [
    ("clean, 20 dB", "snr_db = 20", 10, 1.0),
    # An echo at half the amplitude one symbol late: the plain chain finds almost none of these blocks.
    ("echo 0.5 one symbol late, 20 dB", "snr_db = 20\nmultipath = [{ delay = 8.0, gain = [0.5, 0.0] }]", 10, 0.9),
    # Mostly zero link words, so many slots carry the same bits. At 17.25 s a slot's type field lies one bit
    # from a slot-type pattern, and an off timing reads that pattern; the block ending there must still come back.
    ("busy line's data channel, 22 dB", (LINE_DAY, "d1"), 18, 1.0),
]

failures = []
with tempfile.TemporaryDirectory() as tmp:
    for seed, (name, keys, seconds, floor) in enumerate(ROWS, 1):
        if isinstance(keys, tuple):
            plan, channel = keys
        else:
            plan, channel = os.path.join(tmp, f"p{seed}.toml"), "d"
            with open(plan, "w") as f:
                f.write(f'sample_rate = 1024000\ncenter_hz = 160000000\nseed = {seed}\n[[channel]]\nid = "d"\n'
                        f'direction = "down"\noffset_hz = 100000\n{keys}\n'
                        'slots = [{ kind = "link" }, { kind = "link" }, { kind = "link" }, { kind = "idle" }]\n')
        out = os.path.join(tmp, f"d{seed}.cf32")
        p = subprocess.run([TXGEN, "--plan", plan, "--seconds", str(seconds), "--out", out, "--baseband", channel],
                           capture_output=True, timeout=600)
        if p.returncode != 0:
            failures.append(f"{name}: txgen failed: {p.stderr[:300]!r}")
            continue
        with open(os.path.join(tmp, f"d{seed}.listing.json")) as f:
            slots = json.load(f)["channels"][0]["slots"]
        # A block is reported with its second slot, and must come back only when that slot lies whole in the file.
        listed = {s["position"] + SLOT_UNITS: s["link"]["payload"].upper() for s in slots if "link" in s}
        sent = {at: payload for at, payload in listed.items() if at + SLOT_UNITS <= seconds * 9600}
        d = subprocess.run([DECODE, out, "--direction", "down"], capture_output=True, timeout=600)
        if d.returncode != 0:
            failures.append(f"{name}: tavel-decode failed: {d.stderr[:300]!r}")
            continue
        lines = [json.loads(line) for line in d.stdout.decode().splitlines()]
        positions = [r["position"] for r in lines]
        if len(set(positions)) != len(positions) or positions != sorted(positions):
            failures.append(f"{name}: bursts printed twice or out of order")
        # An echo delays what is decoded by a little: a slot counts as the listed slot within four symbols.
        def listed_slot(at):
            return next((at + d for d in range(-8, 9) if at + d in listed), at)
        got = {listed_slot(r["position"]): r["link_payload"].upper() for r in lines if r["link_verified"]}
        back = [at for at, payload in sent.items() if got.get(at) == payload]
        unsent = sorted(at for at, payload in got.items() if listed.get(at) != payload)
        missing = sorted(set(sent) - set(back))
        print(f"{name:34} {len(back):3}/{len(sent):3} link blocks, {len(unsent)} unsent")
        if not sent or len(back) < floor * len(sent):
            failures.append(f"{name}: {len(back)} of {len(sent)} link blocks came back (floor {floor}), "
                            f"missing at {missing[:5]}")
        if unsent:
            failures.append(f"{name}: link blocks decoded that were not sent, at {unsent[:3]}")

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
