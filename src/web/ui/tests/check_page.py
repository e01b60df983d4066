#!/usr/bin/python3
"""The embedded page through a real console on 127.0.0.1, with curl as the browser's stand-in: every file of the
built folder comes back byte for byte with its headers, HEAD carries no body, and what the page route refuses.

usage: check_page.py CONSOLE_SERVE BUILT_FOLDER
"""
import base64
import os
import signal
import socket
import subprocess
import sys
import tempfile

import argon2

TOOL, DIST = sys.argv[1], sys.argv[2]
WAIT = 20  # seconds: a bound for every blocking wait, never a pause
failures = []


def expect(name, ok, detail=""):
    print(f"{name}: {'ok' if ok else 'FAILED'}", file=sys.stderr, flush=True)
    if not ok:
        failures.append(f"{name}: {detail}")


USER, PASSWORD = "operator", "correct horse"
PHC = argon2.PasswordHasher(time_cost=1, memory_cost=64, parallelism=1).hash(PASSWORD)
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
work = tempfile.mkdtemp(prefix="check-page-")
proc = subprocess.Popen([TOOL, "--hosts", "127.0.0.1", "--port", "0", "--output", work, "--user", USER,
                         "--hash", PHC], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
line = proc.stdout.readline().decode()
if not line.startswith("listening http://"):
    sys.exit(f"console-serve did not start: {line!r}")
PORT = int(line.rsplit(":", 1)[1])
BASE = f"http://127.0.0.1:{PORT}"


def curl(method, path, *extra, auth=True):
    """(status, headers as a dict of lower-case names, body) of one request."""
    head_file = os.path.join(work, "headers")
    args = ["curl", "-sS", "--path-as-is", "-D", head_file, "-o", "-", "--max-time", str(WAIT)]
    if method == "HEAD":
        args.append("-I")
    elif method != "GET":
        args += ["-X", method]
    if auth:
        args += ["-u", f"{USER}:{PASSWORD}"]
    p = subprocess.run(args + list(extra) + [BASE + path], capture_output=True, timeout=WAIT + 10)
    with open(head_file, "rb") as f:
        lines = f.read().decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = {}
    for h in lines[1:]:
        if ":" in h:
            k, _, v = h.partition(":")
            headers[k.strip().lower()] = v.strip()
    body = b"" if method == "HEAD" else p.stdout
    return status, headers, body


FILE_HEADERS = ("content-type", "cache-control", "x-frame-options", "content-security-policy")
TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json",
         ".svg": "image/svg+xml", ".txt": "text/plain", ".woff2": "font/woff2", ".png": "image/png"}

files = []
for root, _, names in os.walk(DIST):
    for n in names:
        files.append(os.path.relpath(os.path.join(root, n), DIST).replace(os.sep, "/"))
with open(os.path.join(DIST, "index.html"), "rb") as f:
    index = f.read()

try:
    # ---- every built file, as a browser fetches it ----
    for rel in sorted(files):
        with open(os.path.join(DIST, rel), "rb") as f:
            want = f.read()
        st, h, body = curl("GET", "/" + rel)
        asset = rel.startswith("assets/")
        ext = os.path.splitext(rel)[1].lower()
        ok = (st == 200 and body == want and h.get("x-frame-options") == "DENY"
              and h.get("content-security-policy") == "frame-ancestors 'none'"
              and h.get("cache-control") == ("public, max-age=31536000, immutable" if asset else "no-cache")
              and (ext not in TYPES or h.get("content-type") == TYPES[ext])
              and h.get("content-length") == str(len(want)))
        expect(f"GET /{rel}", ok, f"{st} {h} {len(body)} of {len(want)} bytes")

    # ---- the page for the root and for any address outside the assets folder ----
    for path in ("/", "/settings", "/a/deep/page?x=1", "//index.html"):
        st, h, body = curl("GET", path)
        expect(f"page {path}", st == 200 and body == index and h.get("cache-control") == "no-cache"
               and h.get("content-type") == "text/html", f"{st} {h}")

    # ---- HEAD: the GET answer's status and headers, no body ----
    for path in ["/"] + ["/" + f for f in sorted(files) if f.startswith("assets/")][:3]:
        st_get, h_get, _ = curl("GET", path)
        st, h, _ = curl("HEAD", path)
        same = all(h.get(k) == h_get.get(k) for k in FILE_HEADERS + ("content-length",))
        expect(f"HEAD {path} headers", st == 200 and st_get == 200 and same, f"{h} vs {h_get}")
        # On one connection the answer to a HEAD is followed at once by the next answer: no body bytes between.
        s = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
        req = f"HEAD {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {AUTH}\r\n\r\n"
        s.sendall((req + req.replace("HEAD", "GET", 1).replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n")).encode())
        got = b""
        while chunk := s.recv(65536):
            got += chunk
        s.close()
        first_end = got.find(b"\r\n\r\n") + 4
        expect(f"HEAD {path} bodiless", first_end > 4 and got[first_end:].startswith(b"HTTP/1.1 200"),
               repr(got[first_end:first_end + 40]))

    # ---- what the page route refuses ----
    for method, path, status in (("GET", "/api/x", 404), ("GET", "/api", 404), ("POST", "/api/x", 404),
                                 ("POST", "/", 405), ("PUT", "/index.html", 405), ("DELETE", "/api/", 404),
                                 ("GET", "/assets/no-such-file.js", 404), ("GET", "/assets", 404),
                                 ("GET", "/%69ndex.html", 404), ("GET", "/assets/../index.html", 404)):
        st, h, body = curl(method, path)
        bare = body == b"" and not any(k in h for k in FILE_HEADERS)
        allow = h.get("allow") == "GET, HEAD" if status == 405 else "allow" not in h
        expect(f"{method} {path} {status}", st == status and bare and allow, f"{st} {h} {body[:60]!r}")

    # ---- the page is guarded like the API ----
    st, h, _ = curl("GET", "/", auth=False)
    expect("401 without credentials", st == 401 and "www-authenticate" in h, f"{st} {h}")
    st, _, _ = curl("GET", "/", "-H", "Host: evil.example")
    expect("403 for a foreign Host", st == 403, st)
finally:
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=WAIT)

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("page checks passed", file=sys.stderr)
