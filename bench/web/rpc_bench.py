#!/usr/bin/python3
"""Remote calls under wrk on loopback: POST /api/rpc/app_version through the whole console path (guard, Basic
authentication with the header cached after the first check, router, endpoint, dispatcher, writer) beside a
plain Beast handler that sends the same reply, 64 connections, rounds interleaved; then the round trip of a
1 MiB apply_config body over one keep-alive connection.

usage: rpc_bench.py CONSOLE_SERVE PLAIN_REPLY_SERVER [SECONDS] [ROUNDS]
"""
import base64
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import argon2

console_tool, plain_tool = sys.argv[1], sys.argv[2]
seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
work = tempfile.mkdtemp(prefix="rpc-bench-")
password = "correct horse"
phc = argon2.PasswordHasher(time_cost=2, memory_cost=19456, parallelism=1).hash(password)
auth = "Basic " + base64.b64encode(f"bench:{password}".encode()).decode()
script = os.path.join(work, "post.lua")
with open(script, "w") as f:
    f.write('wrk.method = "POST"\nwrk.body = "{}"\nwrk.headers["Content-Type"] = "application/json"\n')


def started(args):
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p, int(p.stdout.readline().decode().rsplit(":", 1)[1])


def wrk(port, headers=()):
    args = ["wrk", "-t", "2", "-c", "64", "-d", f"{seconds}s", "-s", script]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}/api/rpc/app_version"], capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m or "Non-2xx" in out:
        raise RuntimeError(out)
    return float(m.group(1))


console, console_port = started([console_tool, "--hosts", "127.0.0.1", "--port", "0", "--output",
                                 os.path.join(work, "out"), "--user", "bench", "--hash", phc])
plain, plain_port = started([plain_tool])
try:
    got_console, got_plain = [], []
    for _ in range(rounds):
        got_console.append(wrk(console_port, [f"Authorization: {auth}"]))
        got_plain.append(wrk(plain_port))
    c, p = statistics.median(got_console), statistics.median(got_plain)
    print(f"app_version, 64 connections: console {c:.0f} req/s, plain Beast {p:.0f} req/s, ratio {c / p:.2f}")

    radio = {"id": "r0", "label": "", "device": {"type": "cu8", "path": "/nonexistent.cu8"},
             "center_hz": 158000000, "sample_rate": 1024000, "gain": {"type": "none"}, "monitored": []}
    radio["label"] = "受信機" * ((1_040_000 - len(json.dumps({"config": {"radios": [radio]}}).encode())) // 9)
    body = json.dumps({"config": {"radios": [radio]}}, ensure_ascii=False).encode()

    def round_trips(port, path, headers):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        times = []
        for _ in range(21):
            t0 = time.perf_counter()
            conn.request("POST", path, body=body, headers=headers)
            r = conn.getresponse()
            answer = r.read()
            times.append((time.perf_counter() - t0) * 1000)
            if r.status not in (200, 422):
                raise RuntimeError(f"{r.status} {answer[:200]!r}")
        conn.close()
        return statistics.median(times), min(times), r.status

    med, low, status = round_trips(console_port, "/api/rpc/apply_config",
                                   {"Authorization": auth, "Content-Type": "application/json"})
    print(f"apply_config with a {len(body)} byte body: median {med:.2f} ms round trip (status {status}), "
          f"fastest {low:.2f} ms")
    med, low, _ = round_trips(plain_port, "/api/rpc/app_version", {"Content-Type": "application/json"})
    print(f"the same body to the plain Beast handler (transport alone): median {med:.2f} ms, fastest {low:.2f} ms")
finally:
    for proc in (console, plain):
        proc.terminate()
        proc.wait(timeout=30)
    shutil.rmtree(work, ignore_errors=True)
