#!/usr/bin/python3
"""Throughput of two remote calls of console-serve on 127.0.0.1, as a page makes them: a 64 MiB events file
read by read_jsonl in 4 MiB pages through Python's http.client (MB/s, median of interleaved runs), and the round
trip of an 800-sample tuning_preview chunk of espeak-ng speech (median and 90th percentile in ms).

usage: rpc_files_bench.py CONSOLE_SERVE SHIPPED_PRESETS_DIR [RUNS]
"""
import http.client
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

TOOL, SHIPPED = sys.argv[1], sys.argv[2]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 7
PAGE = 4 * 1024 * 1024

work = tempfile.mkdtemp(prefix="rpc-files-bench-")
out_dir, data_dir = os.path.join(work, "out"), os.path.join(work, "data")
os.makedirs(out_dir)
os.makedirs(data_dir)
name = "2026-12-15_CH1.events.jsonl"
line = (json.dumps({"ts": "2026-12-15T12:00:00.000+09:00", "kind": "call", "channel": "CH1",
                    "detail": {"train_no": "1234M", "text": "東京 行き 臨時 " * 4}}, ensure_ascii=False) + "\n").encode()
with open(os.path.join(out_dir, name), "wb") as f:
    total = 0
    block = line * 1000
    while total < 64 * 1024 * 1024:
        f.write(block)
        total += len(block)
size = os.path.getsize(os.path.join(out_dir, name))

proc = subprocess.Popen([TOOL, "--hosts", "127.0.0.1", "--port", "0", "--output", out_dir, "--data", data_dir,
                         "--presets", SHIPPED], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
port = int(proc.stdout.readline().decode().rsplit(":", 1)[1])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)


def call(method, params):
    conn.request("POST", "/api/rpc/" + method, body=json.dumps(params).encode(),
                 headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    body = r.read()
    assert r.status == 200, (r.status, body[:200])
    return body


def read_all(parse):
    """The whole file page by page; with `parse` every page is decoded by Python's json, else only its tail
    (the next offset) is read, which leaves the client's decoding out of the figure."""
    offset, lines = 0, 0
    while offset is not None:
        body = call("read_jsonl", {"name": name, "offset": offset, "maxBytes": PAGE})
        if parse:
            chunk = json.loads(body)
            lines += len(chunk["lines"])
            offset = chunk["next_offset"]
        else:
            tail = body[body.rindex(b'"next_offset":') + 14:-1]
            offset = None if tail == b"null" else int(tail)
            lines += body.count(b'","') + 1
    return lines


wav, raw = os.path.join(work, "s.wav"), os.path.join(work, "s.raw")
subprocess.run(["espeak-ng", "-w", wav, "this is the dispatcher calling train one two three four"], check=True,
               capture_output=True)
subprocess.run(["sox", wav, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw], check=True)
speech = list(struct.unpack(f"<{os.path.getsize(raw) // 2}h", open(raw, "rb").read()))

rates, parsed_rates, trips = [], [], []
for run in range(RUNS):
    t0 = time.perf_counter()
    n = read_all(False)
    rates.append(size / (time.perf_counter() - t0) / 1e6)
    assert n == size // len(line), n
    t0 = time.perf_counter()
    n = read_all(True)
    parsed_rates.append(size / (time.perf_counter() - t0) / 1e6)
    assert n == size // len(line), n
    for i in range(200):
        at = (i * 800) % (len(speech) - 800)
        req = {"req": {"session": "bench", "reset": i == 0, "channel": None, "pcm": speech[at:at + 800],
                       "bypass": False, "last": False}}
        t0 = time.perf_counter()
        call("tuning_preview", req)
        trips.append((time.perf_counter() - t0) * 1e3)

trips.sort()
print(f"read_jsonl: {size / 2**20:.0f} MiB in {PAGE // 2**20} MiB pages: median {statistics.median(rates):.0f} MB/s "
      f"(min {min(rates):.0f}, max {max(rates):.0f}, {RUNS} runs); with every page decoded by json.loads: median "
      f"{statistics.median(parsed_rates):.0f} MB/s")
print(f"tuning_preview 800 samples: median {statistics.median(trips):.2f} ms, "
      f"p90 {trips[int(len(trips) * 0.9)]:.2f} ms ({len(trips)} calls)")
conn.close()
proc.send_signal(signal.SIGINT)
proc.wait(timeout=30)
shutil.rmtree(work, ignore_errors=True)
