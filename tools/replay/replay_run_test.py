#!/usr/bin/python3
"""A 20-s recording of the sample plan made by txgen, played through orvek-replay as fast as the engine takes it,
recorded to files and forwarded to socat listening on loopback, then compared with txgen's listing by
check_replay.py; the same plan at 12 dB; and the endings of a truncated recording, a side file with a bad start
time and a recording without its side file.

usage: replay_run_test.py ORVEK_REPLAY TXGEN DATALINK_DECODE SAMPLE_PLAN
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from ports import free_port  # noqa: E402

replay, txgen, decoder, plan = sys.argv[1:5]
checker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_replay.py")
# BM_SlotErrorRate at Es/N0 12 dB: 24.7 % of the slots not exact with the full decoder.
VERIFIED_AT_12_DB = 75.3
failures = []


def expect(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def listening(port):
    """Whether a socket listens on the loopback port, as the kernel lists it."""
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return any(r[1] == f"0100007F:{port:04X}" and r[3] == "0A" for r in rows)


def play(tmp, rec, *extra):
    env = dict(os.environ, HOME=os.path.join(tmp, "home"))
    return subprocess.run([replay, rec, "--preset", "sample-plan", "--speed", "0", *extra], capture_output=True,
                          cwd=tmp, timeout=600, env=env)


def check(listing, events, *extra):
    p = subprocess.run(["/usr/bin/python3", checker, listing, events, "--datalink-decode", decoder, *extra],
                       capture_output=True, text=True, timeout=600)
    return p.returncode, p.stdout + p.stderr


def statuses(path):
    with open(path) as f:
        return [e for e in map(json.loads, f) if e["type"] == "radio_status"]


with tempfile.TemporaryDirectory() as tmp:
    rec = os.path.join(tmp, "s.cu8")
    subprocess.run([txgen, "--plan", plan, "--out", rec, "--seconds", "20"], check=True, capture_output=True)
    listing = os.path.join(tmp, "s.listing.json")

    # As sent, with files and a TCP peer that a user would start: socat writing what it receives.
    port = free_port()
    received = open(os.path.join(tmp, "tcp.txt"), "wb")
    peer = subprocess.Popen(["socat", "-u", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "-"], stdout=received)
    # socat takes one client: wait until it listens without connecting to it.
    while not listening(port):
        expect("socat listens", peer.poll() is None, peer.returncode)
        if peer.poll() is not None:
            break
    out = os.path.join(tmp, "out")
    events = os.path.join(tmp, "events.jsonl")
    p = play(tmp, rec, "--out", out, "--events", events, "--tcp", f"127.0.0.1:{port}")
    peer.wait(timeout=60)
    received.close()
    expect("replay exit", p.returncode == 0, p.stderr.decode()[-2000:])
    code, text = check(listing, events, "--folder", os.path.join(out, "replay"))
    expect("as sent", code == 0, text)
    print(text)
    folder = os.path.join(out, "replay")
    file_lines = []
    for name in sorted(os.listdir(folder)):
        if name.endswith((".frames.jsonl", ".events.jsonl")):
            with open(os.path.join(folder, name)) as f:
                file_lines += f.read().splitlines()
    with open(os.path.join(tmp, "tcp.txt")) as f:
        got = f.read().splitlines()
    expect("socat received the files' lines", sorted(got) == sorted(file_lines), (len(got), len(file_lines)))
    expect("the IQ switch is off unless asked", not os.path.exists(os.path.join(folder, "iq")), os.listdir(folder))

    # At 12 dB: nothing duplicated, no crash, and the link blocks verified at least as the decoder's slot error
    # rate at that Es/N0 leads one to expect.
    noisy = os.path.join(tmp, "n.cu8")
    subprocess.run([txgen, "--plan", plan, "--out", noisy, "--seconds", "20", "--snr", "12"], check=True,
                   capture_output=True)
    p = play(tmp, noisy, "--events", os.path.join(tmp, "n.jsonl"))
    expect("12 dB exit", p.returncode == 0, p.stderr.decode()[-2000:])
    code, text = check(os.path.join(tmp, "n.listing.json"), os.path.join(tmp, "n.jsonl"), "--verified-share",
                       str(VERIFIED_AT_12_DB))
    expect("12 dB", code == 0, text)
    print(text)

    # Endings a user meets: each exits with a status and a message, never by a signal.
    with open(rec, "rb") as f:
        head = f.read(4 * 1024 * 1024 + 1)  # cut in the middle of a sample pair
    shutil.copyfile(os.path.join(tmp, "s.json"), os.path.join(tmp, "cut.json"))
    with open(os.path.join(tmp, "cut.cu8"), "wb") as f:
        f.write(head)
    with open(os.path.join(tmp, "s.json")) as f:
        side = json.load(f)
    side["started_utc"] = "yesterday"
    with open(os.path.join(tmp, "badstart.json"), "w") as f:
        json.dump(side, f)
    os.link(rec, os.path.join(tmp, "badstart.cu8"))
    os.link(rec, os.path.join(tmp, "bare.cu8"))
    for name, note in (("cut.cu8", "truncated"), ("badstart.cu8", "bad started_utc"), ("bare.cu8", "no side file")):
        ev = os.path.join(tmp, name + ".jsonl")
        p = play(tmp, name, "--events", ev)
        expect(f"{note}: ends by exit", p.returncode in (0, 1), p.returncode)
        st = statuses(ev)
        ended = st and st[-1]["playback"] is not None and st[-1]["playback"]["ended"]
        expect(f"{note}: played to its end or says why", (p.returncode == 0 and ended)
               or (p.returncode == 1 and p.stderr.decode().strip()), (p.returncode, p.stderr.decode()[-500:]))
        print(f"{note}: exit {p.returncode}, last status {st[-1]['state'] if st else None}, "
              f"{st[-1]['playback']['pos'] if st and st[-1]['playback'] else '-'} samples")
        if name == "badstart.cu8":
            expect("bad started_utc: says so", "started_utc「yesterday」を読めない" in p.stderr.decode(),
                   p.stderr.decode()[-500:])
            expect("bad started_utc: no start shown", st and st[-1]["playback"]["started_utc"] is None, st[-1:])
        if name == "cut.cu8" and st and st[-1]["playback"]:
            expect("truncated: plays what is there", st[-1]["playback"]["pos"] == len(head) // 2, st[-1]["playback"])

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
