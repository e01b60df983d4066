#!/usr/bin/python3
"""A file is read no faster than the engine decodes it, so the equaliser's rescue is never switched off for one:
txgen recordings (2.048 MS/s, one downlink data channel of random link blocks) played through orvek-replay as fast
as the engine takes them. At 9 dB the engine loses no more link blocks than tavel-decode does on the same channel's
baseband (to within half a point); at 14 dB with a carrier offset of +-1500 Hz or a symbol clock off by +-50 ppm it
loses under 1 %; and the log never says that the rescue was stopped.

usage: replay_rescue_test.py ORVEK_REPLAY TXGEN TAVEL_DECODE
"""
import json
import os
import subprocess
import sys
import tempfile

replay, txgen, decoder = map(os.path.abspath, sys.argv[1:4])
SHED = "復号が実時間に追いつかないので、等化による救済を止める"
failures = []

PRESET = """format = 1
label = "一波"
center_hz = 158000000
tables = "orv-std"

[[channels]]
id = "d"
name = "下り"
freq_hz = 158125000
direction = "down"
kind = "data"
group = "試験"
"""

# (name, channel keys, seconds, most link blocks lost in percent; None: compared with tavel-decode)
ROWS = [
    ("9 dB", "snr_db = 9", 60, None),
    ("14 dB, +1500 Hz", "snr_db = 14\ncfo_hz = 1500", 30, 1.0),
    ("14 dB, -1500 Hz", "snr_db = 14\ncfo_hz = -1500", 30, 1.0),
    ("14 dB, +50 ppm", "snr_db = 14\ndrift_ppm = 50", 30, 1.0),
    ("14 dB, -50 ppm", "snr_db = 14\ndrift_ppm = -50", 30, 1.0),
]
TOLERANCE = 0.5  # points of link-block loss against the full decoder


def plan_text(seed, keys):
    return (f'sample_rate = 2048000\ncenter_hz = 158000000\nseed = {seed}\nstarted_utc = "20261214_230000000"\n'
            f'[[channel]]\nid = "d"\nfreq_hz = 158125000\ndirection = "down"\n{keys}\n'
            'slots = [{ kind = "link" }]\n')


def sent_blocks(listing):
    """The link blocks a receiver can verify: each needs the slot before it, so the first slot's is not."""
    with open(listing) as f:
        listing = json.load(f)
    seconds = listing["seconds"]
    slots = [s for s in listing["channels"][0]["slots"] if s["time_s"] + 0.04 <= seconds]
    return [s["link"]["payload"].upper() for i, s in enumerate(slots) if i > 0 and "link" in s and "link" in slots[i - 1]]


def engine_loss(tmp, rec, links):
    env = dict(os.environ, HOME=os.path.join(tmp, "home"))
    events = rec + ".events.jsonl"
    p = subprocess.run([replay, rec, "--preset", "one", "--presets", os.path.join(tmp, "presets"), "--speed", "0",
                        "--events", events], capture_output=True, cwd=tmp, timeout=900, env=env)
    if p.returncode != 0:
        return None, f"orvek-replay failed: {p.stderr.decode()[-500:]}"
    with open(events) as f:
        quality = [q for e in map(json.loads, f) if e["type"] == "rx_quality" for q in e["channels"] if q["ch"] == "d"]
    verified = max((q["verified"] for q in quality), default=0)
    shed = SHED in p.stderr.decode()
    return 100.0 * (len(links) - verified) / len(links), "the rescue was switched off" if shed else None


with tempfile.TemporaryDirectory() as tmp:
    os.makedirs(os.path.join(tmp, "presets"))
    with open(os.path.join(tmp, "presets", "one.toml"), "w") as f:
        f.write(PRESET)
    for seed, (name, keys, seconds, most) in enumerate(ROWS, 11):
        plan = os.path.join(tmp, f"p{seed}.toml")
        with open(plan, "w") as f:
            f.write(plan_text(seed, keys))
        rec = os.path.join(tmp, f"r{seed}.cu8")
        subprocess.run([txgen, "--plan", plan, "--out", rec, "--seconds", str(seconds)], check=True,
                       capture_output=True, timeout=900)
        links = sent_blocks(os.path.join(tmp, f"r{seed}.listing.json"))
        loss, problem = engine_loss(tmp, rec, links)
        if problem:
            failures.append(f"{name}: {problem}")
        if loss is None:
            continue
        line = f"{name:18} engine {loss:5.2f} % of {len(links)} link blocks lost"
        if most is None:
            base = os.path.join(tmp, f"b{seed}.cf32")
            subprocess.run([txgen, "--plan", plan, "--out", base, "--seconds", str(seconds), "--baseband", "d"],
                           check=True, capture_output=True, timeout=900)
            d = subprocess.run([decoder, base, "--direction", "down"], capture_output=True, timeout=900)
            got = {r["link_payload"].upper() for r in map(json.loads, d.stdout.decode().splitlines())
                   if r["link_verified"]}
            full = 100.0 * len(set(links) - got) / len(links)
            line += f", tavel-decode on the baseband {full:5.2f} %"
            if d.returncode != 0 or loss > full + TOLERANCE:
                failures.append(f"{name}: the engine lost {loss:.2f} %, the full decoder {full:.2f} %")
        elif loss >= most:
            failures.append(f"{name}: the engine lost {loss:.2f} % (under {most} % wanted)")
        print(line)

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
