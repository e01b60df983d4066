#!/usr/bin/python3
"""Drives console-serve on 127.0.0.1 as hostile clients would, beside a well-behaved one: downloads of a 512 MiB
recording cost the server constant memory and a client that stops reading is cut; half-open connections, held
and reopened, 600 from one address or 4,184 from as many (above the 4,096 slots), never keep an authenticated
client waiting; password guesses from one address are slowed, while the right password from another address is
answered at once.

usage: check_hostile.py CONSOLE_SERVE
"""
import base64
import http.client
import os
import queue
import resource
import selectors
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

import argon2

import console_kit

TOOL = sys.argv[1]
WAIT = 60  # seconds: a bound for every blocking wait, never a pause
PROMPT = 2.0  # seconds: what a well-behaved client may wait for an answer, whatever the others do
failures = []


def expect(name, ok, detail=""):
    print(f"{name}: {'ok' if ok else 'FAILED'} {detail}", file=sys.stderr, flush=True)
    if not ok:
        failures.append(f"{name}: {detail}")


class Console(console_kit.Console):
    def __init__(self, args):
        super().__init__([TOOL] + args)

    def stop(self):
        return super().stop(WAIT)


until = console_kit.until


USER, PASSWORD = "operator", "correct horse"
PHC = argon2.PasswordHasher(time_cost=1, memory_cost=64, parallelism=1).hash(PASSWORD)
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
WRONG = "Basic " + base64.b64encode(f"{USER}:guess".encode()).decode()
HOST = {"Host": "127.0.0.1"}


def get(port, path, auth=AUTH, source="127.0.0.1", timeout=WAIT):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
    conn.request("GET", path, headers=dict(HOST, Authorization=auth) if auth else HOST)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, dict(r.getheaders()), body


work = tempfile.mkdtemp(prefix="console-hostile-")
out_dir = os.path.join(work, "out")
os.makedirs(out_dir)
BIG = "2026-12-15_CH1_voice_120000.wav"
big_path = os.path.join(out_dir, BIG)
BIG_SIZE = 512 << 20
# A sparse file with a header and marks spread through it, so that a body out of place or short shows.
MARKS = [44 + k * 37_000_003 for k in range(14)] + [BIG_SIZE - 16]
with open(big_path, "wb") as f:
    f.truncate(BIG_SIZE)
    f.write(b"RIFF" + struct.pack("<I", BIG_SIZE - 8) + b"WAVEfmt ")
    for at in MARKS:
        f.seek(at)
        f.write(struct.pack("<Q", at) + b"mark!!!!")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

ARGS = ["--hosts", "127.0.0.1", "--port", "0", "--output", out_dir, "--user", USER, "--hash", PHC]


def download(port, results, index):
    """Streams the recording and compares it with the file piece by piece; True when every byte is equal."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    conn.request("GET", f"/api/files/{BIG}", headers=dict(HOST, Authorization=AUTH))
    r = conn.getresponse()
    ok = r.status == 200 and r.getheader("Content-Type") == "audio/wav" and \
        r.getheader("Content-Length") == str(BIG_SIZE)
    offset = 0
    with open(big_path, "rb") as f:
        while chunk := r.read(1 << 20):
            if chunk != f.read(len(chunk)):
                ok = False
            offset += len(chunk)
    conn.close()
    results[index] = ok and offset == BIG_SIZE


# ---- downloads: constant memory, the bytes of the file ----
# Under AddressSanitizer freed memory waits in its quarantine (256 MiB) before reuse, so resident memory says
# nothing there: the normal build checks the budgets, the sanitizer build the rest.
SANITIZED = os.environ.get("ORVEK_SANITIZED") == "1"
for count, budget in ((1, 32 << 20), (2, 64 << 20)):
    c = Console(ARGS)
    st, _, _ = get(c.port, "/")  # the password check done and its memory counted before the baseline
    before = c.status("VmRSS")
    results = [False] * count
    threads = [threading.Thread(target=download, args=(c.port, results, k)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    grown = c.status("VmHWM") - before
    expect(f"{count} download(s) of 512 MiB equal the file", st == 200 and all(results), f"{st} {results}")
    expect(f"{count} download(s) raise resident memory by under {budget >> 20} MiB", SANITIZED or grown < budget,
           f"{grown / 2**20:.1f} MiB")
    if count == 2:
        c_keep = c
    else:
        expect("stop after downloads", c.stop() == 0)

# ---- a client that stops reading holds a few pieces and is cut by the send time-out ----
c = c_keep


def settled_sockets(console, quiet=1.0, limit=30):
    """The server's socket count once it has not changed for `quiet` seconds: the connections of the downloads
    just ended close on the server's side a moment after the clients' ends."""
    end = time.monotonic() + limit
    last, since = console.sockets(), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = console.sockets()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


base_sockets = settled_sockets(c)
before = c.status("VmRSS")
stalled = socket.create_connection(("127.0.0.1", c.port), timeout=WAIT)
stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
stalled.sendall(f"GET /api/files/{BIG} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {AUTH}\r\n\r\n".encode())
first = stalled.recv(4096)
expect("the stalled download began", first.startswith(b"HTTP/1.1 200"), first[:40])
expect("the server holds the stalled connection", until(lambda: c.sockets() == base_sockets + 1), c.sockets())
# Well past the send time-out, generous for a busy machine.
expect("the stalled connection is cut", until(lambda: c.sockets() <= base_sockets, 120), c.sockets())
expect("the stalled client pinned no body", SANITIZED or c.status("VmRSS") - before < 32 << 20,
       f"{(c.status('VmRSS') - before) / 2**20:.1f} MiB")
stalled.close()
st, _, _ = get(c.port, "/")
expect("served after the stalled client", st == 200, st)
expect("stop after the stalled client", c.stop() == 0)


# ---- 600 half-open connections, held and reopened, beside a well-behaved authenticated client ----
class Flood:
    """`count` connections that each send a partial request and stop; each one closed is opened again, from the
    same source address. `sources`: the address of each connection (default all 127.0.0.1)."""

    def __init__(self, port, count=600, sources=None, partial=b"GET / HT"):
        self.port, self.count = port, count
        self.sources = sources or ["127.0.0.1"] * count
        self.partial = partial
        self.running = True
        self.reopened = 0
        self.held = 0
        self.sent = 0  # partial requests sent, over the whole flood
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, sel, source):
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        sel.register(s, selectors.EVENT_WRITE, ["connecting", source])

    def _run(self):
        sel = selectors.DefaultSelector()
        for source in self.sources[:self.count]:
            self._open(sel, source)
        while self.running:
            for key, _ in sel.select(0.1):
                s = key.fileobj
                if key.data[0] == "connecting":
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                        try:
                            s.send(self.partial)
                            sel.modify(s, selectors.EVENT_READ, ["held", key.data[1]])
                            self.held += 1
                            self.sent += 1
                            continue
                        except OSError:
                            pass
                else:
                    try:
                        if s.recv(4096):
                            continue
                    except OSError:
                        pass
                    self.held -= 1
                sel.unregister(s)
                s.close()
                self.reopened += 1
                self._open(sel, key.data[1])
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    def stop(self):
        self.running = False
        self.thread.join(WAIT)


def probe(port, source="127.0.0.1"):
    """The time a new authenticated connection from `source` takes to be answered; None when it is not."""
    start = time.monotonic()
    try:
        st, _, _ = get(port, "/", source=source, timeout=PROMPT)
    except (OSError, http.client.HTTPException):
        return None
    return time.monotonic() - start if st == 200 else None


class KeptClient:
    """A browser's connection: authenticated once, then kept alive and asked again."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PROMPT, source_address=("127.0.0.1", 0))

    def probe(self):
        start = time.monotonic()
        try:
            self.conn.request("GET", "/", headers=dict(HOST, Authorization=AUTH))
            r = self.conn.getresponse()
            r.read()
        except (OSError, http.client.HTTPException):
            return None
        return time.monotonic() - start if r.status == 200 else None


c = Console(ARGS)
expect("served before the flood", probe(c.port) is not None)
kept = KeptClient(c.port)
expect("the kept connection is served before the flood", kept.probe() is not None)
flood = Flood(c.port)
# The server keeps at most its per-address share of the flood's pending connections and lets the oldest go for
# each new one, so how many the flood holds at once depends on how fast the server sheds them: what counts is
# that all 600 went out (a long wait here would also leave the kept connection idle past its keep-alive).
expect("the flood opened its connections", until(lambda: flood.sent >= flood.count), (flood.sent, flood.held))
# Long enough for the half-open connections to reach their header deadline and be opened again. The flood comes
# from 127.0.0.1: a new connection from another address, and the kept connection of an authenticated client on
# the flood's own address, are served throughout. (New connections from the flooding address itself compete with
# its own flood for that address's pending slots.)
times = []
end = time.monotonic() + 12
while time.monotonic() < end:
    times.append(probe(c.port, "127.0.0.2"))
    times.append(kept.probe())
    time.sleep(0.2)
served = [t for t in times if t is not None]
expect(f"every probe during the flood answered within {PROMPT} s", len(served) == len(times) and times,
       f"{len(served)} of {len(times)}, slowest {max(served, default=0):.2f} s")
expect("the flood was held and reopened", flood.reopened >= 600, flood.reopened)
print(f"probes during the flood: {len(times)}, slowest {max(served, default=0):.3f} s", file=sys.stderr)
flood.stop()
after = [probe(c.port) for _ in range(5)]
expect("served after the flood", all(t is not None for t in after), after)
expect("stop after the flood", c.stop() == 0)

# ---- more half-open connections than slots, each from an address of its own, beside a signed-in client ----
# More addresses than the console has slots, each holding one connection: no address stands out, and every slot
# fills. A new connection whose request arrives promptly keeps its slot whatever the flood does.
def server_info(port):
    """One remote call as the page makes it, on a new connection; the time it took, or None when not answered."""
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PROMPT, source_address=("127.0.0.1", 0))
        conn.request("POST", "/api/rpc/server_info", body=b"{}",
                     headers={"Authorization": AUTH, "Content-Type": "application/json",
                              "Origin": f"http://127.0.0.1:{port}"})
        r = conn.getresponse()
        body = r.read()
        conn.close()
    except (OSError, http.client.HTTPException):
        return None
    return time.monotonic() - start if r.status == 200 and body.startswith(b"{") else None


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return 0


SLOTS = 4096  # the console's connection slots
FLOODING = SLOTS + 88  # half-open connections, each from an address of its own
c = Console(ARGS)
expect("server_info before the flood", server_info(c.port) is not None)
# Every slot must be able to hold a socket, or the flood would meet accept failures instead of the slots.
expect(f"the console may open more descriptors than its {SLOTS} slots", open_files_limit(c.proc.pid) > SLOTS + 64,
       open_files_limit(c.proc.pid))
sources = [f"127.1.{k // 250}.{k % 250 + 1}" for k in range(FLOODING)]
flood = Flood(c.port, count=FLOODING, sources=sources, partial=b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
expect(f"the flood from {FLOODING} addresses opened its connections", until(lambda: flood.sent >= flood.count),
       (flood.sent, flood.held))
times, peak = [], 0
end = time.monotonic() + 30
while time.monotonic() < end:
    times.append(server_info(c.port))
    peak = max(peak, c.sockets())
    time.sleep(0.5)
served = [t for t in times if t is not None]
expect(f"every server_info during the flood from {FLOODING} addresses answered within {PROMPT} s",
       len(served) == len(times) and times, f"{len(served)} of {len(times)}, slowest {max(served, default=0):.2f} s")
# The flood holds as many connections as there are slots (more, for a moment, while evicted ones close).
expect(f"the flood filled the {SLOTS} slots and no more", SLOTS - 16 <= peak <= SLOTS + 32, peak)
expect(f"the flood from {FLOODING} addresses was held and reopened", flood.reopened >= FLOODING, flood.reopened)
print(f"server_info during the flood from {FLOODING} addresses: {len(times)}, slowest {max(served, default=0):.3f} s, "
      f"{flood.reopened} reopened, {peak} sockets at most", file=sys.stderr)
flood.stop()
expect("no accept failed during the flood", not any("accept error" in line for line in c.err), c.err[-3:])
expect("server_info after the flood", server_info(c.port) is not None)
expect(f"stop after the flood from {FLOODING} addresses", c.stop() == 0)

# ---- password guesses from one address are slowed; another address is answered at once ----
c = Console(ARGS)
conn = http.client.HTTPConnection("127.0.0.1", c.port, timeout=WAIT)
answers = []
for _ in range(50):
    conn.request("GET", "/", headers=dict(HOST, Authorization=WRONG))
    r = conn.getresponse()
    r.read()
    answers.append((time.monotonic(), r.status, r.getheader("Retry-After")))
checked = [a for a in answers if a[1] == 401]
refused = [a for a in answers if a[1] == 429]
expect("the first guesses are checked", [a[1] for a in answers[:5]] == [401] * 5, answers[:6])
expect("50 quick guesses: most are refused unchecked", len(refused) >= 40 and len(checked) + len(refused) == 50,
       f"{len(checked)} checked, {len(refused)} refused")
expect("a refusal says when to try again", all(a[2] and int(a[2]) >= 1 for a in refused), refused[:3])
# A guesser that waits as told: the checks it gets come further and further apart.
gaps = []
last = checked[-1][0]
while len(gaps) < 4:
    conn.request("GET", "/", headers=dict(HOST, Authorization=WRONG))
    r = conn.getresponse()
    r.read()
    now = time.monotonic()
    if r.status == 401:
        gaps.append(now - last)
        last = now
    else:
        time.sleep(min(int(r.getheader("Retry-After")), 0.25))  # retrying as the header says, a little early
expect("the delay grows with each failure", all(b > a for a, b in zip(gaps, gaps[1:])) and gaps[0] >= 0.4,
       [round(g, 2) for g in gaps])
print(f"gaps between checked guesses: {[round(g, 2) for g in gaps]} s", file=sys.stderr)
start = time.monotonic()
st, _, _ = get(c.port, "/", source="127.0.0.2")
elapsed = time.monotonic() - start
expect("the right password from another address succeeds at once", st == 200 and elapsed < PROMPT,
       f"{st} in {elapsed:.2f} s")
st, headers, _ = get(c.port, "/")
expect("the guessing address waits even with the right password", st == 429 and "Retry-After" in headers, st)
conn.close()
expect("stop after guessing", c.stop() == 0)
logged = [line for line in c.err if "127.0.0.1" in line and "遅らせる" in line]
expect("the first refusal of the run is logged with the address, once", len(logged) == 1, logged)

shutil.rmtree(work)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
