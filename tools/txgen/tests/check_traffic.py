#!/usr/bin/python3
"""Generated traffic on the user's path: txgen sends a plan's traffic, tavel-decode decodes each channel's
baseband and datalink-decode prints its records. Every message the listing says was sent must come back as the
records a receiver makes of it (kind, the plan's fields, the summary naming them, notice texts exactly), in the
slots that carried it; no record may come twice or come from nothing that was sent.

usage: check_traffic.py TXGEN TAVEL_DECODE DATALINK_DECODE PLAN --seconds S --snr DB --share X [--channel ID ...]
                        [--seed N] [--set ID KEY=VALUE ...]

--seed overrides the plan's seed; --set sends the plan with KEY = VALUE added to channel ID's table (for example a
timing offset).

--share is the least share of the expected records that must be found (1 at a good signal). Records that match
nothing sent fail the check at any share."""
import argparse
import datetime
import json
import subprocess
import sys
import tempfile
from pathlib import Path

JST = datetime.timezone(datetime.timedelta(hours=9))
SLOT = 384
# The end of the recording cuts the slot that straddles it, with the link block it shares: messages with a word
# there are counted apart, as cut.


def cut_at_end(m, end_units):
    return any(p < end_units < p + 2 * SLOT + 48 for p in m["positions"])


def japan(text, seconds=True):
    """The plan's date and time as the network's clocks show it (Japan time)."""
    t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    if t.tzinfo is None:
        t = t.replace(tzinfo=JST)
    t = t.astimezone(JST)
    return t.strftime("%Y-%m-%dT%H:%M:%S" if seconds else "%Y-%m-%dT%H:%M")


def digits_of(train):
    """A train number without its kind: the part from the first digit on."""
    for i, c in enumerate(train):
        if c.isdigit():
            return train[i:]
    return train


def hex2(n):
    return "%02x" % n


def get(d, *path):
    for p in path:
        if isinstance(d, list) and isinstance(p, int) and p < len(d):
            d = d[p]
        elif isinstance(d, dict) and p in d:
            d = d[p]
        else:
            return None
    return d


def expectations(kind, record, f):
    """(what the record must hold, texts its summary must name) for one record of a message of the plan's kind;
    each check is (name, plan value, record value)."""
    d = record["detail"]
    v = d.get("verified_fields", {})
    checks, names = [], []
    if kind == "status":
        checks = [("zone", f["zone"], d.get("zone_code")), ("network", f["network"], d.get("network")),
                  ("channel", f["channel"], d.get("channel")), ("status", f["status"], d.get("status"))]
        names = [f["zone"]]
    elif kind == "zone":
        checks = [("zone", f["zone"], d.get("zone_code")), ("network", f["network"], d.get("network")),
                  ("dest_zone", f["dest_zone"], d.get("dest_zone")), ("versions", f["versions"], d.get("versions")),
                  ("system_bits", f["system_bits"], d.get("system_bits")), ("w22", f["w22"], d.get("w22"))]
        names = [f["zone"]]
    elif kind == "call":
        checks = [("channel", f["channel"], d.get("channel"))]
        if record["kind"] != "call_radio":
            checks.append(("serial", f["serial"], d.get("call_serial")))
        if record["kind"] == "call":
            checks += [("train", f["train"], d.get("train_no")), ("radio", f["radio"], d.get("radio_number")),
                       ("role", None if f["role"] == "none" else f["role"], d.get("role"))]
            names = [f["train"]]
        if record["kind"] == "call_radio":
            checks += [("train", f["train"], d.get("train_no")), ("radio", f["radio"], d.get("radio_number"))]
            names = [str(f["radio"])]
    elif kind == "call_setup":
        checks = [("train", f["train"], d.get("train_no")), ("radio", f["radio"], d.get("radio_number")),
                  ("cab", f["cab"], d.get("cab")), ("step", f.get("step"), d.get("step")),
                  ("connects", "step" not in f, d.get("connects"))]
        names = [f["train"], str(f["radio"])]
    elif kind == "registration":
        checks = [("train", f["train"], d.get("train_no")), ("radio", f["radio"], d.get("radio_number")),
                  ("class_code", f["class_code"], d.get("class_code")),
                  ("formation", hex2(f["formation"]), d.get("formation")),
                  ("station", f["station"], get(d, "station", "hex")),
                  ("at", japan(f["at"]), d.get("registered_at"))]
        names = [f["train"], str(f["radio"])]
    elif kind == "in_zone":
        checks = [("class_code", f["class_code"], d.get("class_code")),
                  ("formation", hex2(f["formation"]), d.get("formation"))]
    elif kind == "clock":
        checks = [("at", japan(f["at"], False), d.get("datetime")), ("counter", hex2(f["counter"]), d.get("counter"))]
        names = [japan(f["at"], False)]
    elif kind == "notice" and record["kind"] == "notice":
        checks = [("title", f["title"], d.get("title")), ("body", f["body"], d.get("text")),
                  ("id", f["id"], d.get("message_id")), ("issuer", f["issuer"], d.get("issuer")),
                  ("complete", True, d.get("complete")), ("reception", "verified", d.get("reception"))]
        if "train" in f:
            checks.append(("train", f["train"], d.get("train_no")))
        names = [f["title"]]
    elif kind == "notice":  # a common channel's service information
        checks = [("id", f["id"], d.get("notice_id")), ("body", f["body"], d.get("text")),
                  ("line_codes", f["line_codes"], d.get("line_codes")), ("checksum", True, d.get("checksum_ok")),
                  ("english", f.get("english"), get(d, "fields", 0, "english")),
                  ("encoding", "0xc6" if f["compressed"] else "0x46", d.get("encoding"))]
        names = [f["body"][:120]]
    elif kind == "service_ids":
        checks = [("ids", f["ids"], d.get("ids")), ("at", japan(f["at"], False), d.get("stamp")),
                  ("checksum", True, d.get("checksum_ok"))]
        names = ["%d件" % len(f["ids"])]
    elif kind == "line_table":
        got = d.get("lines") or []
        checks = [("lines", len(f["lines"]), len(got)), ("at", japan(f["at"]), d.get("stamp")),
                  ("records_ok", True, d.get("records_ok"))]
        for i, (want, line) in enumerate(zip(f["lines"], got)):
            checks += [("lines[%d].name" % i, want["name"], line.get("name")),
                       ("lines[%d].delay" % i, want["delay"], line.get("max_delay_min")),
                       ("lines[%d].train" % i, want["train"], line.get("train_no")),
                       ("lines[%d].delayed" % i, want["delayed"], line.get("delayed")),
                       ("lines[%d].on_line" % i, want["on_line"], line.get("on_line"))]
        names = [line["name"] for line in f["lines"]]
    elif kind == "uplink_report":
        if record["kind"] == "report_a":
            # The formation byte lies in the slot's tail, which no code covers until the A to B block checks;
            # the uplink step delivers about half of the first slots with their head turned against their
            # tail, and the data link turns the whole slot back, so only the outer-coded fields are compared.
            checks = [("radio", f["radio"], d.get("radio_number")), ("zone", f["zone"], d.get("zone"))]
            names = [str(f["radio"])]
        elif record["kind"] == "report_b":
            checks = [("train", f["train"], v.get("train_no")), ("at", japan(f["at"]) + "+09:00", d.get("data_time")),
                      ("class_code", f["class_code"], v.get("class_code")), ("cab", f["cab"], v.get("cab_state")),
                      ("linked", True, d.get("linked_a"))]
            if "position" in f:
                checks.append(("position", f["position"], d.get("position_counter")))
            names = [digits_of(f["train"])]
        else:
            checks = [("cars", f["cars"], v.get("cars")), ("series", "0x" + f["series"], v.get("series_code8")),
                      ("load_percent", f.get("load_percent"), v.get("load_percent")),
                      ("next_station", f["next_station"], get(v, "next_station", "hex")),
                      ("ahead_station", f["ahead_station"], get(v, "ahead_station", "hex")),
                      ("run_state", f["run_state"], v.get("run_state")), ("checksum", True, v.get("checksum_ok"))]
            names = ["%d両" % f["cars"]]
    elif kind == "broadcast":
        checks = [("slot", f["slot"], d.get("slot")), ("reason", "broadcast_slot", d.get("reason"))]
    return checks, names


def suppressed(m, by_index):
    """A message a receiver reports only once: an unchanged status or zone, the same broadcast word, an in-zone
    report repeated within 300 seconds."""
    if "repeat_of" not in m:
        return False
    if m["kind"] in ("status", "zone"):
        # Only the last one counts: a change in between is reported again.
        earlier = [o for o in by_index.values() if o["kind"] == m["kind"] and o["index"] < m["index"]]
        return bool(earlier) and max(earlier, key=lambda o: o["index"])["index"] == m["repeat_of"]
    if m["kind"] == "in_zone":
        return m["since_s"] <= 300
    return False


def decode_channel(tavel, datalink, channel, baseband, started):
    """The records of one channel's baseband, through tavel-decode and datalink-decode."""
    link = channel["link"]
    bursts = subprocess.run([tavel, str(baseband), "--direction", "up" if link == "up" else "down"],
                            check=True, capture_output=True).stdout
    out = subprocess.run([datalink, "-", "--direction", link, "--start", started], input=bursts, check=True,
                         capture_output=True)
    return [json.loads(line) for line in out.stdout.decode().splitlines()]


def match_records(channel, records, seconds):
    """Pairs each record a sent message should give with the record that gives it. Returns the pairs
    (message, record kind, record or None), the problems, the records of nothing sent and the number of
    messages cut at the end of the recording."""
    messages = channel["messages"]
    end_units = int(seconds * 9600)
    by_index = {m["index"]: m for m in messages}
    expected = []
    cut = 0
    for m in messages:
        if suppressed(m, by_index):
            continue
        if cut_at_end(m, end_units):
            cut += 1
            continue
        lo, hi = min(m["positions"]), max(m["positions"]) + 2 * SLOT
        for kind in m["records"]:
            expected.append((m, kind, lo, hi))
    used = [False] * len(records)
    pairs, problems = [], []
    for m, kind, lo, hi in expected:
        hit = None
        near = []
        for i, r in enumerate(records):
            if used[i] or r["kind"] != kind or not lo <= r["position"] <= hi:
                continue
            checks, names = expectations(m["kind"], r, m["fields"])
            bad = ["%s: sent %r, decoded %r" % (n, want, got) for n, want, got in checks if want != got]
            bad += ["summary %r does not name %r" % (r["summary"], n) for n in names if n not in r["summary"]]
            if not bad:
                hit = i
                break
            near.append("; ".join(bad))
        if hit is None:
            problems.append("%s: %s (message %d, positions %d..%d) not found%s" % (
                channel["id"], kind, m["index"], lo, hi, (": " + near[0]) if near else ""))
        else:
            used[hit] = True
        pairs.append((m, kind, None if hit is None else records[hit]))
    extra = [r for i, r in enumerate(records) if not used[i]]
    # A cut message may still leave records (a notice in parts keeps its other parts); they are not counted
    # as records of nothing sent when they fall in a cut message's slots.
    cut_spans = [(min(m["positions"]), max(m["positions"]) + 2 * SLOT) for m in messages
                 if not suppressed(m, by_index) and cut_at_end(m, end_units)]
    extra = [r for r in extra if not any(lo <= r["position"] <= hi for lo, hi in cut_spans)]
    return pairs, problems, extra, cut


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("txgen")
    ap.add_argument("tavel")
    ap.add_argument("datalink")
    ap.add_argument("plan")
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--snr", type=float, required=True)
    ap.add_argument("--share", type=float, required=True)
    ap.add_argument("--channel", action="append", default=[])
    ap.add_argument("--seed", type=int)
    ap.add_argument("--set", nargs=2, action="append", default=[], metavar=("ID", "KEY=VALUE"))
    a = ap.parse_args()
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        if a.set:
            lines = Path(a.plan).read_text(encoding="utf-8").splitlines()
            for cid, setting in a.set:
                key, value = setting.split("=", 1)
                at = lines.index('id = "%s"' % cid)
                lines.insert(at + 1, "%s = %s" % (key.strip(), value.strip()))
            a.plan = str(work / "plan.toml")
            Path(a.plan).write_text("\n".join(lines) + "\n", encoding="utf-8")
        seed = ["--seed", str(a.seed)] if a.seed is not None else []
        ids = a.channel
        if not ids:
            # Every channel that carries traffic, as a short recording's listing names them.
            subprocess.run([a.txgen, "--plan", a.plan, "--out", str(work / "all.cu8"), "--seconds", "0.04",
                            "--listing", str(work / "all.listing.json")], check=True, capture_output=True)
            ids = [c["id"] for c in json.load(open(work / "all.listing.json"))["channels"] if "link" in c]
        for cid in ids:
            subprocess.run([a.txgen, "--plan", a.plan, "--out", str(work / (cid + ".f32")), "--baseband", cid,
                            "--seconds", str(a.seconds), "--snr", str(a.snr), "--listing",
                            str(work / (cid + ".json"))] + seed, check=True)
            listing = json.load(open(work / (cid + ".json")))
            channel = next(c for c in listing["channels"] if c["id"] == cid)
            records = decode_channel(a.tavel, a.datalink, channel, work / (cid + ".f32"), listing["started_utc"])
            pairs, problems, extra, cut = match_records(channel, records, listing["seconds"])
            found, total = sum(1 for p in pairs if p[2] is not None), len(pairs)
            share = found / total if total else 1.0
            print("%s at %g dB: %d of %d records of what was sent found (%.0f%%), %d records of nothing sent, "
                  "%d messages cut at the end of the recording" % (cid, a.snr, found, total, 100 * share, len(extra), cut))
            if share < a.share:
                failed = True
                for p in problems[:20]:
                    print("  " + p)
            for r in extra[:20]:
                failed = True
                print("  not sent: %s at %d: %s" % (r["kind"], r["position"], r["summary"]))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
