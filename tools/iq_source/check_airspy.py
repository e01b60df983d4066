#!/usr/bin/python3
"""iq-source on an airspy radio, as a user runs it: with ORVEK_AIRSPY_LIB naming the stand-in libairspy its blocks
arrive at the wanted rate; a relative ORVEK_AIRSPY_LIB is refused; without it, stand-in libraries planted in the
current folder, the program's own folder and a PATH folder are never loaded (Debian's libairspy answers by
soname); and the programs carry no RPATH or RUNPATH through which a planted library could load by soname.

usage: check_airspy.py IQ_SOURCE FAKE_LIBAIRSPY [OTHER_PROGRAM ...]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

iq_source, fake = (os.path.abspath(a) for a in sys.argv[1:3])
programs = [iq_source] + sys.argv[3:]
failures = []
SERIAL = "0123456789abcdef"


def expect(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def env(**extra):
    e = {k: v for k, v in os.environ.items()
         if k not in ("ORVEK_AIRSPY_LIB", "LD_LIBRARY_PATH", "LD_PRELOAD")}
    e["FAKE_AIRSPY_DEVICES"] = f"{SERIAL}:10000000,2500000"
    e.update(extra)
    return e


def run(program, args, cwd, environment):
    return subprocess.run([program] + args, capture_output=True, cwd=cwd, env=environment, timeout=300)


with tempfile.TemporaryDirectory() as tmp:
    cfg = os.path.join(tmp, "radio.json")
    with open(cfg, "w") as f:
        json.dump({"id": "a", "label": "airspy", "device": {"type": "airspy", "serial": " " + SERIAL.upper() + " "},
                   "center_hz": 150000000, "sample_rate": 1000000, "ppm": 0.0,
                   "gain": {"type": "airspy", "lna": 5, "mixer": 5, "vga": 5, "lna_agc": False,
                            "mixer_agc": False, "bias_t": False},
                   "gain_auto": False, "monitored": []}, f)

    # The stand-in library by the variable: three whole blocks at 1 MHz, decimated from 10 MHz.
    p = run(iq_source, ["--radio", cfg, "--blocks", "3"], tmp, env(ORVEK_AIRSPY_LIB=fake))
    expect("fake exit", p.returncode == 0, p.stderr.decode())
    out = [json.loads(line) for line in p.stdout.decode().splitlines()]
    blocks = out[:-1]
    expect("three blocks", len(blocks) == 3, out)
    for b in blocks:
        expect("block", b["samples"] == 262144 and b["rate_hz"] == 1000000 and b["center_hz"] == 150000000
               and b["clipped"] == 0 and abs(b["peak"] - 0.5) < 1e-6 and b["marker"] is None, b)
    if blocks:
        expect("converted", blocks[-1]["converted"] >= 3 * 10 * 262144, blocks[-1])
        expect("summary", out[-1]["summary"]["blocks"] == 3 and out[-1]["summary"]["samples"] == 3 * 262144, out[-1])

    # A relative variable is refused; nothing else is tried.
    p = run(iq_source, ["--radio", cfg, "--blocks", "1"], tmp, env(ORVEK_AIRSPY_LIB=os.path.basename(fake)))
    expect("relative exit", p.returncode == 1, p.returncode)
    expect("relative text", "ORVEK_AIRSPY_LIB はライブラリのフルパスで指定する" in p.stderr.decode(), p.stderr.decode())

    # Planted: the program copied into a writable folder that is also the current folder and first on PATH,
    # stand-ins under every name a search might try there and in a second PATH folder.
    planted = os.path.join(tmp, "planted")
    on_path = os.path.join(tmp, "on-path")
    os.makedirs(planted)
    os.makedirs(on_path)
    program = shutil.copy(iq_source, os.path.join(planted, "iq-source"))
    for folder in (planted, on_path):
        for name in ("libairspy.so.0", "libairspy.so", "airspy.dll", "libairspy.so.0.dll"):
            shutil.copy(fake, os.path.join(folder, name))
    path = planted + os.pathsep + on_path + os.pathsep + "." + os.pathsep + os.environ.get("PATH", "")
    p = run(program, ["--radio", cfg, "--blocks", "1"], planted, env(PATH=path))
    expect("planted exit", p.returncode == 1, p.returncode)
    expect("planted never loaded", "Airspy open: AIRSPY_ERROR_NOT_FOUND (-5)" in p.stderr.decode(),
           p.stderr.decode() + p.stdout.decode())

# No RPATH or RUNPATH: the system loader searches only the system's folders for a soname.
for prog in programs:
    d = subprocess.run(["readelf", "-d", prog], capture_output=True, check=True).stdout.decode()
    expect("no runpath", "RPATH" not in d and "RUNPATH" not in d, f"{prog}: " + d)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("airspy through iq-source: all checks passed")
