#!/usr/bin/python3
"""iq-serve --spyserver and iq-source on the path a user takes: a recording made by txgen served as a SpyServer on
127.0.0.1 and received through a spy_server radio: the samples in every format at the recording's rate, the
server-side commands, a decimation by 2 beside numpy, outages with reconnections, gaps counted as drops, a server
without control, and the refusals.

usage: check_spyserver.py IQ_SERVE IQ_SOURCE TXGEN DEMO_PLAN
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

iq_serve, iq_source, txgen, plan = [os.path.abspath(a) for a in sys.argv[1:5]]
failures = []
BLOCK = 262144
PER_MESSAGE = 16384


def expect(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def radio(port, rate, gain=4, ppm=0.0):
    return {"id": "s", "label": "spy", "device": {"type": "spy_server", "host": "127.0.0.1", "port": port},
            "center_hz": 158012500, "sample_rate": rate, "ppm": ppm,
            "gain": {"type": "spy_server", "gain": gain}, "gain_auto": False, "monitored": []}


def serve_and_receive(tmp, rec, rate, blocks, serve_args=(), once=True, gain=4, ppm=0.0):
    args = [iq_serve, "--spyserver", "127.0.0.1:0", *serve_args, rec] + (["--once"] if once else [])
    server = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = json.loads(server.stdout.readline())
    port = int(first["listening"].rsplit(":", 1)[1])
    cfg = os.path.join(tmp, "radio.json")
    with open(cfg, "w") as f:
        json.dump(radio(port, rate, gain, ppm), f)
    out = os.path.join(tmp, "o.cf32")
    if os.path.exists(out):
        os.remove(out)
    client = subprocess.run([iq_source, "--radio", cfg, "--blocks", str(blocks), "--write", "o.cf32"],
                            capture_output=True, cwd=tmp, timeout=120)
    if once:
        lines, err = server.communicate(timeout=60)
    else:
        server.terminate()
        lines, err = server.communicate(timeout=60)
    commands = [json.loads(line) for line in lines.decode().splitlines()]
    samples = None
    if os.path.exists(out):
        raw = np.fromfile(out, dtype=np.float32)
        samples = raw[0::2] + 1j * raw[1::2]
    summary = None
    for line in client.stdout.decode().splitlines():
        if line.startswith('{"summary"'):
            summary = json.loads(line)["summary"]
    return client, commands, samples, summary


def settings(commands):
    return [(c["setting"], c["value"]) for c in commands if "setting" in c]


def lowpass_taps(count, cutoff):
    c = count - 1
    i = np.arange(count, dtype=np.float64)
    d = i - c / 2
    with np.errstate(invalid="ignore", divide="ignore"):
        h = np.where(d == 0, 2 * cutoff, np.sin(2 * np.pi * cutoff * d) / (np.pi * d))
    w = 0.42 - 0.5 * np.cos(2 * np.pi * i / c) + 0.08 * np.cos(4 * np.pi * i / c)
    t = h * w
    return (t / t.sum()).astype(np.float32)


with tempfile.TemporaryDirectory() as tmp:
    rec = os.path.join(tmp, "r.cu8")
    subprocess.run([txgen, "--plan", plan, "--out", rec, "--seconds", "3"], check=True, capture_output=True)
    with open(os.path.join(tmp, "r.json")) as f:
        rate = int(json.load(f)["sample_rate"])
    data = np.fromfile(rec, dtype=np.uint8)
    recording = ((data[0::2].astype(np.float32) - 128) / 128) + 1j * ((data[1::2].astype(np.float32) - 128) / 128)
    expect("recording long enough", len(recording) >= 16 * BLOCK, len(recording))

    # At the recording's rate every format gives (b - 128) / 128 exactly; the client's own choice is I16.
    for fmt_args, code in [((), 2), (("--format", "U8"), 1), (("--format", "I24"), 3), (("--format", "F32"), 4)]:
        client, commands, got, summary = serve_and_receive(tmp, rec, rate, 8, fmt_args, ppm=-3.5)
        name = fmt_args[1] if fmt_args else "I16"
        expect(f"{name} exit", client.returncode == 0, client.stderr.decode())
        expect(f"{name} samples", got is not None and len(got) == 8 * BLOCK
               and np.array_equal(got, recording[:8 * BLOCK]), "differ")
        expect(f"{name} summary", summary and summary["drops"] == 0 and summary["rate_hz"] == rate, summary)
        hello = [c for c in commands if c.get("command") == "hello"]
        expect(f"{name} hello", hello == [{"command": "hello", "version": 0x020006A4, "name": "orvek-receiver"}],
               hello)
        # 158,012,500 / (1 - 3.5e-6) rounded.
        want = [(0, 1), (100, code), (102, 0), (101, 158013053), (2, 4), (103, 0), (1, 1)]
        expect(f"{name} settings", settings(commands) == want, settings(commands))

    # Half the rate: a decimation by 2 in the client, as the rate conversion's formulas give it.
    client, commands, got, summary = serve_and_receive(tmp, rec, rate // 2, 4)
    expect("half exit", client.returncode == 0, client.stderr.decode())
    taps = lowpass_taps(57, 0.25)
    padded = np.concatenate([np.zeros(56, dtype=np.complex64), recording[:8 * BLOCK + 64]])
    want = np.convolve(padded, taps[::-1].astype(np.float64), "valid")[::2][:4 * BLOCK]
    expect("half samples", got is not None and len(got) == 4 * BLOCK and np.max(np.abs(got - want)) < 1e-5,
           None if got is None else float(np.max(np.abs(got - want))))
    expect("half settings", settings(commands)[2] == (102, 0), settings(commands))

    # Outages: the server closes after 100 messages, later sends a changed description; each time the client
    # reconnects, the server starts the recording over, and the block in progress is filled anew.
    for fault, blocks, text in [(("--close-after", "100"), 10, "サーバーが接続を閉じた"),
                                (("--change-info-after", "60"), 5, "サーバーのデバイス情報が変わった")]:
        client, commands, got, summary = serve_and_receive(tmp, rec, rate, blocks, fault, once=False)
        err = client.stderr.decode() + client.stdout.decode()
        expect(f"{fault[0]} exit", client.returncode == 0, err)
        whole = int(fault[1]) * PER_MESSAGE // BLOCK  # blocks delivered before the outage
        want = np.concatenate([recording[:whole * BLOCK], recording[:(blocks - whole) * BLOCK]])
        expect(f"{fault[0]} samples", got is not None and np.array_equal(got, want), "differ")
        expect(f"{fault[0]} lost", f"との接続が切れた: {text}。つなぎ直す" in err, err[-800:])
        expect(f"{fault[0]} back", "につなぎ直した（0 回の失敗のあと）" in err, err[-800:])
        expect(f"{fault[0]} hellos", sum(1 for c in commands if c.get("command") == "hello") == 2, commands)

    # Gaps in the numbering are counted as dropped messages.
    client, commands, got, summary = serve_and_receive(tmp, rec, rate, 4, ("--gap-every", "8"))
    expect("gap exit", client.returncode == 0, client.stderr.decode())
    received = summary["converted"] // PER_MESSAGE if summary else 0
    expect("gap drops", summary and abs(summary["drops"] - received // 8) <= 1, (summary, received))

    # A server that refuses control hears no gain.
    client, commands, got, summary = serve_and_receive(tmp, rec, rate, 1, ("--no-control",), gain=7)
    expect("no control exit", client.returncode == 0, client.stderr.decode())
    expect("no gain", [s for s in settings(commands) if s[0] == 2] == [], settings(commands))

    # Refusals of the radio: a format this client does not know, a rate the server cannot give.
    for args, rate_wanted, text in [
        (("--force-format", "5"), rate, "サーバーが未対応の IQ の形式（5）を強制している"),
        ((), 3000000, f"サーバーはサンプルレート 3000000 Hz を出せない（出せるのは {rate} Hz）"),
    ]:
        server = subprocess.Popen([iq_serve, "--spyserver", "127.0.0.1:0", *args, rec, "--once"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        port = int(json.loads(server.stdout.readline())["listening"].rsplit(":", 1)[1])
        cfg = os.path.join(tmp, "radio.json")
        with open(cfg, "w") as f:
            json.dump(radio(port, rate_wanted), f)
        p = subprocess.run([iq_source, "--radio", cfg, "--blocks", "1"], capture_output=True, timeout=60)
        server.communicate(timeout=60)
        expect(f"refusal {args}", p.returncode == 1 and text in p.stderr.decode(), p.stderr.decode())

    # Usage errors of the SpyServer mode.
    for args, text in [
        (["--spyserver", "0.0.0.0:0", rec], "loopback address only"),
        (["--spyserver", "127.0.0.1:0", "--format", "S8", rec], "--format: not U8, I16, I24 or F32"),
        (["--rtl-tcp", "127.0.0.1:0", "--no-control", rec], "--no-control needs --spyserver"),
        (["--rtl-tcp", "127.0.0.1:0", "--spyserver", "127.0.0.1:0", rec], "exclude each other"),
    ]:
        p = subprocess.run([iq_serve] + args, capture_output=True, timeout=30)
        expect(f"usage {args}", p.returncode == 2 and text in p.stderr.decode(), f"{p.returncode} {p.stderr.decode()!r}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
