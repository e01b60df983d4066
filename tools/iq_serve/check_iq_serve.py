#!/usr/bin/python3
"""iq-serve and iq-source on the path a user takes: a recording made by txgen served as an rtl_tcp server and
received through an rtl_tcp radio, the bytes and the commands checked; the refusals of iq-serve.

usage: check_iq_serve.py IQ_SERVE IQ_SOURCE TXGEN DEMO_PLAN
"""
import json
import os
import subprocess
import sys
import tempfile

iq_serve, iq_source, txgen, plan = [os.path.abspath(a) for a in sys.argv[1:5]]
failures = []
BLOCK = 262144


def expect(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def radio(port, control, gain):
    return {"id": "t", "label": "tcp",
            "device": {"type": "rtl_tcp", "host": "127.0.0.1", "port": port, "control": control},
            "center_hz": 158012500, "sample_rate": 1024000, "ppm": -3.5,
            "gain": {"type": "rtl_sdr", "gain": gain, "bias_t": True, "direct_sampling": False},
            "gain_auto": False, "monitored": []}


def serve_and_receive(tmp, rec, control, gain, blocks):
    server = subprocess.Popen([iq_serve, "--rtl-tcp", "127.0.0.1:0", rec, "--once"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    first = json.loads(server.stdout.readline())
    port = int(first["listening"].rsplit(":", 1)[1])
    cfg = write_json(os.path.join(tmp, "radio.json"), radio(port, control, gain))
    client = subprocess.run([iq_source, "--radio", cfg, "--blocks", str(blocks), "--write", "o.cu8"],
                            capture_output=True, cwd=tmp, timeout=120)
    out, err = server.communicate(timeout=60)
    commands = [json.loads(line) for line in out.decode().splitlines()]
    return client, server.returncode, commands, err.decode()


with tempfile.TemporaryDirectory() as tmp:
    rec = os.path.join(tmp, "r.cu8")
    subprocess.run([txgen, "--plan", plan, "--out", rec, "--seconds", "3"], check=True, capture_output=True)
    data = read(rec)
    expect("recording long enough", len(data) >= 8 * BLOCK * 2, len(data))

    # Control on: the set-up in order with the radio's values, then the samples byte for byte.
    client, status, commands, err = serve_and_receive(tmp, rec, True, {"mode": "manual_db", "db": 49.6}, 8)
    expect("client exit", client.returncode == 0, client.stderr.decode())
    expect("server exit", status == 0, err)
    lines = [json.loads(line) for line in client.stdout.decode().splitlines()]
    expect("eight blocks", [l.get("samples") for l in lines[:-1]] == [BLOCK] * 8, lines[:2])
    expect("summary", lines[-1]["summary"]["blocks"] == 8 and lines[-1]["summary"]["drops"] == 0, lines[-1])
    expect("same bytes", read(os.path.join(tmp, "o.cu8")) == data[:8 * BLOCK * 2])
    got = [(c["opcode"], c["name"], c["value"]) for c in commands]
    want = [(0x02, "sample_rate", 1024000), (0x01, "center_freq", 158012500), (0x05, "freq_correction", -4),
            (0x03, "gain_mode", 1), (0x04, "tuner_gain", 496), (0x0e, "bias_tee", 1)]
    expect("commands", got == want, got)

    # Automatic gain: 0x03 with 0 and no 0x04.
    client, status, commands, err = serve_and_receive(tmp, rec, True, {"mode": "auto"}, 1)
    expect("auto exit", client.returncode == 0 and status == 0, client.stderr.decode() + err)
    expect("auto commands", [c["opcode"] for c in commands] == [0x02, 0x01, 0x05, 0x03, 0x0e]
           and commands[3]["value"] == 0, commands)

    # Control off: the server hears nothing, the samples still come.
    client, status, commands, err = serve_and_receive(tmp, rec, False, {"mode": "manual_db", "db": 20.0}, 2)
    expect("no control exit", client.returncode == 0 and status == 0, client.stderr.decode() + err)
    expect("no commands", commands == [], commands)
    expect("no control bytes", read(os.path.join(tmp, "o.cu8")) == data[:2 * BLOCK * 2])

    # Refusals: loopback only, a malformed address, a missing recording.
    for args, status, text in [
        (["--rtl-tcp", "0.0.0.0:0", rec], 2, "loopback address only"),
        (["--rtl-tcp", "example.org:1234", rec], 2, "loopback address only"),
        (["--rtl-tcp", "127.0.0.1:99999", rec], 2, "not a port number"),
        (["--rtl-tcp", "127.0.0.1", rec], 2, "not HOST:PORT"),
        ([rec], 2, "--rtl-tcp HOST:PORT or --spyserver HOST:PORT is required"),
        (["--rtl-tcp", "127.0.0.1:0", os.path.join(tmp, "none.cu8")], 1, "No such file"),
    ]:
        p = subprocess.run([iq_serve] + args, capture_output=True, timeout=30)
        expect(f"refusal {args}", p.returncode == status and text in p.stderr.decode(),
               f"{p.returncode} {p.stderr.decode()!r}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
