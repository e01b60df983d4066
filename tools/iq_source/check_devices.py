#!/usr/bin/python3
"""iq-source --list and --caps as a user runs them: with nothing attached the listing is empty and error-free; with
Debian's libSoapySDR and the test device module its devices appear with their keys in order; a capability query
answers the device's gains, rates, AGC and bias tee, or the failure's text; a named but missing libairspy is
reported.

usage: check_devices.py IQ_SOURCE MODULE_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

iq_source, module_dir = (os.path.abspath(a) for a in sys.argv[1:3])
failures = []


def expect(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def run(args, **extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ORVEK_SOAPY_LIB", "ORVEK_AIRSPY_LIB", "SOAPY_SDR_PLUGIN_PATH", "ORVEK_SOAPY_TEST_DEVICES")}
    env.update(extra)
    return subprocess.run([iq_source] + args, capture_output=True, env=env, timeout=120)


def pairs(text):
    """The JSON with every object as its list of (key, value) pairs, so that the order is seen."""
    return json.loads(text, object_pairs_hook=lambda p: p)


with tempfile.TemporaryDirectory() as tmp:
    empty = os.path.join(tmp, "no-modules")
    os.mkdir(empty)
    p = run(["--list"], SOAPY_SDR_PLUGIN_PATH=empty)
    expect("empty exit", p.returncode == 0, p.stderr.decode())
    expect("empty listing", p.stdout.decode() == '{"devices":[],"errors":[]}\n', p.stdout)

    p = run(["--list"], SOAPY_SDR_PLUGIN_PATH=empty, ORVEK_AIRSPY_LIB=os.path.join(tmp, "libairspy.so.0"))
    listing = json.loads(p.stdout)
    expect("named airspy", p.returncode == 0 and len(listing["errors"]) == 1
           and listing["errors"][0].startswith("airspy: ORVEK_AIRSPY_LIB="), p.stdout)

    devices = os.path.join(tmp, "devices.txt")
    with open(devices, "w") as f:
        f.write("driver=rtlsdr, label=Generic RTL2832U OEM, serial=00000001, rates=1000000:3200000,"
                " gains=TUNER:0:49.6:0.1, agc=1\n")
        f.write("driver=orvektest, uri=tcp://a, gains=LNA:0:40:8;VGA:0:62:2, rates=2000000:20000000\n")
    soapy = {"SOAPY_SDR_PLUGIN_PATH": module_dir, "ORVEK_SOAPY_TEST_DEVICES": devices}
    p = run(["--list"], **soapy)
    expect("soapy exit", p.returncode == 0, p.stderr.decode())
    listing = pairs(p.stdout)
    expect("top keys", [k for k, _ in listing] == ["devices", "errors"], listing)
    found = dict(listing)["devices"]
    expect("two devices", len(found) == 2, found)
    for d in found:
        expect("device keys", [k for k, _ in d] == ["driver", "serial", "label", "unique", "soapy_driver", "args"], d)
    by_driver = {dict(d)["soapy_driver"]: dict(d) for d in found}
    rtl = by_driver.get("rtlsdr", {})
    expect("rtl", rtl.get("driver") == "soapy" and rtl.get("serial") == "00000001"
           and rtl.get("label") == "Generic RTL2832U OEM (SoapySDR)" and rtl.get("unique") is True, rtl)
    expect("args sorted", [k for k, _ in rtl.get("args", [])] == sorted(k for k, _ in rtl.get("args", [])), rtl)
    test = by_driver.get("orvektest", {})
    expect("no label", test.get("label") == "orvektest (SoapySDR)" and test.get("serial") == "", test)

    p = run(["--caps", "rtlsdr", "--serial", "00000001"], **soapy)
    expect("caps exit", p.returncode == 0, p.stderr.decode())
    caps = pairs(p.stdout)
    expect("caps keys", [k for k, _ in caps] == ["gains", "has_agc", "rate_ranges", "bias_t"], caps)
    expect("caps", json.loads(p.stdout) == {"gains": [{"name": "TUNER", "min_db": 0.0, "max_db": 49.6,
                                                       "step_db": 0.1}],
                                            "has_agc": True, "rate_ranges": [[1e6, 3.2e6]], "bias_t": True},
           p.stdout)

    # A device without serial is found by its uri; other arguments do not change which device that is.
    p = run(["--caps", "orvektest", "--arg", "uri=tcp://a", "--arg", "x=1"], **soapy)
    expect("caps by uri", p.returncode == 0 and [g["name"] for g in json.loads(p.stdout)["gains"]] == ["LNA", "VGA"]
           and json.loads(p.stdout)["bias_t"] is False, p.stdout + p.stderr)

    p = run(["--caps", "rtlsdr", "--serial", "99"], **soapy)
    expect("missing device", p.returncode == 1 and "SoapySDR の列挙に無いデバイスは開けない（driver=rtlsdr）"
           in p.stderr.decode(), p.stderr.decode())
    for bad in (["--caps", "rtlsdr", "--arg", "novalue"], ["--list", "--serial", "1"], ["--serial", "1"]):
        p = run(bad, **soapy)
        expect("usage " + " ".join(bad), p.returncode == 2, p.stderr.decode())

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
