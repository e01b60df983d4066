#!/usr/bin/python3
"""The console's HTTP server under wrk on loopback beside nginx-light (one worker) serving the same 16 KiB file,
and the resident memory an idle keep-alive connection costs the console.

The console path is the whole one a browser takes for a recording: guard, Basic authentication (the header
cached after the first check), router, the download route (its read runs on the blocking pool; the file sits in
the page cache) and the HTTP writer.

usage: http_bench.py CONSOLE_SERVE [SECONDS] [ROUNDS] [BEFORE_CONSOLE_SERVE]
  BEFORE_CONSOLE_SERVE: an earlier build, measured in the same interleaved rounds.
"""
import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import argon2

from wrk_peer import side_by_side, start_nginx

tool = sys.argv[1]
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
before_tool = sys.argv[4] if len(sys.argv) > 4 else None
work = tempfile.mkdtemp(prefix="http-bench-")
os.chmod(work, 0o755)  # nginx workers may run as another user
name = "2026-12-15_CH1_voice_120000.wav"
os.makedirs(os.path.join(work, "out"))
with open(os.path.join(work, "out", name), "wb") as f:
    f.write(os.urandom(16 * 1024))
os.chmod(os.path.join(work, "out", name), 0o644)

password = "correct horse"
phc = argon2.PasswordHasher(time_cost=2, memory_cost=19456, parallelism=1).hash(password)
auth = "Basic " + base64.b64encode(f"bench:{password}".encode()).decode()



def start_console(path):
    p = subprocess.Popen([path, "--hosts", "127.0.0.1", "--port", "0", "--output", os.path.join(work, "out"),
                          "--user", "bench", "--hash", phc], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p, int(p.stdout.readline().decode().rsplit(":", 1)[1])


console, console_port = start_console(tool)
earlier, earlier_port = start_console(before_tool) if before_tool else (None, None)

# The configuration a console writes at its start counts as changing for its first 2 seconds (a write within the
# file system's time resolution), and downloads look the folder up on the blocking pool meanwhile: a program's
# configuration is older than that, and so is the one measured here.
time.sleep(2.5)
nginx, nginx_port = start_nginx(work, f"{work}/out", "audio/wav wav;")

try:
    side_by_side("GET 16 KiB", rounds, seconds, f"http://127.0.0.1:{console_port}/api/files/{name}",
                 f"http://127.0.0.1:{nginx_port}/{name}", auth,
                 f"http://127.0.0.1:{earlier_port}/api/files/{name}" if earlier else None)

    def rss_kib(pid):
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    before = rss_kib(console.pid)
    idle = []
    request = (f"GET /api/files/{name} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\n\r\n").encode()
    for _ in range(500):
        s = socket.create_connection(("127.0.0.1", console_port), timeout=10)
        s.sendall(request)
        got = b""
        while len(got) < 16 * 1024 or b"\r\n\r\n" not in got:
            got += s.recv(65536)
        idle.append(s)
    after = rss_kib(console.pid)
    print(f"500 idle keep-alive connections: resident {before} KiB -> {after} KiB, "
          f"{(after - before) / 500:.1f} KiB per connection")
    for s in idle:
        s.close()
finally:
    for p in (console, earlier):
        if p:
            p.send_signal(signal.SIGINT)
            p.wait(timeout=30)
    nginx.send_signal(signal.SIGQUIT)
    nginx.wait(timeout=30)
    shutil.rmtree(work)
