#!/usr/bin/python3
"""A notice word that fails its link check, on the user's path: txgen sends ten seconds of line-day's data channel,
tavel-decode decodes it, and in each of 40 trials the link block of word 5 of notice b101 gets its first data byte
and eight more bytes changed (too many for the block to correct, its header left whole, so the word joins the
notice unverified); datalink-decode prints the records. The first byte of word 5 is the second half of the
issuer's 指, whose first half ends word 6: no notice word not marked verified false may show a character that
the sent notice does not hold.

usage: unverified_word.py TXGEN TAVEL_DECODE DATALINK_DECODE PLAN"""
import json
import random
import re
import subprocess
import sys
import tempfile
from pathlib import Path

WORD5 = 16224  # the slot whose link block with the next one carries word 5 of the first b101
TRIALS = 40


def flip(burst, indices):
    digits = burst["bits"]
    n = len(digits) * 4
    v = int(digits, 16)
    for i in indices:
        v ^= 1 << (n - 1 - i)
    burst["bits"] = "%0*x" % (len(digits), v)


def main():
    txgen, tavel, datalink, plan = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        subprocess.run([txgen, "--plan", plan, "--out", tmp / "d1.f32", "--baseband", "d1", "--seconds", "10",
                        "--seed", "52", "--listing", tmp / "d1.json"], check=True, capture_output=True)
        listing = json.loads((tmp / "d1.json").read_text())
        bursts = [json.loads(b) for b in subprocess.run([tavel, tmp / "d1.f32", "--direction", "down"], check=True,
                                                       capture_output=True, text=True).stdout.splitlines()]
    channel = next(c for c in listing["channels"] if c["id"] == "d1")
    notice = next(m for m in channel["messages"] if m["kind"] == "notice" and m["fields"]["id"] == "b101")
    lo, hi = min(notice["positions"]), max(notice["positions"]) + 2 * 384
    sent = set("".join(notice["fields"][k] for k in ("title", "body", "issuer", "from_station", "to_station")))
    sent |= set("\u3000\n·…")  # padding, line breaks, zero bytes, lost stretches
    at = next((i for i, b in enumerate(bursts) if abs(b["position"] - WORD5) <= 3), None)
    failures = []
    if at is None or at + 1 >= len(bursts):
        failures.append(f"no burst at {WORD5} and after it")
        at = None
    unverified = 0
    for t in range(TRIALS if at is not None else 0):
        rng = random.Random(t)
        trial = [dict(b) for b in bursts]
        # The block: this slot's bits 254..335 (header at 254..285, the first data byte at 286..293), then the
        # next slot's 0..253, where one bit in each of eight of the data bytes at 14..141 is turned.
        flip(trial[at], [286 + rng.randrange(8)])
        flip(trial[at + 1], [14 + 8 * j + rng.randrange(8) for j in rng.sample(range(16), 8)])
        out = subprocess.run([datalink, "-", "--direction", "down", "--start", listing["started_utc"]],
                             input="".join(json.dumps(b) + "\n" for b in trial), check=True, capture_output=True,
                             text=True).stdout
        records = [r for r in map(json.loads, out.splitlines())
                   if r["kind"] in ("notice", "notice_fragment") and lo <= r["position"] <= hi]
        unverified += any(5 in r["detail"].get("unverified_words", []) for r in records)
        for r in records:
            for w in r["detail"].get("words", []):
                text = w.get("text")
                if not isinstance(text, str) or w.get("verified") is False:
                    continue
                wrong = sorted(set(re.sub(r"<[0-9a-f]{2}>", "", text)) - sent)
                if wrong:
                    failures.append(f"trial {t}: word {w['remaining']}, verified, shows {''.join(wrong)}: {text}")
    if unverified != TRIALS:
        failures.append(f"word 5 joined unverified in {unverified} of {TRIALS} trials: the case is not what this "
                        "test is about")
    print(f"{TRIALS} trials, word 5 unverified in {unverified}, {len(failures)} problems")
    for f in failures[:20]:
        print("  " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
