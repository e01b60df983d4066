#!/usr/bin/python3
"""The console's page route under wrk on loopback beside nginx-light (one worker) serving the same built folder:
index.html and the page's main script, each through the whole console path a browser takes (guard, Basic
authentication with the header cached after the first check, router, page route, HTTP writer).

usage: ui_bench.py CONSOLE_SERVE BUILT_FOLDER [SECONDS] [ROUNDS]
"""
import base64
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import argon2

from wrk_peer import side_by_side, start_nginx

tool, dist = sys.argv[1], os.path.abspath(sys.argv[2])
seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
work = tempfile.mkdtemp(prefix="ui-bench-")
os.chmod(work, 0o755)  # nginx workers may run as another user
shutil.copytree(dist, os.path.join(work, "root"))
for root, dirs, files in os.walk(os.path.join(work, "root")):
    for d in dirs:
        os.chmod(os.path.join(root, d), 0o755)
    for f in files:
        os.chmod(os.path.join(root, f), 0o644)

with open(os.path.join(dist, "index.html")) as f:
    main = re.search(r'<script[^>]*src="/(assets/[^"]+\.js)"', f.read())
paths = ["/"] + ([f"/{main.group(1)}"] if main else [])

password = "correct horse"
phc = argon2.PasswordHasher(time_cost=2, memory_cost=19456, parallelism=1).hash(password)
auth = "Basic " + base64.b64encode(f"bench:{password}".encode()).decode()

console = subprocess.Popen([tool, "--hosts", "127.0.0.1", "--port", "0", "--output", work,
                            "--user", "bench", "--hash", phc], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
console_port = int(console.stdout.readline().decode().rsplit(":", 1)[1])

nginx, nginx_port = start_nginx(work, f"{work}/root", "text/html html; text/javascript js; text/css css;")

try:
    for path in paths:
        size = os.path.getsize(os.path.join(dist, "index.html" if path == "/" else path[1:]))
        side_by_side(f"GET {path} ({size} bytes)", rounds, seconds, f"http://127.0.0.1:{console_port}{path}",
                     f"http://127.0.0.1:{nginx_port}{path}", auth)
finally:
    console.send_signal(signal.SIGINT)
    console.wait(timeout=30)
    nginx.send_signal(signal.SIGQUIT)
    nginx.wait(timeout=30)
    shutil.rmtree(work)
