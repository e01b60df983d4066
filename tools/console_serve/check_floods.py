#!/usr/bin/python3
"""Floods console-serve on 127.0.0.1 while signed-in clients go on working, each probe on a fresh connection from
an address of its own: half-open connections from 600 and from 2,000 addresses and from one, re-opened as the
server cuts them; a trickle of one header byte every 50 ms from 600 addresses; a new wrong password every 2 s
from each of 600 addresses. Every probe, every 0.5 s for 30 s from the flood's start, is answered within 2 s:
a request whose credentials were just accepted, a sign-in whose password is checked (Argon2 with the console's
own parameters), a body 200 ms after its header, a header spread over 200 ms. Then 400 MiB of chunk extension,
trailer and chunk-size digits from a signed-in client leave the server's memory as it was.

usage: check_floods.py CONSOLE_SERVE
"""
import base64
import itertools
import multiprocessing
import resource
import selectors
import shutil
import socket
import sys
import tempfile
import threading
import time

import argon2

import console_kit

TOOL = sys.argv[1]
WAIT = 60  # seconds: a bound for every blocking wait, never a pause
PROMPT = 2.0  # seconds: what a signed-in client may wait for an answer, whatever the flood does
RUN = 30.0  # seconds of flood, probes from its start
EVERY = 0.5  # seconds between probes of a kind
GUESS_ROUND = 2.0  # seconds: each guessing address sends a new wrong password this often
failures = []


def expect(name, ok, detail=""):
    print(f"{name}: {'ok' if ok else 'FAILED'} {detail}", file=sys.stderr, flush=True)
    if not ok:
        failures.append(f"{name}: {detail}")


USER, PASSWORD = "operator", "correct horse"
# The console's own Argon2 parameters: a check costs what it costs a user, and two run at once.
PHC = argon2.PasswordHasher(time_cost=2, memory_cost=19456, parallelism=1).hash(PASSWORD)
TOKEN = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
sign_ins = itertools.count(1)


def new_sign_in():
    """A valid Authorization value the console has not accepted yet: as many spaces after the scheme as never
    before, so its password is checked."""
    return "Basic" + " " * next(sign_ins) + TOKEN


work = tempfile.mkdtemp(prefix="console-floods-")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def Console():
    return console_kit.Console([TOOL, "--hosts", "127.0.0.1", "--port", "0", "--output", work, "--user", USER,
                                "--hash", PHC])


until = console_kit.until


def addresses(second, count):
    return [f"127.{second}.{k // 250}.{k % 250 + 1}" for k in range(count)]


probe_numbers = itertools.count()  # next() on a count is safe from several threads, unlike a generator's


def probe_source():
    k = next(probe_numbers)
    return f"127.2.{k // 250 % 250}.{k % 250 + 1}"


# ---- the floods: one thread, one selector, every connection opened again when the server cuts it ----
class Flood:
    """`kind`: "half-open" (a partial header, then nothing), "trickle" (one header byte every 50 ms) or "guess"
    (a whole request with a new wrong password every 2 s, on a new connection)."""

    HALF_OPEN = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    TRICKLE = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"p" * 8000 + b"\r\n\r\n"

    def __init__(self, port, kind, sources):
        self.port, self.kind, self.sources = port, kind, sources
        self.opened = 0
        self.cut = 0
        self.answers = {}
        self.guesses = itertools.count()
        # A process of its own: the probes beside it are timed without waiting for its share of the interpreter.
        self.failed = multiprocessing.Value("i", 0)  # guessing addresses with a failed check
        self.stopping = multiprocessing.Event()
        self.told = multiprocessing.Queue()
        self.process = multiprocessing.Process(target=self._run, daemon=True)
        self.process.start()

    def _open(self, sel, source, due):
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        self.opened += 1
        sel.register(s, selectors.EVENT_WRITE, {"source": source, "sent": 0, "due": due, "state": "connecting"})

    def _guess(self):
        wrong = base64.b64encode(f"{USER}:guess-{next(self.guesses)}".encode()).decode()
        return f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {wrong}\r\n\r\n".encode()

    def _close(self, sel, s, data, reopen_at):
        sel.unregister(s)
        s.close()
        self.waiting.append((reopen_at, data["source"]))

    def _run(self):
        sel = selectors.DefaultSelector()
        failed = set()
        start = time.monotonic()
        # The guessers spread their turns over the 2 s; the others all open at once.
        self.waiting = [(start + (GUESS_ROUND * k / len(self.sources) if self.kind == "guess" else 0), source)
                        for k, source in enumerate(self.sources)]
        while not self.stopping.is_set():
            now = time.monotonic()
            due, self.waiting = [w for w in self.waiting if w[0] <= now], [w for w in self.waiting if w[0] > now]
            for at, source in due:
                self._open(sel, source, at)
            for key, _ in sel.select(0.01):
                s, data = key.fileobj, key.data
                if data["state"] == "connecting":
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        self._close(sel, s, data, time.monotonic())
                        continue
                    data["state"] = "open"
                    sel.modify(s, selectors.EVENT_READ, data)
                    try:
                        if self.kind == "half-open":
                            s.send(self.HALF_OPEN)
                        elif self.kind == "guess":
                            s.send(self._guess())
                    except OSError:
                        self._close(sel, s, data, time.monotonic())
                    continue
                try:
                    got = s.recv(4096)
                except OSError:
                    got = b""
                if got and self.kind == "guess":
                    status = got[9:12].decode(errors="replace")
                    self.answers[status] = self.answers.get(status, 0) + 1
                    if status == "401":
                        failed.add(data["source"])
                        self.failed.value = len(failed)
                if not got or self.kind == "guess":
                    # Cut (or, for a guesser, answered): again at once, a guesser at its next turn.
                    self.cut += not got
                    self._close(sel, s, data, data["due"] + GUESS_ROUND if self.kind == "guess" else time.monotonic())
            if self.kind == "trickle":
                now = time.monotonic()
                for key in list(sel.get_map().values()):
                    s, data = key.fileobj, key.data
                    if data["state"] == "open" and now >= data["due"]:
                        data["due"] = now + 0.05
                        try:
                            s.send(self.TRICKLE[data["sent"]:data["sent"] + 1])
                            data["sent"] += 1
                        except OSError:
                            pass
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        self.told.put((self.opened, self.cut, self.answers))

    def stop(self):
        self.stopping.set()
        self.opened, self.cut, self.answers = self.told.get(timeout=WAIT)
        self.process.join(WAIT)


# ---- the probes: each on a fresh connection from an address of its own, timed up to its last answer byte ----
accepted = [new_sign_in()]  # the Authorization value the console accepted last, as a browser repeats it


def exchange(port, pieces):
    """Sends (delay, bytes) pieces on a new connection and reads one answer; its status and the time it took from
    the first byte to the whole answer, or (None, detail)."""
    start = time.monotonic()
    try:
        s = socket.socket()
        s.settimeout(PROMPT)
        s.bind((probe_source(), 0))
        s.connect(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for delay, data in pieces:
            time.sleep(delay)
            s.sendall(data)
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        head, _, body = got.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        s.close()
    except OSError as e:
        return None, f"{type(e).__name__} after {time.monotonic() - start:.2f} s"
    elapsed = time.monotonic() - start
    status = int(got[9:12]) if got.startswith(b"HTTP/1.1 ") else None
    if status != 200 or elapsed > PROMPT:
        return None, f"{status} after {elapsed:.2f} s"
    return elapsed, ""


def get_request(auth):
    return f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\nConnection: close\r\n\r\n".encode()


def prompt(port):
    return exchange(port, [(0, get_request(accepted[-1]))])


def sign_in(port):
    auth = new_sign_in()
    got = exchange(port, [(0, get_request(auth))])
    if got[0] is not None:
        accepted.append(auth)
    return got


def late_body(port):
    head = (f"POST /api/rpc/server_info HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: {accepted[-1]}\r\n"
            f"Origin: http://127.0.0.1:{port}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n").encode()
    return exchange(port, [(0, head), (0.2, b"{}")])


def spread_header(port):
    """The header in 21 pieces, 10 ms apart."""
    data = get_request(accepted[-1])
    step = -(-len(data) // 21)
    return exchange(port, [(0 if k == 0 else 0.01, data[k:k + step]) for k in range(0, len(data), step)])


def probe_during(port, kinds, flood):
    """Every kind every EVERY s for RUN s, each in a thread of its own; the results by kind."""
    results = {kind.__name__: [] for kind in kinds}
    threads = []
    end = time.monotonic() + RUN
    tick = time.monotonic()
    while tick < end:
        for kind in kinds:
            def one(kind=kind):
                results[kind.__name__].append(kind(port))
            t = threading.Thread(target=one)
            t.start()
            threads.append(t)
        tick += EVERY
        time.sleep(max(0.0, tick - time.monotonic()))
    for t in threads:
        t.join(WAIT)
    return results


def flooded(name, kind, sources, kinds):
    c = Console()
    expect(f"{name}: a sign-in before the flood", sign_in(c.port)[0] is not None)
    flood = Flood(c.port, kind, sources)
    if kind == "guess":
        # Probed once every guessing address has failed a check: until then its first guesses are checks for
        # addresses without failures, as the probes' are, and nothing tells them apart.
        expect(f"{name}: every guessing address failed a check",
               until(lambda: flood.failed.value >= len(set(sources)), 2 * WAIT), flood.failed.value)
    results = probe_during(c.port, kinds, flood)
    flood.stop()
    for probe_kind, got in results.items():
        served = [t for t, _ in got if t is not None]
        missed = [d for t, d in got if t is None]
        expect(f"{name}: every {probe_kind} probe served within {PROMPT} s", got and not missed,
               f"{len(served)} of {len(got)}, slowest {max(served, default=0):.2f} s {missed[:4]}")
    detail = f"{flood.opened} connections opened, {flood.cut} cut" + (f", answers {flood.answers}" if kind == "guess"
                                                                         else "")
    print(f"{name}: {detail}", file=sys.stderr, flush=True)
    if kind == "guess":
        expect(f"{name}: the guesses were checked or throttled", flood.answers.get("401", 0) >= 100, detail)
    else:
        expect(f"{name}: the flood was cut and re-opened", flood.cut >= len(sources) // 2, detail)
    expect(f"{name}: no accept failed", not any("accept error" in line for line in c.err), c.err[-3:])
    expect(f"{name}: a sign-in after the flood", sign_in(c.port)[0] is not None)
    expect(f"{name}: stop", c.stop() == 0)


ALL = (prompt, sign_in, late_body, spread_header)
flooded("half-open from 600 addresses", "half-open", addresses(1, 600), ALL)
# More addresses than slots and backlog together: a server held up a moment finds a burst of connections waiting
# to be accepted, more than it has slots.
flooded("half-open from 2000 addresses", "half-open", addresses(1, 2000), ALL)
flooded("half-open from one address", "half-open", ["127.0.0.1"] * 600, ALL)
flooded("a trickle from 600 addresses", "trickle", addresses(1, 600), (prompt, sign_in))
flooded("wrong passwords from 600 addresses", "guess", addresses(1, 600), (prompt, sign_in))


# ---- chunk syntax counts against the body limit: memory as it was, the call refused ----
def endless_chunked(port, auth, opening, filler, total=400 << 20):
    """A signed-in remote call whose chunked body sends `opening`, then `filler` until `total` bytes went or the
    server stopped taking them; the server's answer."""
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    s.sendall((f"POST /api/rpc/server_info HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\n"
               "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode() + opening)
    block = filler * ((1 << 20) // len(filler))
    sent = 0
    try:
        while sent < total:
            s.sendall(block)
            sent += len(block)
    except OSError:
        pass
    got = b""
    try:
        while chunk := s.recv(65536):
            got += chunk
    except OSError:
        pass
    s.close()
    return got, sent


c = Console()
expect("a sign-in before the endless chunks", sign_in(c.port)[0] is not None)
auth = accepted[-1]
for name, opening, filler in (("chunk extension", b"2;", b"x"), ("trailer", b"0\r\nX-Trailer: ", b"t"),
                              ("chunk-size digits", b"", b"0")):
    before = c.status("VmRSS")
    with open(f"/proc/{c.proc.pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    got, sent = endless_chunked(c.port, auth, opening, filler)
    grown = c.status("VmHWM") - before
    expect(f"an endless {name} is refused as too large", got.startswith(b"HTTP/1.1 413 "), got[:40])
    expect(f"an endless {name} raises the server's memory by 8 MiB at most", grown <= 8 << 20,
           f"{grown / 2**20:.1f} MiB after {sent >> 20} MiB sent")
expect("served after the endless chunks", prompt(c.port)[0] is not None)
expect("stop after the endless chunks", c.stop() == 0)

shutil.rmtree(work)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
