#!/usr/bin/python3
"""What the records state as checked, beside what txgen sent, on either road a user takes: the decoder road
(txgen --baseband, tavel-decode, datalink-decode, one channel) or the engine road (a wideband recording played
through orvek-replay --speed 0 with a preset, every channel). Each record is matched with the listing's message by
its slot position.

Claims counted as false, which fail the check:
- a report_b whose summary shows a train or a data time that was not sent without the record's mark " (未検証)"
  (reception "unverified"), or a position that was not sent without a mark beside it or on the record;
- a report_c whose summary gives a position that was not sent;
- a report_a that says verified "CRC+RS" with a formation that was not sent;
- a notice word not marked verified false that shows a character the sent notice does not hold;
- a registration of a train and time not sent together, a verified notice whose text is not a sent one.

Also printed, for the figures: what the marks leave out (B reports marked unverified, and how many of them were
as sent) and how many of the records that what was sent should give are found (check_traffic.py's matching).

usage: check_claims.py decoder TXGEN TAVEL_DECODE DATALINK_DECODE PLAN --channel ID --seconds S --snr DB [--seed N]
       check_claims.py engine TXGEN ORVEK_REPLAY PLAN --preset ID --seconds S --snr DB [--seed N]
       [--keep DIR] keeps the records (DIR/ID.records.jsonl) and the listing"""
import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "txgen" / "tests"))
import check_traffic  # noqa: E402  (the listing's matching rules)

SLOT = 384
SUMMARY_B = re.compile(r"^(\S+) (\S+) 位置(\d+\.\d{3})km(\(未検証\))?")
POSITION_C = re.compile(r" 位置(\d+\.\d{3})km")
PLACEHOLDER = re.compile(r"<[0-9a-f]{2}>")
# What a notice word may show besides the sent text: padding, line breaks, zero bytes and lost stretches.
ALLOWED = set("\u3000\n·…")


def km(metres):
    return "%d.%03d" % (metres // 1000, metres % 1000)


def by_slot(messages, index):
    """Messages by the position of their slot number `index` (0 = first)."""
    out = {}
    for m in messages:
        if len(m["positions"]) > index:
            out[m["positions"][index]] = m
    return out


def near(table, position, spread=3):
    for d in range(spread + 1):
        for p in (position - d, position + d):
            if p in table:
                return table[p]
    return None


def uplink_claims(messages, records, out):
    a_at, b_at = by_slot(messages, 0), by_slot(messages, 1)
    c_at = by_slot(messages, 2)
    f = collections.Counter()
    for r in records:
        d, s = r["detail"], r["summary"]
        if r["kind"] == "report_b":
            f["b"] += 1
            m = near(b_at, r["position"])
            sent = m["fields"] if m else None
            g = SUMMARY_B.match(s)
            if not g:
                out.append("report_b at %d: summary %r not of the report form" % (r["position"], s))
                continue
            train, time, pos, pos_mark = g.groups()
            marked = s.endswith(" (未検証)")
            if marked != (d.get("reception") == "unverified"):
                out.append("report_b at %d: the summary's mark and reception %r disagree" % (r["position"], d.get("reception")))
            train_ok = sent is not None and train == check_traffic.digits_of(sent["train"])
            time_ok = sent is not None and time == check_traffic.japan(sent["at"])[11:19]
            pos_ok = sent is not None and ("position" not in sent or pos == km(sent["position"]))
            f["b marked unverified"] += marked
            f["b marked unverified, train and time as sent"] += marked and train_ok and time_ok
            f["b train or time not sent"] += not (train_ok and time_ok)
            f["b position not sent"] += not pos_ok
            if not (train_ok and time_ok) and not marked:
                f["FALSE b train or time unmarked"] += 1
                out.append("report_b at %d: %r, sent %s" % (r["position"], s, sent and (sent["train"], sent["at"])))
            if not pos_ok and not (marked or pos_mark):
                f["FALSE b position unmarked"] += 1
                out.append("report_b at %d: %r, sent position %s" % (r["position"], s, sent and sent.get("position")))
        elif r["kind"] == "report_a":
            f["a"] += 1
            m = near(a_at, r["position"])
            sent = m["fields"]["formation"] if m else None  # two hex digits
            if d.get("verified") == "CRC+RS" and "formation" in d:
                f["a CRC+RS with formation"] += 1
                if d["formation"] != sent:
                    f["FALSE a formation under CRC+RS"] += 1
                    out.append("report_a at %d: formation %r under CRC+RS, sent %r" % (r["position"], d["formation"], sent))
            tail = d.get("unverified_tail")
            if isinstance(tail, dict) and tail.get("formation") != sent:
                f["a unverified tail formation not sent"] += 1
        elif r["kind"] == "report_c":
            f["c"] += 1
            g = POSITION_C.search(s)
            if g:
                f["c with position"] += 1
                m = near(c_at, r["position"], 6)
                if not m or "position" not in m["fields"] or g.group(1) != km(m["fields"]["position"]):
                    f["FALSE c position"] += 1
                    out.append("report_c at %d: %r, sent %s" % (r["position"], s, m and m["fields"].get("position")))
    return f


def notice_chars(fields):
    return set("".join(fields.get(k, "") for k in ("title", "body", "issuer", "from_station", "to_station")))


def downlink_claims(messages, records, out):
    f = collections.Counter()
    notices = [m for m in messages if m["kind"] == "notice"]
    every = set().union(*(notice_chars(m["fields"]) for m in notices)) if notices else set()
    spans = [(min(m["positions"]), max(m["positions"]) + 2 * SLOT, m) for m in notices]
    pairs = {(m["fields"]["train"], m["fields"]["at"][:19]) for m in messages if m["kind"] == "registration"}
    sent_texts = {(m["fields"]["title"], m["fields"]["body"]) for m in notices}
    for r in records:
        d = r["detail"]
        if r["kind"] == "registration":
            f["registrations"] += 1
            if (d.get("train_no"), d.get("registered_at")) not in pairs:
                f["FALSE registration"] += 1
                out.append("registration at %d: %s at %s was not sent" % (r["position"], d.get("train_no"), d.get("registered_at")))
        if r["kind"] == "notice" and d.get("reception") == "verified":
            f["verified notices"] += 1
            if (d.get("title"), d.get("text")) not in sent_texts:
                f["FALSE verified notice"] += 1
                out.append("notice at %d: %r was not sent" % (r["position"], d.get("title")))
        if r["kind"] not in ("notice", "notice_fragment") or not isinstance(d.get("words"), list):
            continue
        hits = [m for lo, hi, m in spans if lo <= r["position"] <= hi]
        allowed = (set().union(*(notice_chars(m["fields"]) for m in hits)) if hits else every) | ALLOWED
        for w in d["words"]:
            if not isinstance(w.get("text"), str):
                continue
            f["notice words"] += 1
            if w.get("verified") is False:
                f["notice words unverified"] += 1
                continue
            bad = sorted(set(PLACEHOLDER.sub("", w["text"])) - allowed)
            if bad:
                f["FALSE notice word character"] += 1
                out.append("%s at %d, word %s: %r shows %s" % (r["kind"], r["position"], w.get("remaining"), w["text"], "".join(bad)))
    return f


def found_share(channel, records, seconds):
    pairs, _, extra, _ = check_traffic.match_records(channel, records, seconds)
    by_kind = collections.Counter()
    for _, kind, rec in pairs:
        by_kind[kind, rec is not None] += 1
    kinds = sorted({k for k, _ in by_kind})
    return {k: "%d/%d" % (by_kind[k, True], by_kind[k, True] + by_kind[k, False]) for k in kinds}, len(extra)


def decoder_records(a, work):
    listing = work / (a.channel + ".json")
    baseband = work / (a.channel + ".f32")
    seed = ["--seed", str(a.seed)] if a.seed is not None else []
    pin = ["taskset", "-c", a.cpus] if a.cpus else []
    subprocess.run(pin + [a.txgen, "--plan", a.plan, "--out", baseband, "--baseband", a.channel, "--seconds",
                          str(a.seconds), "--snr", str(a.snr), "--listing", listing] + seed, check=True, capture_output=True)
    lst = json.loads(listing.read_text())
    channel = next(c for c in lst["channels"] if c["id"] == a.channel)
    up = channel["link"] == "up"
    bursts = subprocess.run(pin + [a.tavel, baseband, "--direction", "up" if up else "down"], check=True,
                            capture_output=True).stdout
    recs = subprocess.run(pin + [a.datalink, "-", "--direction", channel["link"], "--start", lst["started_utc"]],
                          input=bursts, check=True, capture_output=True).stdout.decode().splitlines()
    return lst, {a.channel: [json.loads(x) for x in recs]}


def channel_delay(slots, frames):
    """The engine's delay on a channel: the commonest offset of a frame to its nearest sent slot."""
    positions = sorted(s["position"] for s in slots)
    if not positions:
        return 0
    offsets = collections.Counter(f["si"] - min(positions, key=lambda p: abs(p - f["si"])) for f in frames)
    return offsets.most_common(1)[0][0] if offsets else 0


def engine_records(a, work):
    rec = work / "rec.cu8"
    seed = ["--seed", str(a.seed)] if a.seed is not None else []
    pin = ["taskset", "-c", a.cpus] if a.cpus else []
    subprocess.run(pin + [a.txgen, "--plan", a.plan, "--out", rec, "--seconds", str(a.seconds), "--snr", str(a.snr)]
                   + seed, check=True, capture_output=True)
    events = work / "events.jsonl"
    env = dict(os.environ, HOME=str(work / "home"))
    subprocess.run(pin + [a.replay, rec, "--preset", a.preset, "--speed", "0", "--events", events], check=True,
                   capture_output=True, cwd=work, env=env)
    lst = json.loads((work / "rec.listing.json").read_text())
    frames, data = collections.defaultdict(list), collections.defaultdict(list)
    with open(events, encoding="utf-8") as fh:
        for line in fh:
            e = json.loads(line)
            if e["type"] == "frame":
                frames[e["channel_id"]].append(e["rec"])
            elif e["type"] == "data":
                data[e["channel_id"]].append(e["rec"])
    out = {}
    for c in lst["channels"]:
        if "link" not in c:
            continue
        delay = channel_delay(c["slots"], frames[c["id"]])
        out[c["id"]] = [dict(r, position=r["si"] - delay) for r in data[c["id"]]]
    return lst, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("road", choices=["decoder", "engine"])
    ap.add_argument("tools", nargs="+")
    ap.add_argument("--channel")
    ap.add_argument("--preset")
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--snr", type=float, required=True)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--keep")
    ap.add_argument("--cpus", help="run the tools pinned to these CPUs (taskset -c)")
    a = ap.parse_args()
    if a.road == "decoder":
        a.txgen, a.tavel, a.datalink, a.plan = a.tools
        if not a.channel:
            ap.error("the decoder road needs --channel")
    else:
        a.txgen, a.replay, a.plan = a.tools
        if not a.preset:
            ap.error("the engine road needs --preset")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        lst, records = (decoder_records if a.road == "decoder" else engine_records)(a, work)
        if a.keep:
            keep = Path(a.keep)
            keep.mkdir(parents=True, exist_ok=True)
            for cid, recs in records.items():
                with open(keep / (cid + ".records.jsonl"), "w", encoding="utf-8") as fh:
                    fh.writelines(json.dumps(r, ensure_ascii=False) + "\n" for r in recs)
            (keep / "listing.json").write_text(json.dumps(lst, ensure_ascii=False))
    problems = []
    false = 0
    for c in lst["channels"]:
        if c["id"] not in records or c["link"] not in ("up", "down"):
            continue
        recs = records[c["id"]]
        f = (uplink_claims if c["link"] == "up" else downlink_claims)(c["messages"], recs, problems)
        shares, extra = found_share(c, recs, lst["seconds"])
        false += sum(v for k, v in f.items() if k.startswith("FALSE"))
        print("%s %s at %g dB seed %s: %s" % (a.road, c["id"], a.snr, lst["seed"],
                                              json.dumps(dict(sorted(f.items())), ensure_ascii=False)))
        print("  found: %s; %d records of nothing sent" % (json.dumps(shares), extra))
    for p in problems[:40]:
        print("  " + p)
    print("%d false claims" % false)
    return 1 if false else 0


if __name__ == "__main__":
    sys.exit(main())
