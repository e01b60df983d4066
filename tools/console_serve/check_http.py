#!/usr/bin/python3
"""Drives console-serve on 127.0.0.1 and ::1 with curl, http.client and raw sockets, as browsers and careless or
hostile peers would: layers and their order, routes and methods, the body limit, HTTP/2, the download route on a
real output folder, connection slots, accept failures and the graceful stop.

usage: check_http.py CONSOLE_SERVE
"""
import base64
import http.client
import os
import queue
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import argon2

import console_kit

TOOL = sys.argv[1]
failures = []
WAIT = 20  # seconds: a bound for every blocking wait, never a pause


def expect(name, ok, detail=""):
    print(f"{name}: {'ok' if ok else 'FAILED'}", file=sys.stderr, flush=True)
    if not ok:
        failures.append(f"{name}: {detail}")


class Console:
    """One console-serve process; stderr lines arrive on a queue so tests wait for a line, not for time."""

    def __init__(self, args, listeners=1):
        self.proc, self.ports = console_kit.start([TOOL] + args, stderr=subprocess.PIPE, listeners=listeners)
        self.port = self.ports[0]
        self.lines = queue.Queue()
        self.err = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace")
            self.err.append(line)
            self.lines.put(line)

    def wait_for_line(self, text):
        try:
            while True:
                if text in self.lines.get(timeout=WAIT):
                    return True
        except queue.Empty:
            return False

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            out = self.proc.stdout.read().decode()
            rc = self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return -1, ""
        return rc, out


def request(port, method, path, headers=None, body=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=WAIT)
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def curl(port, path, *extra):
    p = subprocess.run(["curl", "-s", "--path-as-is", "-o", "-", "-w", "\n%{http_code} %{content_type}", *extra,
                        f"http://127.0.0.1:{port}{path}"], capture_output=True, timeout=WAIT)
    body, _, tail = p.stdout.rpartition(b"\n")
    code, _, ctype = tail.decode().partition(" ")
    return p.returncode, int(code or 0), ctype, body


def raw_exchange(port, data, family=socket.AF_INET, host="127.0.0.1"):
    """Sends bytes, then reads until the server closes; what came back."""
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    s.connect((host, port))
    s.sendall(data)
    got = b""
    try:
        while chunk := s.recv(65536):
            got += chunk
    except ConnectionResetError:
        pass
    s.close()
    return got


def closed_by_peer(s):
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


USER, PASSWORD = "operator", "correct horse"
PHC = argon2.PasswordHasher(time_cost=1, memory_cost=64, parallelism=1).hash(PASSWORD)
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
CHALLENGE = 'Basic realm="Orvek Receiver"'

work = tempfile.mkdtemp(prefix="console-serve-check-")
out_dir = os.path.join(work, "out")
os.makedirs(os.path.join(out_dir, "replay"))
WAV = "2026-12-15_CH1_voice_120000.wav"
wav_bytes = bytes(range(256)) * 64 + b"RIFF\x00tail"
with open(os.path.join(out_dir, WAV), "wb") as f:
    f.write(wav_bytes)
with open(os.path.join(out_dir, "replay", WAV), "wb") as f:
    f.write(wav_bytes[::-1])
with open(os.path.join(out_dir, "2026-12-15_CH1.frames.jsonl"), "w") as f:
    f.write("{}\n")
secret = os.path.join(work, "secret.wav")
with open(secret, "wb") as f:
    f.write(b"not for the browser")
os.symlink(secret, os.path.join(out_dir, "2026-12-15_CH1_voice_130000.wav"))

# A data folder whose configuration names the output folder, written now so that it has long settled when the
# download section below uses it (a configuration younger than two seconds is read again at every request, and
# that request takes the blocking pool's way whatever its file).
data_dir = os.path.join(work, "data")
os.makedirs(data_dir)
os.makedirs(os.path.join(work, "presets"))
with open(os.path.join(data_dir, "config.json"), "w") as f:
    f.write('{"output": {"dir": "%s"}}' % out_dir)
config_written = time.monotonic()
CONFIG_SETTLED = 2.5  # seconds, past the console's settling time

# ---- usage: never off loopback without a credential ----
for args in (["--hosts", "0.0.0.0", "--port", "0", "--output", out_dir],
             ["--hosts", "127.0.0.1", "--port", "0", "--output", out_dir, "--user", USER],
             ["--hosts", "127.0.0.1", "--port", "0"]):
    p = subprocess.run([TOOL] + args, capture_output=True, timeout=WAIT)
    expect(f"usage {args}", p.returncode == 2, f"exit {p.returncode} {p.stderr[-200:]!r}")
p = subprocess.run([TOOL, "--help"], capture_output=True, timeout=WAIT)
expect("help", p.returncode == 0 and b"usage: console-serve" in p.stdout, repr(p.stdout[:100]))

# ---- layers, routes and the body limit, with a credential ----
c = Console(["--hosts", "127.0.0.1,localhost", "--port", "0", "--output", out_dir, "--user", USER, "--hash", PHC])
P = c.port
for method, path in (("GET", "/"), ("OPTIONS", "/"), ("GET", "/no/such/page"), ("GET", "/api/rpc/x"),
                     ("POST", "/api/events"), ("GET", f"/api/files/{WAV}")):
    st, h, _ = request(P, method, path)
    expect(f"401 {method} {path}", st == 401 and h.get("www-authenticate") == CHALLENGE, f"{st} {h}")
st, h, _ = request(P, "GET", "/", {"Authorization": "Basic " + base64.b64encode(b"operator:wrong").decode()})
expect("401 wrong password", st == 401, st)

A = {"Authorization": AUTH}
for name, headers, method, path in (
        ("Host evil.example", {"Host": "evil.example"}, "GET", "/"),
        ("foreign Origin on /api/", {"Origin": "http://evil.example"}, "POST", "/api/rpc/x"),
        ("cross-site upgrade", {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-Fetch-Site": "cross-site",
                                "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13"},
         "GET", "/api/events")):
    for with_auth in (True, False):  # 403 comes before any password check
        st, _, body = request(P, method, path, dict(headers, **A) if with_auth else headers)
        expect(f"403 {name} (auth {with_auth})", st == 403 and body == b"forbidden", f"{st} {body!r}")

st, h, body = request(P, "GET", "/", A)
expect("200 /", st == 200 and h["content-type"].startswith("text/html"), st)
st, h, _ = request(P, "GET", "/api/rpc/anything", A)
expect("GET rpc 405", st == 405 and h.get("allow") == "POST", f"{st} {h}")
st, h, _ = request(P, "POST", "/api/events", A)
expect("POST events 405", st == 405 and [m.strip() for m in h.get("allow", "").split(",")] == ["GET", "HEAD"],
       f"{st} {h}")
for path in ("/api/events/", "/api/files/", "/api/rpc/", "/api/rpc/a/b", "/api"):
    st, _, _ = request(P, "GET", path, A)
    expect(f"fallback {path}", st == 404, st)

# Exactly the limit is read, and the connection serves the next request; one byte more is refused.
conn = http.client.HTTPConnection("127.0.0.1", P, timeout=WAIT)
conn.request("POST", "/api/rpc/x", body=b"a" * 1_048_576, headers=A)
r = conn.getresponse()
body = r.read()
expect("1 MiB body read", r.status == 415 and b"application/json" in body, f"{r.status} {body[:100]!r}")
conn.request("GET", "/", headers=A)
r = conn.getresponse()
r.read()
expect("keep-alive after a read body", r.status == 200, r.status)
conn.close()
st, _, _ = request(P, "POST", "/api/rpc/x", A, b"a" * 1_048_577)
expect("413 one byte over", st == 413, st)
chunked = b"".join(b"%x\r\n" % 65536 + b"b" * 65536 + b"\r\n" for _ in range(17)) + b"0\r\n\r\n"
got = raw_exchange(P, b"POST /api/rpc/x HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + AUTH.encode() +
                   b"\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked)
expect("413 chunked over the limit", got.startswith(b"HTTP/1.1 413"), got[:60])
st, _, _ = request(P, "POST", "/api/rpc/x", {}, b"a" * 2_000_000)
expect("401 before 413", st == 401, st)
st, _, _ = request(P, "POST", "/api/rpc/x", {"Host": "evil.example"}, b"a" * 2_000_000)
expect("403 before 401 and 413", st == 403, st)

# A body sent with a refused request never becomes a second request.
inner = b"GET /api/rpc/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + AUTH.encode() + b"\r\n\r\n"
for name, head in (("refused by auth", b""), ("over the limit", b"Authorization: " + AUTH.encode() + b"\r\n")):
    declared = len(inner) if not head else 2_000_000
    got = raw_exchange(P, b"POST /api/rpc/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + head +
                       b"Content-Length: %d\r\n\r\n" % declared + inner)
    expect(f"smuggled body {name}", got.count(b"HTTP/1.1 ") == 1 and b"Connection: close" in got, got[:200])

big = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"p" * 9000 + b"\r\n\r\n"
got = raw_exchange(P, big)
expect("431 header over 8 KiB", got.startswith(b"HTTP/1.1 431"), got[:60])

p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--http2-prior-knowledge",
                    f"http://127.0.0.1:{P}/"], capture_output=True, timeout=WAIT)
expect("HTTP/2 prior knowledge unanswered", p.returncode != 0 and p.stdout in (b"000", b""), p)
got = raw_exchange(P, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
expect("HTTP/2 preface closed", got == b"", got[:60])
st, _, _ = request(P, "GET", "/", A)
expect("accepting goes on after HTTP/2", st == 200, st)
rc, out = c.stop()
expect("stop with credential", rc == 0 and "stopped" in out, f"{rc} {out!r}")

# ---- the download route on a real output folder ----
c = Console(["--hosts", "127.0.0.1", "--port", "0", "--output", out_dir])
P = c.port
rc, st, ctype, body = curl(P, f"/api/files/{WAV}")
expect("wav 200", st == 200 and ctype == "audio/wav" and body == wav_bytes, f"{st} {ctype} {len(body)}")
rc, st, ctype, body = curl(P, f"/api/files/replay/{WAV}")
expect("replay wav 200", st == 200 and body == wav_bytes[::-1], f"{st} {len(body)}")
st, h, body = request(P, "HEAD", f"/api/files/{WAV}")
expect("HEAD", st == 200 and h.get("content-length") == str(len(wav_bytes)) and body == b"" and
       h.get("content-type") == "audio/wav", f"{st} {h}")
got = raw_exchange(P, f"HEAD /api/files/{WAV} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
expect("HEAD sends no body bytes", got.endswith(b"\r\n\r\n"), got[-40:])
refused = '{"error":"このファイルは読めません"}'.encode()
for path in ("/api/files/../../../etc/passwd", "/api/files/%2e%2e%2f%2e%2e%2fetc%2fpasswd", "/api/files/%2Fetc%2Fpasswd",
             f"/api/files/replay/../{WAV}", f"/api/files/{WAV}%00", f"/api/files/replay%5C{WAV}",
             "/api/files/2026-12-15_CH1_voice_130000.wav", "/api/files/2026-12-15_CH1.frames.jsonl",
             f"/api/files/./{WAV}", f"/api/files/{WAV}/"):
    rc, st, ctype, body = curl(P, path)
    expect(f"404 {path}", st == 404 and ctype == "application/json" and body == refused, f"{st} {ctype} {body!r}")
rc, st, ctype, body = curl(P, "/api/files/%FF.wav")
expect("400 not UTF-8", st == 400 and ctype.startswith("text/plain"), f"{st} {ctype}")
c.stop()

# ---- the request line's target and the header's verdict, however its bytes are cut ----
c = Console(["--hosts", "127.0.0.1", "--port", "0", "--output", out_dir])
P = c.port
MALFORMED = raw_exchange(P, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon\r\n\r\n")
expect("a malformed field: 400 and closed", MALFORMED.startswith(b"HTTP/1.1 400 "), MALFORMED[:60])
# Targets that are no path: refused as every malformed request is, before the guard or a route sees them. An
# absolute http(s) URL names its host, which the guard takes when Host is missing.
for target, host, status in (("*", True, 400), ("*", False, 400), ("api/files/" + WAV, True, 400),
                             ("index.html", True, 400), ("127.0.0.1:80", True, 400), ("http://", True, 400),
                             ("http:///", True, 400), ("http://?x", True, 400), ("ftp://127.0.0.1/", True, 400),
                             (f"http://127.0.0.1:{P}/", True, 200), ("HTTP://127.0.0.1/", False, 200),
                             (f"https://127.0.0.1/api/files/{WAV}", True, 200), ("http://127.0.0.1", False, 200),
                             ("http://evil.example/", False, 403)):
    for method in ("GET", "OPTIONS") if target == "*" else ("GET",):
        got = raw_exchange(P, f"{method} {target} HTTP/1.1\r\n{'Host: 127.0.0.1' + chr(13) + chr(10) if host else ''}"
                              "Connection: close\r\n\r\n".encode())
        ok = got == MALFORMED if status == 400 else got.startswith(b"HTTP/1.1 %d " % status)
        expect(f"{method} {target} (Host {host}): {status}", ok, got[:80])
body = b'{"a":1}'
got = raw_exchange(P, b"POST api/rpc/server_info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body)
expect("a refused target's body is not read as a request", got == MALFORMED, got[:120])


def cut_exchange(port, data, piece, opening=b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", all_of_it=False):
    """Sends `data` on a served connection (its first request, `opening`, answered, so its header time-out is the
    longer one) in pieces of `piece` bytes, each its own segment (None: at once); the answer to it, up to the
    close. Sending stops at the first answer unless `all_of_it` (for several requests that are all served)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(opening)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    got = got.partition(b"\r\n\r\n")[2]
    pieces = [data] if piece is None else [data[i:i + piece] for i in range(0, len(data), piece)]
    try:
        for part in pieces:
            # Answered already (a refusal needs no more bytes): a client stops sending then.
            if not all_of_it and select.select([s], [], [], 0)[0]:
                break
            s.sendall(part)
            if piece is not None:
                time.sleep(0.0002)  # the server reads each piece on its own
        while chunk := s.recv(65536):
            got += chunk
    except (ConnectionResetError, BrokenPipeError):
        pass
    except socket.timeout:
        got += b"(no answer)"
    s.close()
    return got


def sized_header(size, target="/"):
    """A GET of exactly `size` header bytes, request line to the empty line, that asks to be closed after."""
    head = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Pad: ".encode()
    return head + b"p" * (size - len(head) - 4) + b"\r\n\r\n"


LONG = "/?" + "q" * 150  # a request line whose length Beast's parser would add to the limit for a header sent whole
HEADER_CASES = (
    ("8192 header bytes", sized_header(8192), 200),
    ("8193 header bytes", sized_header(8193), 431),
    ("8192 header bytes, long request line", sized_header(8192, LONG), 200),
    ("8193 header bytes, long request line", sized_header(8193, LONG), 431),
    ("8342 header bytes, long request line", sized_header(8342, LONG), 431),
    ("bare LF throughout", b"GET / HTTP/1.1\nHost: 127.0.0.1\nConnection: close\n\n", 400),
    ("bare LF after a field", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\nConnection: close\r\n\r\n", 400),
    ("bare LF ending the header", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\n", 400),
    ("bare LF, header unfinished", b"GET / HTTP/1.1\nHost: 127.0.0.1\n", 400),
    ("lone CR in a field", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\rX: y\r\nConnection: close\r\n\r\n", 400),
    ("CR LF throughout", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200),
)
for name, data, status in HEADER_CASES:
    for piece in (None, 64, 7, 1):
        got = cut_exchange(P, data, piece)
        expect(f"{name} in pieces of {piece or 'all'}: {status}", got.startswith(b"HTTP/1.1 %d " % status) and
               (status != 400 or got == MALFORMED), got[:60])
c.stop()

# ---- framing: a body is never read as a request, whatever the request's framing fields say ----
# Each case is sent whole and in pieces; the statuses of every answer until the server closes must be the same
# every way, and a refused request ends the connection with nothing after it answered (the request the bytes
# after it hold would get 200).
c = Console(["--hosts", "127.0.0.1", "--port", "0", "--output", out_dir, "--user", USER, "--hash", PHC])
P = c.port
SIGNED = f"Host: 127.0.0.1\r\nAuthorization: {AUTH}\r\n".encode()
NEXT = b"GET / HTTP/1.1\r\n" + SIGNED + b"Connection: close\r\n\r\n"
OPENING = b"HEAD / HTTP/1.1\r\n" + SIGNED + b"\r\n"
RPC = b"POST /api/rpc/server_info HTTP/1.1\r\n" + SIGNED + b"Content-Type: application/json\r\n"


def chunked(data):
    return b"%x\r\n" % len(data) + data + b"\r\n0\r\n\r\n"


def statuses(got):
    """The status of each answer in `got`, read one after another by their lengths; "junk" for bytes that are
    no answer."""
    out = []
    while got:
        head, sep, rest = got.partition(b"\r\n\r\n")
        m = re.match(rb"HTTP/1\.1 (\d{3}) ", head)
        if not sep or not m:
            return out + ["junk"]
        out.append(int(m.group(1)))
        length = re.search(rb"\r\nContent-Length: (\d+)", head, re.IGNORECASE)
        got = rest[int(length.group(1)) if length else 0:]
    return out


FRAMING_CASES = []
for value in ("gzip", "identity", "chunked, gzip", "xchunked", "chunkedx", "chunked, chunked", " chunked , identity",
              "chunked;x=1", "chunked\r\nTransfer-Encoding: chunked"):
    # The body the server cannot delimit holds a whole signed-in request.
    for first, name in ((b"GET / HTTP/1.1\r\n" + SIGNED, "signed in"),
                        (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "unsigned"),
                        (b"GET / HTTP/1.1\r\nHost: evil.example\r\n", "foreign Host"),
                        (RPC, "remote call")):
        FRAMING_CASES.append((f"Transfer-Encoding {value!r}, {name}",
                              first + f"Transfer-Encoding: {value}\r\n\r\n".encode() + NEXT, [400]))
FRAMING_CASES += [
    ("gzip before chunked: not implemented", RPC + b"Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(NEXT), [501]),
    ("HTTP/1.0 keep-alive with chunked",
     b"POST /api/rpc/server_info HTTP/1.0\r\n" + SIGNED + b"Connection: keep-alive\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n" + chunked(NEXT) + NEXT, [400]),
    ("Transfer-Encoding then Content-Length",
     RPC + b"Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n" + chunked(b"{}") + NEXT, [400]),
    ("Content-Length then Transfer-Encoding",
     RPC + b"Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(b"{}") + NEXT, [400]),
    ("a chunked remote call, then the next request", RPC + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(b"{}") + NEXT,
     [200, 200]),
    ("chunked with an extension and a trailer", RPC + b"Transfer-Encoding: Chunked\r\n\r\n"
     b"2;name=value\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n" + NEXT, [200, 200]),
    ("a refused chunked call is drained, not parsed",
     b"POST /api/rpc/server_info HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(NEXT) + NEXT,
     [401]),
    ("one empty line before the request line", b"\r\n" + NEXT, [200]),
    ("two empty lines before the request line", b"\r\n\r\n" + NEXT, [400]),
    ("a target naming another host beside an allowed Host",
     f"GET http://evil.example/api/files/{WAV} HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nAuthorization: {AUTH}\r\n\r\n".encode()
     + NEXT, [403, 200]),
    ("a target naming the console beside its Host",
     f"GET http://127.0.0.1:{P}/api/files/{WAV} HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nAuthorization: {AUTH}\r\n\r\n".encode()
     + NEXT, [200, 200]),
]
for name, data, want in FRAMING_CASES:
    for piece in (None, 64, 7, 1):
        got = cut_exchange(P, data, piece, opening=OPENING, all_of_it=len(want) > 1)
        expect(f"{name} in pieces of {piece or 'all'}: {want}", statuses(got) == want, got[:80])
c.stop()

# The same bytes whichever way a download goes: from the caches on the connection's own thread, or on the blocking
# pool when the file's pages are not in memory (dropped here; the reply then waits for the disk).
def drop_pages(path):
    with open(path, "rb") as f:
        os.fsync(f.fileno())
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)


big_name = "2026-12-15_CH3_voice_120000.wav"
with open(os.path.join(out_dir, big_name), "wb") as f:
    f.write(os.urandom(600 * 1024))  # streamed in pieces, not read whole
time.sleep(max(0.0, CONFIG_SETTLED - (time.monotonic() - config_written)))
c = Console(["--hosts", "127.0.0.1", "--port", "0", "--data", data_dir, "--presets", os.path.join(work, "presets")])
# Every framing a client may ask for: HTTP/1.1 and 1.0, kept alive (a second request after it, which closes) or
# not, GET and HEAD.
def asks(name):
    line = lambda method, version, connection: (f"{method} /api/files/{name} HTTP/{version}\r\nHost: 127.0.0.1\r\n"
                                                f"{connection}\r\n").encode()
    for method in ("GET", "HEAD"):
        yield f"{method} 1.1 close", line(method, "1.1", "Connection: close\r\n")
        yield f"{method} 1.1 kept", line(method, "1.1", "") + line(method, "1.1", "Connection: close\r\n")
        yield f"{method} 1.0", line(method, "1.0", "")
        yield f"{method} 1.0 kept", line(method, "1.0", "Connection: keep-alive\r\n") + line(method, "1.0", "")


for name in (WAV, f"replay/{WAV}", big_name):
    path = os.path.join(out_dir, name)
    with open(path, "rb") as f:
        want = f.read()
    for label, ask in asks(name):
        cached = raw_exchange(c.port, ask)
        drop_pages(path)
        dropped = raw_exchange(c.port, ask)
        again = raw_exchange(c.port, ask)
        ending = b"\r\n\r\n" + (want if label.startswith("GET") else b"")
        expect(f"{name} {label}: the file's bytes", cached.startswith(b"HTTP/1.") and b" 200 OK\r\n" in cached[:20]
               and cached.endswith(ending) and cached.count(b" 200 OK\r\n") == (2 if "kept" in label else 1),
               cached[:120])
        expect(f"{name} {label}: the same reply from the disk", dropped == cached, dropped[:120])
        expect(f"{name} {label}: and from the caches again", again == cached, again[:120])

# A reader that lets the answers to 400 requests at once pile up (more than the server's socket holds) gets each
# whole and in order: what the socket does not take of an answer sent at once goes out after it.
slow = socket.create_connection(("127.0.0.1", c.port), timeout=WAIT)
slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
slow.sendall(f"GET /api/files/{WAV} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode() * 400)
time.sleep(0.3)  # the server's side fills before anything is read
piled = b""
answers = []
while len(answers) < 400:
    head, sep, rest = piled.partition(b"\r\n\r\n")
    if sep and len(rest) >= len(wav_bytes):
        answers.append((head.split(b"\r\n")[0], rest[:len(wav_bytes)]))
        piled = rest[len(wav_bytes):]
        continue
    chunk = slow.recv(65536)
    if not chunk:
        break
    piled += chunk
slow.close()
expect("answers a slow reader lets pile up", len(answers) == 400 and
       all(line == b"HTTP/1.1 200 OK" and body == wav_bytes for line, body in answers), f"{len(answers)} whole")

# What changes is served at once, on the connection that asked before and on a new one: a recording renamed over
# gives its new bytes, a removed one is refused, a new output folder in the configuration or at the folder's path
# is where the next download comes from. The console keeps its lookups while nothing changes; never a stale file.
def get_on(conn, name):
    conn.request("GET", f"/api/files/{name}")
    r = conn.getresponse()
    return r.status, r.read()


def fresh_get(name):
    conn = http.client.HTTPConnection("127.0.0.1", c.port, timeout=WAIT)
    try:
        return get_on(conn, name)
    finally:
        conn.close()


def replace_file(path, data):
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.rename(path + ".new", path)


def replace_config(output):
    with open(os.path.join(data_dir, "config.json.new"), "w") as f:
        f.write('{"output": {"dir": "%s"}}' % output)
    os.rename(os.path.join(data_dir, "config.json.new"), os.path.join(data_dir, "config.json"))


def served(label, name, want, conn):
    """Asks on the kept connection and on a new one; `want` the bytes, or None for a 404 with its reason."""
    for how, (st, body) in (("kept connection", get_on(conn, name)), ("new connection", fresh_get(name))):
        if want is None:
            expect(f"{label} ({how})", st == 404 and body.startswith(b'{"error":"'), f"{st} {body[:80]!r}")
        else:
            expect(f"{label} ({how})", st == 200 and body == want, f"{st} {len(body)} {body[:40]!r}")


moving = "2026-12-15_CH4_voice_120000.wav"
moving_path = os.path.join(out_dir, moving)
kept = http.client.HTTPConnection("127.0.0.1", c.port, timeout=WAIT)
versions = [os.urandom(4096 + i) for i in range(4)]
replace_file(moving_path, versions[0])
served("a new recording", moving, versions[0], kept)
for i in range(1, 4):
    replace_file(moving_path, versions[i])
    served(f"a recording renamed over ({i})", moving, versions[i], kept)
with open(moving_path, "r+b") as f:
    f.write(b"RIFX")  # written in place: the same file, its new bytes
served("a recording written in place", moving, b"RIFX" + versions[3][4:], kept)
os.remove(moving_path)
served("a removed recording", moving, None, kept)
replace_file(moving_path, versions[0])
served("a recording made again", moving, versions[0], kept)

second_out = os.path.join(work, "out2")
os.makedirs(second_out)
replace_file(os.path.join(second_out, moving), versions[1])
replace_config(second_out)
served("the configuration naming another folder", moving, versions[1], kept)
time.sleep(CONFIG_SETTLED)  # settled again: the lookups are kept once more
served("the other folder, settled", moving, versions[1], kept)
os.rename(second_out, second_out + ".old")
os.makedirs(second_out)
replace_file(os.path.join(second_out, moving), versions[2])
served("the folder renamed away and made anew", moving, versions[2], kept)
os.rename(work + "/out2", work + "/out2.gone")
served("the folder gone", moving, None, kept)
os.rename(second_out + ".old", second_out)
served("a folder renamed to its path", moving, versions[1], kept)
replace_config(out_dir)
served("the configuration back", moving, versions[0], kept)
kept.close()
os.remove(moving_path)
c.stop()

# A "replay" that is a link to a folder elsewhere is not the output folder's.
linked_dir = os.path.join(work, "linked")
os.makedirs(os.path.join(linked_dir))
shutil.copytree(os.path.join(out_dir, "replay"), os.path.join(work, "elsewhere"))
os.symlink(os.path.join(work, "elsewhere"), os.path.join(linked_dir, "replay"))
c = Console(["--hosts", "127.0.0.1", "--port", "0", "--output", linked_dir])
rc, st, ctype, body = curl(c.port, f"/api/files/replay/{WAV}")
expect("symlinked replay 404", st == 404 and body == refused, f"{st} {body!r}")
c.stop()

# ---- two listeners: both serve, one stop ends both ----
c = Console(["--hosts", "127.0.0.1,::1", "--port", "0", "--output", out_dir], listeners=2)
st4, _, _ = request(c.ports[0], "GET", "/", {"Host": "127.0.0.1"})
st6, _, _ = request(c.ports[1], "GET", "/", {"Host": "[::1]"}, host="::1")
expect("IPv4 and IPv6 serve", st4 == 200 and st6 == 200, f"{st4} {st6}")
idle6 = socket.create_connection(("::1", c.ports[1]), timeout=WAIT)
rc, out = c.stop()
expect("one stop ends both", rc == 0 and "stopped" in out and closed_by_peer(idle6), f"{rc} {out!r}")
for port, host in ((c.ports[0], "127.0.0.1"), (c.ports[1], "::1")):
    try:
        socket.create_connection((host, port), timeout=WAIT).close()
        expect(f"listener {host} closed", False, "still accepts")
    except OSError:
        pass

# ---- graceful stop: a download in progress completes, idle and upgraded connections close ----
big_wav = "2026-12-15_CH2_voice_120000.wav"
big_bytes = os.urandom(16 * 1024 * 1024)
with open(os.path.join(out_dir, big_wav), "wb") as f:
    f.write(big_bytes)
c = Console(["--hosts", "127.0.0.1", "--port", "0", "--output", out_dir])
P = c.port
# A stop signal must find no thread that would take it with its default action, ending the process at once:
# every thread but the one waiting for it (its wait lifts the block) has both blocked.
STOP_BITS = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
unblocked = []
for tid in os.listdir(f"/proc/{c.proc.pid}/task"):
    if int(tid) == c.proc.pid:
        continue
    with open(f"/proc/{c.proc.pid}/task/{tid}/status") as f:
        fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    if int(fields["SigBlk"], 16) & STOP_BITS != STOP_BITS:
        unblocked.append(fields["Name"])
expect("every thread leaves the stop signals to the one that waits for them", not unblocked, unblocked)
slow = socket.create_connection(("127.0.0.1", P), timeout=WAIT)
slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
slow.sendall(f"GET /api/files/{big_wav} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
first = slow.recv(4096)  # the answer has begun; most of it is still to come
idle = socket.create_connection(("127.0.0.1", P), timeout=WAIT)
idle.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
reply = idle.recv(65536)
upgraded = socket.create_connection(("127.0.0.1", P), timeout=WAIT)
upgraded.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
upgrade_answer = b""
while b"\r\n\r\n" not in upgrade_answer and (byte := upgraded.recv(1)):
    upgrade_answer += byte  # the feed's 101: the upgrade has been taken over
check = socket.create_connection(("127.0.0.1", P), timeout=WAIT)
check.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
while check.recv(65536):
    pass
c.proc.send_signal(signal.SIGINT)
expect("idle keep-alive closed at once", reply.startswith(b"HTTP/1.1 200") and closed_by_peer(idle), reply[:40])
# The feed's close frame without a status (unless the program is gone first), then the end.
feed_tail = b""
try:
    while chunk := upgraded.recv(64):
        feed_tail += chunk
except ConnectionResetError:
    pass
except socket.timeout:
    feed_tail = b"(still open)"
expect("upgraded connection closed on the stop flag",
       upgrade_answer.startswith(b"HTTP/1.1 101") and feed_tail in (b"", b"\x88\x00"), f"{upgrade_answer[:20]!r} {feed_tail!r}")
rest = first
while chunk := slow.recv(1 << 20):
    rest += chunk
head, _, body = rest.partition(b"\r\n\r\n")
expect("download in progress completes, then the connection closes", head.startswith(b"HTTP/1.1 200") and
       body == big_bytes, f"{head[:80]!r} {len(body)}")
rc = c.proc.wait(timeout=WAIT)
expect("stopped after the download", rc == 0 and "stopped" in c.proc.stdout.read().decode(), rc)
os.remove(os.path.join(out_dir, big_wav))

# ---- 512 slots: a served connection keeps its slot, silent ones yield theirs to new connections ----
c = Console(["--hosts", "127.0.0.1", "--port", "0", "--output", out_dir])
P = c.port
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
GET = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
served = socket.create_connection(("127.0.0.1", P), timeout=WAIT)
served.sendall(GET)
expect("a connection is served", served.recv(65536).startswith(b"HTTP/1.1 200"))
held = [socket.create_connection(("127.0.0.1", P), timeout=WAIT) for _ in range(600)]
late = socket.create_connection(("127.0.0.1", P), timeout=WAIT)
late.sendall(GET)
expect("a new connection is served past 600 silent ones", late.recv(65536).startswith(b"HTTP/1.1 200"))
expect("the oldest silent connection gave up its slot", closed_by_peer(held[0]))
served.sendall(GET)
expect("the served connection kept its slot", served.recv(65536).startswith(b"HTTP/1.1 200"))
for s in held + [served, late]:
    s.close()
rc, _ = c.stop()
expect("stop with many connections", rc == 0, rc)

# With the console's descriptors used up, accept fails: logged, and accepting resumes once some are free.
# Not under UBSan: its vptr check opens a pipe of its own and reports every check as a fault without descriptors.
sanitized = b"libubsan" in subprocess.run(["ldd", TOOL], capture_output=True).stdout
c = Console(["--hosts", "127.0.0.1", "--port", "0", "--output", out_dir])
P = c.port
st, _, _ = request(P, "GET", "/")  # serving has begun before the descriptors run out
expect("served before the descriptors run out", st == 200, st)
open_fds = len(os.listdir(f"/proc/{c.proc.pid}/fd"))
child_soft, child_hard = resource.prlimit(c.proc.pid, resource.RLIMIT_NOFILE)
if not sanitized:
    resource.prlimit(c.proc.pid, resource.RLIMIT_NOFILE, (open_fds + 2, child_hard))
    crowd = [socket.create_connection(("127.0.0.1", P), timeout=WAIT) for _ in range(6)]
    expect("accept error logged", c.wait_for_line("accept error: Too many open files"), "".join(c.err[-5:]))
    for s in crowd:
        s.close()
    resource.prlimit(c.proc.pid, resource.RLIMIT_NOFILE, (child_soft, child_hard))
st, _, _ = request(P, "GET", "/")
expect("serving goes on after accept errors", st == 200, st)
rc, _ = c.stop()
expect("stop after accept errors", rc == 0, rc)

shutil.rmtree(work)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
