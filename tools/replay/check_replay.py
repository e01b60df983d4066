#!/usr/bin/python3
"""What orvek-replay decoded beside what txgen sent: LISTING is the generator's listing of the recording, EVENTS the
event lines orvek-replay wrote while playing it. Prints one summary line per channel and every problem found;
exit 0 when there are none, 1 otherwise, 2 on a usage error.

Checked on every channel of the listing (which holds only what lies whole in the recording): exactly one frame
record per sent slot, none where nothing was sent, each at the sent position plus one delay common to the channel (to within a unit), with the
sent bits (raw_hex; on slots of link blocks up to 2 % of a
channel's frames may have a bit the noise turned, voice bits are only counted) and slot type (slot); downlink frames stamped within 0.1 s of the recording's start plus the
slot's time; every sent link block verified (the reception quality's count); on a downlink data channel the data
records equal what datalink-decode prints for the sent link words (kind, summary, detail); on an uplink channel
every sent report is there at its slot; audio only on channels that carry voice; the last radio status ended.

With --verified-share P (a noisy recording) the bits and the records are not compared: the frames are still at
most one per sent slot, nothing is duplicated, and the share of link blocks verified on the downlink data
channels must not lie more than 2 points below P (percent).

With --folder DIR (the session's "replay" folder) the frames and events JSON-lines files of every channel that
has records must be there, every line read by json and jq, and the business day's statistics file beside them.

usage: check_replay.py LISTING EVENTS [--datalink-decode PATH] [--verified-share P] [--folder DIR]
"""
import datetime
import glob
import json
import os
import shutil
import subprocess
import sys

TS_TOLERANCE_S = 0.1
SHARE_TOLERANCE = 2.0   # percentage points
DELAY_SPREAD = 1        # units (of 4 channel samples)
BITS_OFF_SHARE = 0.02   # frames with a bit the noise turned, of a channel's frames at 25 dB (the codes repair them)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_DECODER = os.path.join(ROOT, "build", "release", "tools", "datalink_decode", "datalink-decode")


def usage(message):
    print(f"check_replay.py: {message}", file=sys.stderr)
    print(__doc__.strip().splitlines()[-1], file=sys.stderr)
    sys.exit(2)


def parse_args(argv):
    opts = {"--datalink-decode": DEFAULT_DECODER, "--verified-share": None, "--folder": None}
    pos = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in opts:
            if i + 1 >= len(argv):
                usage(f"{a} needs a value")
            opts[a] = argv[i + 1]
            i += 2
        elif a.startswith("--"):
            usage(f"unknown option {a}")
        else:
            pos.append(a)
            i += 1
    if len(pos) != 2:
        usage("LISTING and EVENTS are needed")
    if opts["--verified-share"] is not None:
        try:
            opts["--verified-share"] = float(opts["--verified-share"])
        except ValueError:
            usage("--verified-share needs a number")
    return pos[0], pos[1], opts


def utc_start(stamp):
    """The side file's "YYYYMMDD_HHMMSSmmm" as Unix seconds."""
    t = datetime.datetime.strptime(stamp[:15], "%Y%m%d_%H%M%S").replace(tzinfo=datetime.timezone.utc)
    return t.timestamp() + int(stamp[15:18]) / 1000.0


def iso_seconds(ts):
    return datetime.datetime.fromisoformat(ts).timestamp()


def bits_hex(bits):
    return f"{int(bits, 2):0{len(bits) // 4}x}"


def decoded_records(decoder, words, started):
    """datalink-decode's records for the link words, as (kind, summary, detail)."""
    p = subprocess.run([decoder, "--direction", "down", "--start", started], input="".join(w + "\n" for w in words),
                       capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise RuntimeError(f"datalink-decode failed: {p.stderr.strip()}")
    return [(r["kind"], r["summary"], r["detail"]) for r in map(json.loads, p.stdout.splitlines())]


class Check:
    def __init__(self):
        self.problems = []
        self.lines = []

    def expect(self, cond, what):
        if not cond:
            self.problems.append(what)
        return cond


def check_channel(c, ch, frames, data, quality, listing, opts):
    cid = ch["id"]
    noisy = opts["--verified-share"] is not None
    start = utc_start(listing["started_utc"])
    slots = ch["slots"]
    by_si = {}
    for f in frames:
        by_si.setdefault(f["si"], []).append(f)
    dups = {si: len(fs) for si, fs in by_si.items() if len(fs) > 1}
    c.expect(not dups, f"{cid}: more than one frame at si {sorted(dups)[:5]}")
    # The channel's delay: each frame's offset to its nearest sent slot. The channelizer's delay is not a whole
    # unit, so a slot whose timing lies on the boundary between two units may come back on either.
    positions = sorted(s["position"] for s in slots)
    by_pos = {s["position"]: s for s in slots}
    offset_of = {si: si - min(positions, key=lambda p: abs(p - si)) for si in by_si}
    offsets = sorted(set(offset_of.values()))
    delay = f"{offsets[0]}..{offsets[-1]}" if len(offsets) > 1 else str(offsets[0] if offsets else 0)
    c.expect(not offsets or offsets[-1] - offsets[0] <= DELAY_SPREAD,
             f"{cid}: frames where nothing was sent, or not at one delay: offsets {offsets[:6]}")
    matched = {si - off: by_si[si][0] for si, off in offset_of.items()}
    missing, type_wrong, late = [], [], []
    bit_errors, link_bits_off = 0, 0
    for s in slots:
        f = matched.get(s["position"])
        if f is None:
            missing.append(s["position"])
            continue
        wrong = bin(int(f["raw_hex"], 16) ^ int(s["bits"], 2)).count("1") if len(f["raw_hex"]) * 4 == len(
            s["bits"]) else len(s["bits"])
        bit_errors += 1 if wrong else 0
        link_bits_off += 1 if wrong and "link" in s else 0
        # Uplink frames carry no slot type, whatever pattern the slot's bits happen to hold.
        if f["dir"] == "down" and f.get("slot") != s["slot_type"]:
            type_wrong.append((s["position"], s["slot_type"], f.get("slot")))
        if f["dir"] == "down" and abs(iso_seconds(f["ts"]) - (start + s["time_s"])) > TS_TOLERANCE_S:
            late.append((s["position"], f["ts"]))
    if not noisy:
        c.expect(not missing, f"{cid}: {len(missing)} sent slots without a frame, at {missing[:5]}")
        c.expect(link_bits_off <= BITS_OFF_SHARE * len(frames),
                 f"{cid}: {link_bits_off} frames of link blocks whose bits are not the sent ones")
        c.expect(not type_wrong, f"{cid}: slot types not the sent ones (position, sent, decoded) {type_wrong[:5]}")
    c.expect(not late, f"{cid}: frames stamped off the recording's clock {late[:3]}")

    links = [s for s in slots if "link" in s]
    verified = max((q["verified"] for q in quality if q["ch"] == cid), default=0)
    summary = (f"{cid}: {len(frames)} frames for {len(slots)} slots sent (delay {delay} units, "
               f"{bit_errors} with a bit turned by the noise)")
    if links:
        share = 100.0 * verified / len(links)
        summary += f", {verified} of {len(links)} link blocks verified ({share:.1f} %)"
        if noisy and ch.get("link") == "down":
            c.expect(share >= opts["--verified-share"] - SHARE_TOLERANCE,
                     f"{cid}: {share:.1f} % of link blocks verified, more than {SHARE_TOLERANCE} points below "
                     f"{opts['--verified-share']} %")
        elif not noisy:
            c.expect(verified == len(links), f"{cid}: {verified} of {len(links)} link blocks verified")

    keys = [(d["si"], d["kind"], d["summary"]) for d in data]
    c.expect(len(set(keys)) == len(keys), f"{cid}: data records repeated")
    if not noisy and ch.get("link") == "down":
        want = decoded_records(opts["--datalink-decode"], [s["link"]["payload"] for s in links],
                               listing["started_utc"])
        got = [(d["kind"], d["summary"], d["detail"]) for d in data]
        first = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
        c.expect(want == got, f"{cid}: the data records differ from datalink-decode's from record {first} "
                 f"({len(got)} decoded, {len(want)} expected): "
                 f"{got[first][:2] if first < len(got) else None} against {want[first][:2] if first < len(want) else None}")
        summary += f", {len(got)} data records as datalink-decode prints them for the sent words"
    if ch.get("link") == "up":
        at = {(d["si"], d["kind"]) for d in data}
        sent = absent = 0
        for m in ch.get("messages", []):
            for pos, kind in zip(m["positions"], m["records"]):
                sent += 1
                if not any((pos + off, kind) in at for off in offsets):
                    absent += 1
        if not noisy:
            c.expect(absent == 0, f"{cid}: {absent} of {sent} sent uplink records not decoded")
        summary += f", {sent - absent} of {sent} uplink records decoded"
    c.lines.append(summary)


def check_folder(c, folder, events):
    files = sorted(glob.glob(os.path.join(folder, "*.jsonl")))
    c.expect(any(f.endswith("_stats.jsonl") for f in files), f"no statistics file in {folder}")
    for kind in ("frames", "events"):
        c.expect(any(f.endswith(f".{kind}.jsonl") for f in files), f"no {kind} file in {folder}")
    jq = shutil.which("jq")
    c.expect(jq is not None, "jq is not installed")
    lines = 0
    for f in files:
        with open(f, encoding="utf-8") as fh:
            text = fh.read().splitlines()
        for n, t in enumerate(text):
            try:
                json.loads(t)
            except ValueError:
                c.expect(False, f"{os.path.basename(f)} line {n + 1} is not JSON")
        lines += len(text)
        if jq:
            # One value per line: jq counts what it reads.
            p = subprocess.run([jq, "-c", "."], stdin=open(f, "rb"), capture_output=True)
            c.expect(p.returncode == 0 and len(p.stdout.splitlines()) == len(text), f"jq does not read {f}")
    c.lines.append(f"{os.path.basename(folder)}: {len(files)} JSON-lines files, {lines} lines, all read by jq")


def main():
    listing_path, events_path, opts = parse_args(sys.argv[1:])
    with open(listing_path, encoding="utf-8") as f:
        listing = json.load(f)
    events = []
    c = Check()
    with open(events_path, encoding="utf-8") as f:
        for n, line in enumerate(f):
            try:
                events.append(json.loads(line))
            except ValueError:
                c.expect(False, f"event line {n + 1} is not JSON")
    status = [e for e in events if e["type"] == "radio_status"]
    c.expect(status and status[-1]["playback"] is not None and status[-1]["playback"]["ended"],
             "the last radio status has not ended")
    quality = [q for e in events if e["type"] == "rx_quality" for q in e["channels"]]
    voice = {ch["id"] for ch in listing["channels"] if any("voice" in s for s in ch["slots"])}
    heard = {e["channel_id"] for e in events if e["type"] == "audio"}
    c.expect(heard == voice, f"audio on {sorted(heard)}, voice sent on {sorted(voice)}")
    for ch in listing["channels"]:
        frames = [e["rec"] for e in events if e["type"] == "frame" and e["channel_id"] == ch["id"]]
        data = [e["rec"] for e in events if e["type"] == "data" and e["channel_id"] == ch["id"]]
        check_channel(c, ch, frames, data, quality, listing, opts)
    c.lines.append(f"audio on {', '.join(sorted(heard)) or 'no channel'}")
    if opts["--folder"]:
        check_folder(c, opts["--folder"], events)
    for line in c.lines:
        print(line)
    for p in c.problems:
        print(f"PROBLEM {p}")
    print("as sent" if not c.problems else f"{len(c.problems)} problems")
    return 1 if c.problems else 0


if __name__ == "__main__":
    sys.exit(main())
