#!/usr/bin/python3
"""A burst lost on the downlink, on the user's path: txgen sends ten seconds of line-day's data channel,
tavel-decode decodes it, one burst is taken out of its output (the first slot of 1203M's registration, whose
loss also breaks the last word of 1201M's) and datalink-decode prints the records. No registration may join
one train's first segment to another's last: every registration must name a train and a time that were sent
together, and the registrations that lie whole on either side of the gap must all be there.

usage: lost_burst.py TXGEN TAVEL_DECODE DATALINK_DECODE PLAN"""
import json
import subprocess
import sys
import tempfile
from pathlib import Path

LOST = 3168  # position of the burst taken out


def main():
    txgen, tavel, datalink, plan = sys.argv[1:5]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        subprocess.run([txgen, "--plan", plan, "--out", tmp / "d1.f32", "--baseband", "d1", "--seconds", "10",
                        "--seed", "52", "--listing", tmp / "d1.json"], check=True, capture_output=True)
        listing = json.loads((tmp / "d1.json").read_text())
        channel = next(c for c in listing["channels"] if c["id"] == "d1")
        bursts = subprocess.run([tavel, tmp / "d1.f32", "--direction", "down"], check=True, capture_output=True,
                                text=True).stdout.splitlines()
        kept = [b for b in bursts if json.loads(b)["position"] != LOST]
        if len(kept) != len(bursts) - 1:
            failures.append(f"the burst at {LOST} was not decoded once ({len(bursts) - len(kept)} times)")
        out = subprocess.run([datalink, "-", "--direction", "down", "--start", listing["started_utc"]],
                             input="\n".join(kept) + "\n", check=True, capture_output=True, text=True).stdout
        records = [json.loads(line) for line in out.splitlines()]

    sent = [m for m in channel["messages"] if m["kind"] == "registration"]
    pairs = {(m["fields"]["train"], m["fields"]["at"][:19]) for m in sent}
    got = [r for r in records if r["kind"] == "registration"]
    for r in got:
        key = (r["detail"].get("train_no"), r["detail"].get("registered_at"))
        if key not in pairs:
            failures.append(f"registration at {r['position']} of {key[0]} at {key[1]}: no such registration was sent")
    # The registrations whose words are all clear of the lost burst (each word's link block takes the slot
    # after its own) and of the recording's end.
    end = listing["seconds"] * 9600
    whole = [m for m in sent if all(not p <= LOST <= p + 384 for p in m["positions"])
             and max(m["positions"]) + 2 * 384 < end]
    at = {r["position"] for r in got}
    for m in whole:
        if min(m["positions"]) not in at:
            failures.append(f"registration of {m['fields']['train']} at {min(m['positions'])} is missing")
    if not whole or len(whole) == len(sent):
        failures.append("the lost burst touches no registration: the case is not what this test is about")
    print(f"{len(got)} registrations, {len(whole)} of {len(sent)} sent lie clear of the lost burst")
    for f in failures:
        print("  " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
