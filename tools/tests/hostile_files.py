#!/usr/bin/python3
"""Files no tool may take in whole, and outputs no tool may replace.

Every reader of a file read whole (configuration, presets, plans, side files) refuses a 2 GB sparse file and a
FIFO without reading it: at once, with a message that names the file and the limit, and with its exit status.
datalink-decode, which reads its input line by line, stops at the first line longer than any input form.
Every tool given a device node or a FIFO as an output leaves it a device or FIFO: it writes to it in place, or
refuses clearly where the format needs to rewind.

usage: hostile_files.py BIN_DIR SOURCE_DIR   (BIN_DIR is the build's tools/ folder)
"""
import os
import resource
import stat
import subprocess
import sys
import tempfile
import threading

bin_dir, src_dir = sys.argv[1], sys.argv[2]
TOOLS = {
    "txgen": "txgen/txgen",
    "qxcelp-decode": "qxcelp_decode/qxcelp-decode",
    "config-roundtrip": "config_roundtrip/config-roundtrip",
    "preset-check": "preset_check/preset-check",
    "config-check": "preset_check/config-check",
    "iq-source": "iq_source/iq-source",
    "datalink-decode": "datalink_decode/datalink-decode",
}
PRESETS = os.path.join(src_dir, "data/presets")
PLAN = os.path.join(src_dir, "tools/txgen/plans/demo.toml")
failures = []


# AddressSanitizer reserves terabytes of shadow address space at start, so its tools run without the limit;
# their messages and exit codes still tell a refusal from a whole read.
SANITIZED = os.environ.get("ORVEK_SANITIZED") == "1"


def run(tool, args, timeout=60):
    # Address space well below the 2 GB file: a tool that took it in whole would fail differently.
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    try:
        return subprocess.run([os.path.join(bin_dir, TOOLS[tool])] + args, capture_output=True, timeout=timeout,
                              preexec_fn=None if SANITIZED else limit)
    except subprocess.TimeoutExpired:
        failures.append(f"{tool} {' '.join(args)}: still running after {timeout} s (blocked or reading)")
        return None


def check(name, proc, status, texts, stream="stderr"):
    if proc is None:
        return
    out = (proc.stderr if stream == "stderr" else proc.stdout).decode("utf-8", "replace")
    missing = [t for t in texts if t not in out]
    if proc.returncode != status or missing:
        failures.append(f"{name}: status {proc.returncode} (wanted {status}), {stream}: {out[:400]!r}"
                        f" (missing {missing!r})")


def sparse(path, size=2 << 30):
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def kind(path):
    mode = os.stat(path).st_mode
    return "chr" if stat.S_ISCHR(mode) else "fifo" if stat.S_ISFIFO(mode) else "reg" if stat.S_ISREG(mode) else "?"


class FifoReader:
    """Reads a FIFO in a thread, so that a tool writing to it has a reader. A write end of the test's own keeps
    the reader from seeing an end before the tool has opened the FIFO; join() lets it go and returns the bytes."""

    def __init__(self, path):
        self.rfd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.hold = os.open(path, os.O_WRONLY)
        os.set_blocking(self.rfd, True)
        self.chunks = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while chunk := os.read(self.rfd, 1 << 16):
            self.chunks.append(chunk)

    def join(self):
        os.close(self.hold)
        self.thread.join(120)
        os.close(self.rfd)
        return b"".join(self.chunks)


with tempfile.TemporaryDirectory() as tmp:
    big = sparse(os.path.join(tmp, "big.json"))
    fifo = os.path.join(tmp, "pipe.json")
    os.mkfifo(fifo)
    limit_text = "16 MiB"

    # Readers: the refusal names the file and the limit (or says it is no regular file).
    for label, path, text in (("2 GB file", big, limit_text), ("FIFO", fifo, "通常のファイルではない")):
        check(f"config-check {label}", run("config-check", [path, PRESETS]), 2, [path, text])
        check(f"config-roundtrip {label}", run("config-roundtrip", [path]), 1, [path, text])
        toml = os.path.join(tmp, "p.toml")
        os.symlink(path, toml)
        check(f"preset-check {label}", run("preset-check", [toml]), 1, [toml, text], "stdout")
        os.remove(toml)
        check(f"txgen plan {label}", run("txgen", ["--plan", path, "--out", os.path.join(tmp, "x.cu8")]), 1,
              [path, text])
        check(f"iq-source radio {label}", run("iq-source", ["--radio", path]), 1, [path, text])
        # The recording's side file.
        rec = os.path.join(tmp, "rec.cu8")
        with open(rec, "wb") as f:
            f.write(b"\x80" * 4096)
        side = os.path.join(tmp, "rec.json")
        os.symlink(path, side)
        radio = os.path.join(tmp, "radio.json")
        with open(radio, "w") as f:
            f.write('{"id":"r","device":{"type":"cu8","path":"%s"},"center_hz":1000000,"sample_rate":256000,'
                    '"gain":{"type":"none"}}' % rec)
        # An unusable side file falls back to the configured rates, silently, as for any other fault of it.
        check(f"iq-source side file {label}", run("iq-source", ["--radio", radio, "--blocks", "1", "--speed", "0"]),
              0, [])
        os.remove(side)

        # The store: a refused configuration starts the defaults and stays where it is, not moved to .bak.
        store = os.path.join(tmp, "store")
        os.makedirs(store, exist_ok=True)
        config = os.path.join(store, "config.json")
        os.symlink(path, config)
        p = run("config-roundtrip", ["--store", store, "--presets", PRESETS])
        check(f"config-roundtrip --store {label}", p, 0, [text])
        if sorted(os.listdir(store)) != ["config.json"] or not os.path.islink(config):
            failures.append(f"config-roundtrip --store {label} left {sorted(os.listdir(store))}")
        os.remove(config)
    # A stream read line by line: 2 GB without a line break, or an endless one, is refused at its first line
    # as soon as that line is longer than any input form, not read to its end.
    for label, path in (("2 GB file without a line break", big), ("/dev/zero", "/dev/zero")):
        check(f"datalink-decode {label}", run("datalink-decode", [path], timeout=10), 1,
              ["datalink-decode: line 1: longer than any input form"])
    if kind(fifo) != "fifo" or os.path.getsize(big) != 2 << 30:
        failures.append("a refused input changed")

    # Outputs: a device node of the test's own (the numbers of /dev/null) and FIFOs.
    frames = os.path.join(tmp, "frames.bin")
    with open(frames, "wb") as f:
        f.write(b"\0\1" * 79 * 10)
    device = os.path.join(tmp, "null.cu8")
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        device = None
        print("no permission to make a device node: device cases skipped")
    if device:
        for name, tool, args in (
                ("txgen --out", "txgen", ["--plan", PLAN, "--out", device, "--seconds", "0.2"]),
                ("txgen --listing", "txgen", ["--plan", PLAN, "--out", os.path.join(tmp, "r.cu8"), "--seconds", "0.2",
                                              "--listing", device]),
                ("qxcelp-decode", "qxcelp-decode", [frames, device]),
                ("iq-source --write", "iq-source", ["--radio", os.path.join(tmp, "r.radio.json"), "--blocks", "2",
                                                    "--speed", "0", "--write", device])):
            if tool == "iq-source":
                with open(os.path.join(tmp, "r.radio.json"), "w") as f:
                    f.write('{"id":"r","device":{"type":"cu8","path":"%s"},"center_hz":1000000,'
                            '"sample_rate":256000,"gain":{"type":"none"}}' % os.path.join(tmp, "r.cu8"))
            check(f"{name} device", run(tool, args), 0, [])
            if kind(device) != "chr":
                failures.append(f"{name} replaced the device node with a {kind(device)}")
                os.remove(device)
                os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        if [n for n in os.listdir(tmp) if n.endswith(".tmp") or n.startswith(".null")]:
            failures.append(f"temporary files left: {os.listdir(tmp)}")

    # A FIFO with a reader gets the recording; one without is refused at once; one for a WAV, which is rewound
    # for its header at the end, is refused before any work.
    out_fifo = os.path.join(tmp, "live.cu8")
    os.mkfifo(out_fifo)
    reader = FifoReader(out_fifo)
    p = run("txgen", ["--plan", PLAN, "--out", out_fifo, "--seconds", "0.2"])
    got = reader.join()
    check("txgen --out FIFO", p, 0, [])
    regular = os.path.join(tmp, "plain.cu8")
    check("txgen --out file", run("txgen", ["--plan", PLAN, "--out", regular, "--seconds", "0.2"]), 0, [])
    with open(regular, "rb") as f:
        if got != f.read():
            failures.append(f"the FIFO carried {len(got)} bytes, not the recording of {os.path.getsize(regular)}")
    check("txgen --out FIFO without reader", run("txgen", ["--plan", PLAN, "--out", out_fifo, "--seconds", "0.2"]),
          1, [out_fifo, "読み手のいない FIFO"])
    wav_fifo = os.path.join(tmp, "live.wav")
    os.mkfifo(wav_fifo)
    reader = FifoReader(wav_fifo)
    check("qxcelp-decode FIFO", run("qxcelp-decode", [frames, wav_fifo]), 1, [wav_fifo, "先頭に戻って書き直せない"])
    reader.join()
    if kind(out_fifo) != "fifo" or kind(wav_fifo) != "fifo":
        failures.append(f"a FIFO output became a {kind(out_fifo)} / {kind(wav_fifo)}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("no tool takes in a file whole or replaces a device or FIFO")
