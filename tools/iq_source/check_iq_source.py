#!/usr/bin/python3
"""iq-source on the paths a user takes: a recording made by txgen played flat out and written again, the side
file's rates over the radio's, the configured ones without it, every byte value through the player and back, a
stop by Ctrl-C while paced, and the refusals.

usage: check_iq_source.py IQ_SOURCE TXGEN DEMO_PLAN
"""
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile

iq_source, txgen, plan = sys.argv[1:4]
failures = []


def expect(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def run(args, cwd):
    return subprocess.run([iq_source] + args, capture_output=True, cwd=cwd, timeout=300)


def lines(proc):
    return [json.loads(line) for line in proc.stdout.decode().splitlines()]


def radio(path, device=None, gain=None, rate=1024000, centre=100000000):
    return {"id": "p", "label": "play", "device": device or {"type": "cu8", "path": path}, "center_hz": centre,
            "sample_rate": rate, "ppm": 0.0, "gain": gain or {"type": "none"}, "gain_auto": False,
            "monitored": []}


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


with tempfile.TemporaryDirectory() as tmp:
    rec = os.path.join(tmp, "r.cu8")
    subprocess.run([txgen, "--plan", plan, "--out", rec, "--seconds", "2"], check=True, capture_output=True)
    cfg = write_json(os.path.join(tmp, "radio.json"), radio("r.cu8"))

    # Flat out: every block, then the end; the copy is the recording byte for byte.
    p = run(["--radio", cfg, "--speed", "0", "--write", "o.cu8"], tmp)
    expect("play exit", p.returncode == 0, p.stderr.decode())
    out = lines(p)
    blocks, summary = out[:-1], out[-1]["summary"]
    expect("same bytes", read(os.path.join(tmp, "o.cu8")) == read(rec))
    expect("block sizes", [b["samples"] for b in blocks] == [262144] * 15 + [163840, 0],
           [b["samples"] for b in blocks])
    expect("side file rates", all(b["rate_hz"] == 2048000 and b["center_hz"] == 158000000 for b in blocks))
    expect("markers", [b["marker"] for b in blocks] == [None] * 16 + ["end"])
    expect("counters", blocks[-2]["converted"] == 4096000 and blocks[-1]["peak"] == 0
           and all(0 < b["peak"] <= 1 for b in blocks[:-1]) and blocks[-1]["clipped"] <= 4096000)
    expect("summary", summary["blocks"] == 16 and summary["samples"] == 4096000 and summary["ended_by"] == "end"
           and summary["drops"] == 0, summary)

    # --blocks stops early; without the side file the radio's own settings hold.
    os.rename(os.path.join(tmp, "r.json"), os.path.join(tmp, "r.json.away"))
    p = run(["--radio", cfg, "--speed", "0", "--blocks", "2", "--write", "o.cf32"], tmp)
    out = lines(p)
    expect("blocks exit", p.returncode == 0, p.stderr.decode())
    expect("blocks lines", len(out) == 3 and out[-1]["summary"]["ended_by"] == "blocks", out[-1:])
    expect("configured rates", all(b["rate_hz"] == 1024000 and b["center_hz"] == 100000000 for b in out[:2]))
    floats = read(os.path.join(tmp, "o.cf32"))
    raw = read(rec)[:2 * 2 * 262144]
    expect("cf32 length", len(floats) == 4 * len(raw), len(floats))
    values = struct.unpack(f"<{len(raw)}f", floats)
    expect("cf32 values", all(abs(v - (b - 127.5) / 127.5) < 1e-7 for v, b in zip(values[:4096], raw[:4096])))

    # Every byte value through the conversion and back, at every speed the engine accepts (tiny file: a few ms).
    every = bytes(range(256)) + bytes(reversed(range(256)))
    with open(os.path.join(tmp, "all.cu8"), "wb") as f:
        f.write(every)
    write_json(os.path.join(tmp, "all.json"), {"sample_rate": 2048000.0, "center_hz": 1.0})
    all_cfg = write_json(os.path.join(tmp, "all_radio.json"), radio("all.cu8"))
    for speed in ("0", "0.5", "1", "2", "4"):
        p = run(["--radio", all_cfg, "--speed", speed, "--write", f"all_{speed}.cu8"], tmp)
        expect(f"every byte at {speed}", p.returncode == 0 and read(os.path.join(tmp, f"all_{speed}.cu8")) == every,
               p.stderr.decode())
    expect("clipped pairs", lines(p)[0]["clipped"] == 4, lines(p)[0])

    # Ctrl-C while a block waits (half speed: 4 s of playback) stops at once, with what was read so far.
    os.rename(os.path.join(tmp, "r.json.away"), os.path.join(tmp, "r.json"))
    proc = subprocess.Popen([iq_source, "--radio", cfg, "--speed", "0.5", "--write", "part.cu8"], cwd=tmp,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = proc.stdout.readline()
    proc.send_signal(signal.SIGINT)
    rest, err = proc.stdout.read(), proc.stderr.read()
    proc.wait(timeout=60)
    expect("stop exit", proc.returncode == 0, err.decode())
    done = [json.loads(x) for x in (first + rest).decode().splitlines()]
    expect("stop summary", done[-1]["summary"]["ended_by"] == "stopped", done[-3:])
    part = read(os.path.join(tmp, "part.cu8"))
    expect("stop output", len(part) == 2 * done[-1]["summary"]["samples"] and read(rec).startswith(part),
           len(part))

    # Refusals: usage errors exit 2, failures 1; nothing is written.
    rtl = write_json(os.path.join(tmp, "rtl.json"), radio("", {"type": "rtl_sdr", "serial": ""}, {"type": "none"}))
    rtl_ok = write_json(os.path.join(tmp, "rtl_ok.json"), radio("", {"type": "rtl_sdr", "serial": ""},
                                                                 {"type": "rtl_sdr", "gain": {"mode": "auto"},
                                                                  "bias_t": False, "direct_sampling": False}))
    gone = write_json(os.path.join(tmp, "gone.json"), radio("gone.cu8"))
    with open(os.path.join(tmp, "bad.json"), "w") as f:
        f.write("{")
    cases = [
        ([], 2, "--radio is required"),
        (["--radio", cfg, "--speed", "3"], 2, "--speed must be 0, 0.5, 1, 2 or 4"),
        (["--radio", cfg, "--speed", "fast"], 2, "--speed must be"),
        (["--radio", cfg, "--blocks", "-1"], 2, "--blocks"),
        (["--radio", cfg, "--write", "x.wav"], 2, ".cu8 or .cf32"),
        (["--radio", cfg, "--write", "r.cu8"], 2, "the recording itself"),
        (["--radio", rtl_ok, "--speed", "1"], 2, "--speed needs a cu8 radio"),
        (["--radio", "bad.json"], 1, "EOF while parsing"),
        (["--radio", "nothing.json"], 1, "読み込めません"),
        (["--radio", rtl], 1, "デバイス種別とゲイン設定の種別が一致しない"),
        (["--radio", rtl_ok], 1, "デバイスを開く: No device found with serial"),
        (["--rtl-gains", "00000001"], 1, "No device found with serial 00000001"),
        (["--rtl-gains", "1", "--radio", cfg], 2, "--rtl-gains takes no other option"),
        (["--radio", gone, "--write", "never.cu8"], 1, "No such file or directory"),
    ]
    for args, status, text in cases:
        p = run(args, tmp)
        err = p.stderr.decode()
        expect(" ".join(args) or "no arguments", p.returncode == status and text in err, f"{p.returncode} {err!r}")
    expect("recording untouched", read(rec) == read(os.path.join(tmp, "o.cu8")))
    expect("nothing written", not os.path.exists(os.path.join(tmp, "never.cu8")))
    expect("no temporaries", sorted(f for f in os.listdir(tmp) if f.startswith(".") or "tmp" in f) == [],
           os.listdir(tmp))

for f in failures:
    print("FAIL", f)
print(f"iq-source: {len(failures)} failures")
sys.exit(1 if failures else 0)
