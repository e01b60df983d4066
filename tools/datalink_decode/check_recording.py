#!/usr/bin/python3
"""Generated downlink traffic, end to end: txgen sends link words on a channel, tavel-decode prints the bursts
and datalink-decode the records; the records of both the bursts and the words themselves must show every kind
that was sent."""
import json
import subprocess
import sys
import tempfile
from pathlib import Path


def word(slot, fields):
    b = [0] * 28
    b[0] = ((slot + 5) % 16) << 4
    for i, v in fields.items():
        b[i] = v
    return bytes(b).hex()


def message_words(msg, slot):
    count = max(1, (len(msg) + 23) // 24)
    out = []
    for k in range(count):
        data = msg[24 * k:24 * k + 24]
        control = (0x40 | len(data)) if k + 1 == count else count - 1 - k
        if k == 0:
            control |= 0x80
        out.append(word(slot + k, {1: 0x12, 2: 0x34, 3: control, **{4 + i: v for i, v in enumerate(data)}}))
    return out


def main():
    txgen, tavel, datalink = sys.argv[1:4]
    words = [
        word(3, {1: 0x20, 2: 1, 3: 2, 4: 0x12, 5: 1, 6: 4, 7: 0x80, 8: 0x12, 9: 0x34, 10: 13, 11: 0x41, 26: 0x37}),
        word(4, {0: 0x91, 3: 0x20, 4: 0x56, 5: 0x78}),
        word(5, {4: 0x12, 5: 0x34, 6: 13, 8: 0x20, 9: 0x03, 12: 0x02}),
    ]
    registration = [0x05, 29] + [0] * 29
    registration[10] = 0xAF
    words += message_words(registration, 6)
    in_zone = [0x51, 0x10, 0x00, 0x00, 0xAF, 0x07] + [0] * 12
    words += message_words(in_zone, 8)
    words.append(word(9, {1: 0x12, 2: 0x34, 3: 0xC3, 4: 0x42, 5: 0x01, 6: 0x00}))
    expected = {"common_channel_status", "call", "zone_info", "call_setup", "registration", "in_zone", "sdu"}

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        slots = ", ".join('{ kind = "link", payload = "%s" }' % w for w in words)
        (tmp / "plan.toml").write_text(
            'sample_rate = 256000\ncenter_hz = 158000000\nseed = 3\nsnr_db = 25\n[[channel]]\nid = "d1"\n'
            'offset_hz = 0\ndirection = "down"\nslots = [%s, { kind = "idle" }]\n' % slots)
        (tmp / "words.hex").write_text("\n".join(words) + "\n")
        subprocess.run([txgen, "--plan", tmp / "plan.toml", "--out", tmp / "rec.bin", "--baseband", "d1",
                        "--seconds", "0.6"], check=True, capture_output=True)
        bursts = subprocess.run([tavel, tmp / "rec.bin", "--direction", "down"], check=True, capture_output=True,
                                text=True).stdout
        (tmp / "bursts.jsonl").write_text(bursts)
        for source in ("bursts.jsonl", "words.hex"):
            out = subprocess.run([datalink, tmp / source], check=True, capture_output=True, text=True).stdout
            records = [json.loads(line) for line in out.splitlines()]
            kinds = {r["kind"] for r in records}
            if not expected <= kinds:
                print(f"{source}: missing {sorted(expected - kinds)}; got {sorted(kinds)}")
                return 1
            if any(r["dir"] != "down" or not r["summary"] for r in records):
                print(f"{source}: a record without direction or summary")
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
