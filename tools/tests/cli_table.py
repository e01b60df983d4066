#!/usr/bin/python3
"""Drives every command-line tool as a careless user would and checks the exit status, the message and that no
partial or clobbered output is left behind.

usage: cli_table.py BIN_DIR SOURCE_DIR   (BIN_DIR is the build's tools/ folder)
"""
import os
import random
import resource
import struct
import subprocess
import sys
import tempfile

bin_dir, src_dir = sys.argv[1], sys.argv[2]
TOOLS = {
    "txgen": "txgen/txgen",
    "tavel-decode": "tavel_decode/tavel-decode",
    "datalink-decode": "datalink_decode/datalink-decode",
    "qxcelp-decode": "qxcelp_decode/qxcelp-decode",
    "config-roundtrip": "config_roundtrip/config-roundtrip",
    "preset-check": "preset_check/preset-check",
    "config-check": "preset_check/config-check",
    "rpc-params": "rpc_params/rpc-params",
    "iq-source": "iq_source/iq-source",
    "iq-serve": "iq_serve/iq-serve",
    "orvek-cmd": "orvek_cmd/orvek-cmd",
}
failures = []


def run(tool, args, stdin=None, fsize=None, cwd=None):
    def limit():
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    return subprocess.run([os.path.join(bin_dir, TOOLS[tool])] + args, input=stdin, capture_output=True,
                          preexec_fn=limit, cwd=cwd, timeout=600)


def check(name, proc, status, text=None, stream="stderr"):
    out = (proc.stderr if stream == "stderr" else proc.stdout).decode("utf-8", "replace")
    if proc.returncode != status or (text is not None and text not in out):
        failures.append(f"{name}: status {proc.returncode} (wanted {status}), {stream}: {out[:400]!r}"
                        f" (wanted {text!r})")


def files(d):
    return sorted(os.listdir(d))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


with tempfile.TemporaryDirectory() as tmp:
    empty = write(os.path.join(tmp, "empty.bin"), b"")
    rnd = random.Random(7)
    noise = write(os.path.join(tmp, "random.bin"), bytes(rnd.randrange(256) for _ in range(300000)))
    folder = os.path.join(tmp, "folder")
    os.mkdir(folder)

    # The conventions every tool shares.
    for tool in TOOLS:
        p = run(tool, ["--help"])
        check(f"{tool} --help", p, 0, "usage" if tool != "qxcelp-decode" else "使い方", "stdout")
        if p.stderr:
            failures.append(f"{tool} --help wrote to standard error")
        check(f"{tool} unknown option", run(tool, ["--bogus"]), 2, "unknown option --bogus")

    # Inputs that are not what a tool reads: a folder, nothing, random bytes.
    check("tavel-decode folder", run("tavel-decode", [folder]), 1, "Is a directory")
    check("tavel-decode empty", run("tavel-decode", [empty]), 1, "holds no sample")
    check("tavel-decode 5 bytes", run("tavel-decode", [write(os.path.join(tmp, "five.bin"), b"\0" * 5)]), 1,
          "holds no sample")
    check("tavel-decode missing", run("tavel-decode", [os.path.join(tmp, "nope")]), 1, "No such file")
    check("tavel-decode direction", run("tavel-decode", [empty, "--direction", "sideways"]), 2, "--direction")
    check("tavel-decode two files", run("tavel-decode", [empty, empty]), 2, "unexpected argument")
    p = run("tavel-decode", [write(os.path.join(tmp, "odd.bin"), b"\0" * 8 * 1000 + b"\1\2\3")])
    check("tavel-decode trailing bytes", p, 0, "last 3 bytes")
    for label, value in (("nan", float("nan")), ("inf", float("inf")), ("huge", 3e38)):
        samples = struct.pack("<f", value) * 2 * 40000 + struct.pack("<f", 0.5) * 2 * 40000
        for direction in ("down", "up"):
            p = run("tavel-decode", [write(os.path.join(tmp, f"{label}.f32"), samples), "--direction", direction])
            check(f"tavel-decode {label} {direction}", p, 0)
    for direction in ("down", "up"):
        p = run("tavel-decode", [noise, "--direction", direction])
        check(f"tavel-decode random {direction}", p, 0)

    check("datalink-decode folder", run("datalink-decode", [folder]), 1, "Is a directory")
    p = run("datalink-decode", [empty])
    check("datalink-decode empty", p, 0)
    p = run("datalink-decode", [noise])
    check("datalink-decode random", p, 0, "neither a burst nor a link word")
    check("datalink-decode stdin", run("datalink-decode", ["-"], stdin=b"{\"position\": 1}\n"), 0, "not a burst")
    # A line longer than any input form stops the reading there, as a failure: what came before it is printed,
    # what follows is not read.
    word = b"00" * 28 + b"\n"
    for label, stdin, line, records in (("alone", b"a" * (3 << 20), 1, 0),
                                        ("between two words", word + b"a" * (3 << 20) + b"\n" + word, 2, 1),
                                        ("without a line break", b"\0" * ((1 << 20) + 1), 1, 0)):
        p = run("datalink-decode", [], stdin=stdin)
        check(f"datalink-decode long line {label}", p, 1, f"datalink-decode: line {line}: longer than any input form")
        if len(p.stdout.splitlines()) != records:
            failures.append(f"datalink-decode long line {label}: {len(p.stdout.splitlines())} records printed, "
                            f"wanted {records}")
    check("datalink-decode line at the limit", run("datalink-decode", [], stdin=b"a" * (1 << 20) + b"\n"), 0,
          "neither a burst nor a link word")
    check("datalink-decode direction", run("datalink-decode", [empty, "--direction", "sideways"]), 2, "--direction")
    check("datalink-decode start", run("datalink-decode", [empty, "--start", "2026-12-15"]), 2, "--start")
    check("datalink-decode words on an uplink channel", run("datalink-decode", ["-", "--direction", "up"],
          stdin=b"00" * 28 + b"\n"), 0, "link words are read on a downlink channel")

    check("config-roundtrip folder", run("config-roundtrip", [folder]), 1, "Is a directory")
    check("orvek-cmd without a data folder", run("orvek-cmd", []), 2, "--data is required")
    check("rpc-params one argument", run("rpc-params", ["states"]), 2)
    check("rpc-params three arguments", run("rpc-params", ["states", "{}", "{}"]), 2, "unexpected argument")
    check("rpc-params random bytes", run("rpc-params", ["apply_config", "\x01{"]), 1,
          "本文を JSON として読めません", "stdout")
    check("config-roundtrip random", run("config-roundtrip", [noise]), 1)
    preset_folder = os.path.join(tmp, "folder.toml")
    os.mkdir(preset_folder)
    check("preset-check folder", run("preset-check", [preset_folder]), 1, "Is a directory", "stdout")
    check("preset-check random", run("preset-check", [noise]), 1, "random.bin", "stdout")
    check("config-roundtrip empty", run("config-roundtrip", [empty]), 1)
    check("config-check folder", run("config-check", [folder, os.path.join(src_dir, "data/presets")]), 2,
          "Is a directory")

    # qxcelp-decode: refusals leave no output, and a good WAV already there survives them.
    wav = os.path.join(tmp, "out.wav")
    good_frames = write(os.path.join(tmp, "frames.bin"), b"\0\1" * 79 * 10 + b"\xff" * 158)
    check("qxcelp-decode good", run("qxcelp-decode", [good_frames, wav]), 0, "11 フレーム（欠落 1）")
    good_wav = read(wav)
    riff, data = struct.unpack_from("<I", good_wav, 4)[0], struct.unpack_from("<I", good_wav, 40)[0]
    if len(good_wav) < 44 + 640 or data != len(good_wav) - 44 or riff != data + 36:
        failures.append(f"qxcelp-decode wrote {len(good_wav)} bytes with sizes {riff}, {data}")
    before = files(tmp)
    check("qxcelp-decode empty", run("qxcelp-decode", [empty, wav]), 1, "フレームがありません")
    check("qxcelp-decode folder", run("qxcelp-decode", [folder, wav]), 1, "Is a directory")
    bad = bytearray(b"\0" * 158 * 3)
    bad[158 + 17] = 2
    check("qxcelp-decode bad byte", run("qxcelp-decode", [write(os.path.join(tmp, "bad.bin"), bad), wav]), 1,
          "オフセット 175 のバイト 0x02")
    os.remove(os.path.join(tmp, "bad.bin"))
    check("qxcelp-decode output folder", run("qxcelp-decode", [good_frames, folder]), 1, "folder")
    big = write(os.path.join(tmp, "big.bin"), b"\0" * 158 * 4000)
    check("qxcelp-decode file-size limit", run("qxcelp-decode", [big, wav], fsize=100000), 1, "File too large")
    os.remove(big)
    if files(tmp) != before or read(wav) != good_wav:
        failures.append(f"qxcelp-decode left {files(tmp)} (before {before}) or changed the WAV")
    # A frames file larger than one WAV can hold is refused before anything is decoded.
    sparse = os.path.join(tmp, "sparse.bin")
    with open(sparse, "wb") as f:
        f.truncate(158 * 7_000_000)
    check("qxcelp-decode over 4 GiB of samples", run("qxcelp-decode", [sparse, wav]), 1, "収まりません")
    os.remove(sparse)

    # txgen: bad values, and outputs that appear whole or not at all.
    plan = os.path.join(src_dir, "tools/txgen/plans/demo.toml")
    rec = os.path.join(tmp, "rec.cu8")
    for args, text in ((["--seed", "1e300"], "--seed"), (["--seed", "-1"], "--seed"),
                       (["--snr", "-1e308"], "--snr"), (["--snr", "nan"], "--snr"),
                       (["--seconds", "1e-300"], "--seconds"), (["--seconds", "1e9"], "--seconds"),
                       (["--seconds"], "needs a value"), ([], "--plan and --out")):
        base = [] if text == "--plan and --out" else ["--plan", plan, "--out", rec]
        check(f"txgen {' '.join(args)}", run("txgen", base + args), 2, text)
    check("txgen recording", run("txgen", ["--plan", plan, "--out", rec, "--seconds", "0.5"]), 0)
    kept = {n: read(os.path.join(tmp, n)) for n in ("rec.cu8", "rec.json", "rec.listing.json")}
    before = files(tmp)
    bad_plans = {
        "typo": (b"sample_rate = 256000\n[[channel]]\nid='a'\nlevle_db = 3\nslots=[{kind='idle'}]\n",
                 'unknown key "levle_db"'),
        "cut": (b"sample_rate = 256000\n[[channel]]\nid='a'\noffset_hz = 50000\n", '"slots" missing'),
        "loud": (b"sample_rate = 256000\n[[channel]]\nid='a'\nlevel_db = 400\nslots=[{kind='idle'}]\n", "level_db"),
        "message kind": (b"sample_rate = 256000\n[[channel]]\nid='a'\ntraffic=[{kind='gossip'}]\n", '"kind" = "gossip"'),
        "train number": (b"sample_rate = 256000\n[[channel]]\nid='a'\ntraffic=[{kind='call', train='12345M'}]\n",
                         '"train" = "12345M"'),
        "binary": (bytes(rnd.randrange(256) for _ in range(500)), None),
    }
    for name, (text, msg) in bad_plans.items():
        path = write(os.path.join(tmp, "bad.toml"), text)
        check(f"txgen plan {name}", run("txgen", ["--plan", path, "--out", rec]), 1, msg)
        os.remove(path)
    check("txgen plan folder", run("txgen", ["--plan", folder, "--out", rec]), 1, "Is a directory")
    check("txgen listing is the side file",
          run("txgen", ["--plan", plan, "--out", rec, "--listing", os.path.join(tmp, "rec.json")]), 1, "side file")
    check("txgen listing in a missing folder",
          run("txgen", ["--plan", plan, "--out", rec, "--listing", os.path.join(tmp, "no", "l.json")]), 1,
          "No such file")
    check("txgen file-size limit", run("txgen", ["--plan", plan, "--out", rec, "--seconds", "2"], fsize=1 << 20), 1,
          "File too large")
    check("txgen output folder", run("txgen", ["--plan", plan, "--out", folder]), 1, "folder")
    after = {n: read(os.path.join(tmp, n)) for n in kept}
    if files(tmp) != before or after != kept:
        failures.append(f"txgen left {files(tmp)} (before {before}) or changed the recording it would replace")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all command-line cases behave")
