#!/usr/bin/python3
"""Round trips of receiver calls on one keep-alive connection while a receiver decodes: console-serve with the
program's engine plays a txgen recording of the sample plan at its own pace, and "states" and "apply_patch"
(the monitored channels switched back and forth, the file written each time) are called in turn; medians and
the 90th percentiles of each, interleaved rounds.

usage: rpc_control_latency.py CONSOLE_SERVE TXGEN PLAN PRESETS_DIR [CALLS] [ROUNDS]
"""
import base64
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import argon2

console_tool, txgen, plan, presets = (os.path.abspath(a) for a in sys.argv[1:5])
calls = int(sys.argv[5]) if len(sys.argv) > 5 else 200
rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 5
work = tempfile.mkdtemp(prefix="rpc-control-latency-")
password = "correct horse"
phc = argon2.PasswordHasher(time_cost=1, memory_cost=64, parallelism=1).hash(password)
headers = {"Authorization": "Basic " + base64.b64encode(f"bench:{password}".encode()).decode(),
           "Content-Type": "application/json"}
rec = os.path.join(work, "plan.cu8")
subprocess.run([txgen, "--plan", plan, "--out", rec, "--seconds", "60"], check=True, capture_output=True)
out = os.path.join(work, "out")
console = subprocess.Popen([console_tool, "--hosts", "127.0.0.1", "--port", "0", "--output", out, "--data",
                            os.path.join(work, "data"), "--presets", presets, "--user", "bench", "--hash", phc],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
try:
    port = int(console.stdout.readline().decode().rsplit(":", 1)[1])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def call(name, params):
        conn.request("POST", "/api/rpc/" + name, body=json.dumps(params).encode(), headers=headers)
        r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            raise RuntimeError(f"{name}: {r.status} {body[:200]!r}")
        return body

    config = json.loads(call("load_config_cmd", {}))
    config["radios"] = [{"id": "r1", "label": "r1", "device": {"type": "cu8", "path": rec}, "center_hz": 158000000,
                         "sample_rate": 2048000, "ppm": 0.0, "gain": {"type": "none"}, "gain_auto": False,
                         "preset": "sample-plan", "monitored": ["d1", "v1", "u1", "c1"]}]
    call("apply_config", {"config": config})
    while json.loads(call("states", {}))[0]["state"]["state"] != "running":
        pass  # the start runs inside apply_config; this only confirms it

    def timed(name, params_of):
        times = []
        for i in range(calls):
            t0 = time.perf_counter()
            call(name, params_of(i))
            times.append((time.perf_counter() - t0) * 1000)
        return times

    patches = [["d1", "v1"], ["d1", "v1", "u1", "c1"]]
    got = {"states": [], "apply_patch": []}
    for _ in range(rounds):
        got["states"] += timed("states", lambda i: {})
        got["apply_patch"] += timed("apply_patch", lambda i: {"radioId": "r1", "monitored": patches[i % 2],
                                                              "gain": None, "gainAuto": None})
    state = json.loads(call("states", {}))[0]["state"]["state"]
    for name, times in got.items():
        times.sort()
        print(f"{name}: median {statistics.median(times):.3f} ms, p90 {times[int(len(times) * 0.9)]:.3f} ms, "
              f"fastest {times[0]:.3f} ms over {len(times)} calls (receiver {state})")
finally:
    console.send_signal(signal.SIGINT)
    console.wait(timeout=60)
    shutil.rmtree(work, ignore_errors=True)
