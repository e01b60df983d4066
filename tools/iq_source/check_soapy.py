#!/usr/bin/python3
"""iq-source on a soapy radio, as a user runs it: Debian's libSoapySDR (by soname) with the test device module named
by SOAPY_SDR_PLUGIN_PATH delivers whole blocks at the wanted rate, decimated from the device's rate; a device the
enumeration lacks, a read that fails, a relative ORVEK_SOAPY_LIB and a library of another ABI are refused with their
texts; stand-in libraries planted beside the program, in the current folder and on PATH never load.

usage: check_soapy.py IQ_SOURCE MODULE_DIR FAKE_LIBSOAPYSDR_ABI07
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

iq_source, module_dir, abi07 = (os.path.abspath(a) for a in sys.argv[1:4])
failures = []


def expect(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def run(program, cfg, devices, cwd, **extra):
    env = {k: v for k, v in os.environ.items() if k not in ("ORVEK_SOAPY_LIB", "LD_LIBRARY_PATH", "LD_PRELOAD")}
    env["SOAPY_SDR_PLUGIN_PATH"] = module_dir
    env["ORVEK_SOAPY_TEST_DEVICES"] = devices
    env.update(extra)
    return subprocess.run([program, "--radio", cfg, "--blocks", "3"], capture_output=True, cwd=cwd, env=env,
                          timeout=300)


def blocks_of(p):
    out = [json.loads(line) for line in p.stdout.decode().splitlines()]
    return out[:-1], out[-1] if out else None


with tempfile.TemporaryDirectory() as tmp:
    cfg = os.path.join(tmp, "radio.json")
    with open(cfg, "w") as f:
        json.dump({"id": "s", "label": "soapy", "device": {"type": "soapy", "driver": "rtlsdr", "serial": "00000001",
                                                            "args": {"label": "as configured"}},
                   "center_hz": 150000000, "sample_rate": 1000000, "ppm": 0.0,
                   "gain": {"type": "soapy", "agc": False, "elements": {"TUNER": 30.0}, "bias_t": False},
                   "gain_auto": False, "monitored": []}, f)
    devices = os.path.join(tmp, "devices.txt")

    def script(line):
        with open(devices, "w") as f:
            f.write(line + "\n")

    script("driver=rtlsdr, serial=00000001, label=Generic RTL, rates=2000000:2000000, gains=TUNER:0:49.6:0, fc=1")
    p = run(iq_source, cfg, devices, tmp)
    expect("exit", p.returncode == 0, p.stderr.decode())
    blocks, summary = blocks_of(p)
    expect("three blocks", len(blocks) == 3, blocks)
    for b in blocks:
        expect("block", b["samples"] == 262144 and b["rate_hz"] == 1000000 and b["center_hz"] == 150000000
               and b["clipped"] == 0 and abs(b["peak"] - 0.5) < 1e-6 and b["marker"] is None, b)
    if blocks:
        expect("converted", blocks[-1]["converted"] >= 3 * 2 * 262144, blocks[-1])
        expect("summary", summary["summary"]["blocks"] == 3 and summary["summary"]["samples"] == 3 * 262144, summary)

    # Planted: the program copied into a writable folder that is also the current folder and first on PATH, a
    # library of another ABI under every name a search might try there and in a second PATH folder. Debian's
    # library still answers by soname, so the blocks arrive.
    planted = os.path.join(tmp, "planted")
    on_path = os.path.join(tmp, "on-path")
    os.makedirs(planted)
    os.makedirs(on_path)
    program = shutil.copy(iq_source, os.path.join(planted, "iq-source"))
    for folder in (planted, on_path):
        for name in ("libSoapySDR.so.0.8", "libSoapySDR.so", "SoapySDR.dll"):
            shutil.copy(abi07, os.path.join(folder, name))
    path = planted + os.pathsep + on_path + os.pathsep + "." + os.pathsep + os.environ.get("PATH", "")
    p = run(program, cfg, devices, planted, PATH=path)
    expect("planted exit", p.returncode == 0, p.stderr.decode())
    expect("planted never loaded", len(blocks_of(p)[0]) == 3, p.stdout.decode() + p.stderr.decode())

    refusals = [
        ("relative library", {"ORVEK_SOAPY_LIB": "libSoapySDR.so.0.8"},
         "SoapySDR を読み込めない: ORVEK_SOAPY_LIB はフルパスで指定する（今の値: libSoapySDR.so.0.8）"),
        ("other ABI", {"ORVEK_SOAPY_LIB": abi07}, f"SoapySDR を読み込めない: {abi07}: ABI が 0.7。対応しているのは 0.8 だけ"),
    ]
    for name, extra, text in refusals:
        p = run(iq_source, cfg, devices, tmp, **extra)
        expect(name + " exit", p.returncode == 1, p.returncode)
        expect(name + " text", text in p.stderr.decode(), p.stderr.decode())

    script("driver=rtlsdr, serial=00000002, rates=2000000:2000000")
    p = run(iq_source, cfg, devices, tmp)
    expect("missing exit", p.returncode == 1, p.returncode)
    expect("missing text", "SoapySDR の列挙に無いデバイスは開けない（driver=rtlsdr）" in p.stderr.decode(), p.stderr.decode())

    script("driver=rtlsdr, serial=00000001, rates=2000000:2000000, reads=full;-1;-7")
    p = run(iq_source, cfg, devices, tmp)
    expect("read exit", p.returncode == 1, p.returncode)
    expect("read text", "SoapySDR readStream 失敗（-7）: 理由は不明" in p.stderr.decode(), p.stderr.decode())

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("soapy radios through iq-source: ok")
