#!/usr/bin/python3
"""Floods console-serve on 127.0.0.1 while signed-in clients go on working, each probe on a fresh connection from
an address of its own: half-open connections from 600 and from 2,000 addresses and from one, re-opened as the
server cuts them; a trickle of one header byte every 5, 10, 19 and 50 ms from 600 addresses; a new wrong
password every 2 s from each of 600 addresses; wrong passwords from 2,000 fresh addresses, 71 a second, each
header trickled a few bytes every 10 ms and announcing a body that never comes. Every probe, every 0.5 s for 30 s
from the flood's start, is answered within 2 s: a request whose credentials were just accepted, a sign-in whose
password is checked (Argon2 with the console's own parameters), a body 200 ms after its header, a header spread
over 200 ms; and a sign-in within 1 s after the flood. Wrong passwords sent promptly from fresh addresses at
three times the rate the console checks passwords leave the sign-ins at least half their fair share. Clients
that send a wrong password and go run no check. Then 400 MiB of chunk extension, trailer and chunk-size digits
from a signed-in client leave the server's memory as it was. Last, in a network namespace of its own (unshare),
300 connections from one IPv6 /64 count as one address, for the connections it may hold and for the guesses.

With two CPUs to run on (taskset -c 0,1), the console runs on the first and each flood on the second.

usage: check_floods.py CONSOLE_SERVE
"""
import base64
import itertools
import multiprocessing
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import argon2

import console_kit

TOOL = sys.argv[1]
IPV6 = sys.argv[2:] == ["--ipv6"]  # the part run inside the network namespace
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


# Two CPUs: the console on one, the flood on the other, as a server and its attackers would be.
CPUS = sorted(os.sched_getaffinity(0))
SERVER_CPUS, FLOOD_CPUS = ({CPUS[0]}, {CPUS[1]}) if len(CPUS) == 2 else (set(CPUS), set(CPUS))


def Console(host="127.0.0.1"):
    c = console_kit.Console([TOOL, "--hosts", host, "--port", "0", "--output", work, "--user", USER, "--hash", PHC])
    os.sched_setaffinity(c.proc.pid, SERVER_CPUS)
    for tid in os.listdir(f"/proc/{c.proc.pid}/task"):
        os.sched_setaffinity(int(tid), SERVER_CPUS)
    return c


def cpu_seconds(c):
    """The console's CPU time so far, user and system, from /proc."""
    with open(f"/proc/{c.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


until = console_kit.until


def addresses(second, count):
    return [f"127.{second}.{k // 250}.{k % 250 + 1}" for k in range(count)]


probe_numbers = itertools.count()  # next() on a count is safe from several threads, unlike a generator's


def probe_source():
    k = next(probe_numbers)
    return f"127.2.{k // 250 % 250}.{k % 250 + 1}"


# ---- the floods: one thread, one selector, every connection opened again when the server cuts it ----
class Flood:
    """`kind`: "half-open" (a partial header, then nothing), "trickle" (one header byte every `every` s), "guess"
    (a whole request with a new wrong password every 2 s, on a new connection); or, opened `rate` a second from
    the next of `sources`, up to 600 at a time, each once: "trickled guess" (a POST header with a new wrong
    password, 5 bytes every 10 ms, announcing a body never sent) or "prompt guess" (a GET with a new wrong
    password at once)."""

    HALF_OPEN = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    TRICKLE = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"p" * 8000 + b"\r\n\r\n"
    AT_ONCE = 600
    PACED = ("trickled guess", "prompt guess")

    def __init__(self, port, kind, sources, every=0.05, rate=0):
        self.port, self.kind, self.sources, self.every, self.rate = port, kind, sources, every, rate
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
        os.sched_setaffinity(self.process.pid, FLOOD_CPUS)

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
        if self.kind == "trickled guess":
            return (f"POST /api/rpc/server_info HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {wrong}\r\n"
                    "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n").encode()
        return f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {wrong}\r\n\r\n".encode()

    def _close(self, sel, s, data, reopen_at):
        sel.unregister(s)
        s.close()
        if self.kind not in self.PACED:
            self.waiting.append((reopen_at, data["source"]))

    def _run(self):
        sel = selectors.DefaultSelector()
        failed = set()
        start = time.monotonic()
        # The guessers spread their turns over the 2 s; the others all open at once.
        self.waiting = [(start + (GUESS_ROUND * k / len(self.sources) if self.kind == "guess" else 0), source)
                        for k, source in enumerate(self.sources)] if self.kind not in self.PACED else []
        paced = itertools.cycle(self.sources)
        next_open = start
        while not self.stopping.is_set():
            now = time.monotonic()
            due, self.waiting = [w for w in self.waiting if w[0] <= now], [w for w in self.waiting if w[0] > now]
            for at, source in due:
                self._open(sel, source, at)
            while self.kind in self.PACED and next_open <= now:
                next_open += 1 / self.rate
                if len(sel.get_map()) < self.AT_ONCE:
                    self._open(sel, next(paced), now)
            for key, _ in sel.select(min(0.01, self.every)):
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
                        elif self.kind in ("guess", "prompt guess"):
                            s.send(self._guess())
                        elif self.kind == "trickled guess":
                            data["header"] = self._guess()
                    except OSError:
                        self._close(sel, s, data, time.monotonic())
                    continue
                try:
                    got = s.recv(4096)
                except OSError:
                    got = b""
                guessing = self.kind == "guess" or self.kind in self.PACED
                if got and guessing:
                    status = got[9:12].decode(errors="replace")
                    self.answers[status] = self.answers.get(status, 0) + 1
                    if status == "401":
                        failed.add(data["source"])
                        self.failed.value = len(failed)
                if not got or guessing:
                    # Cut (or, for a guesser, answered): again at once, a guesser at its next turn.
                    self.cut += not got
                    self._close(sel, s, data, data["due"] + GUESS_ROUND if self.kind == "guess" else time.monotonic())
            if self.kind in ("trickle", "trickled guess"):
                now = time.monotonic()
                whole, every, piece = ((self.TRICKLE, self.every, 1) if self.kind == "trickle" else (None, 0.01, 5))
                for key in list(sel.get_map().values()):
                    s, data = key.fileobj, key.data
                    if data["state"] == "open" and now >= data["due"]:
                        data["due"] = now + every
                        sending = whole or data["header"]
                        if data["sent"] >= len(sending):
                            continue
                        try:
                            s.send(sending[data["sent"]:data["sent"] + piece])
                            data["sent"] += piece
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
    auth = accepted[-1]
    got = exchange(port, [(0, get_request(auth))])
    if got[0] is None and got[1].startswith("503 ") and accepted[-1] != auth:
        # A sign-in accepted meanwhile took the console's one cached value: this one needed a check after all.
        return None, "displaced, " + got[1]
    return got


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


def flooded(name, kind, sources, kinds, every=0.05, rate=0, share=None):
    """`share`: instead of every sign-in probe, the share of them that must be served."""
    c = Console()
    expect(f"{name}: a sign-in before the flood", sign_in(c.port)[0] is not None)
    flood = Flood(c.port, kind, sources, every, rate)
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
        figures = f"{len(served)} of {len(got)}, slowest {max(served, default=0):.2f} s {missed[:4]}"
        if share is not None and probe_kind == "sign_in":
            expect(f"{name}: at least {share:.2f} of the sign-ins served within {PROMPT} s",
                   got and len(served) >= share * len(got), f"{len(served) / len(got):.2f}: {figures}")
        elif share is not None:
            # Where checks are shared out, a request whose value a newer sign-in displaced from the cache stands
            # in line with the sign-ins; every other one is served.
            others = [d for d in missed if not d.startswith("displaced")]
            expect(f"{name}: every {probe_kind} probe served within {PROMPT} s but those displaced from the cache",
                   got and not others, figures)
        else:
            expect(f"{name}: every {probe_kind} probe served within {PROMPT} s", got and not missed, figures)
    guessing = kind == "guess" or kind in Flood.PACED
    detail = f"{flood.opened} connections opened, {flood.cut} cut" + (f", answers {flood.answers}" if guessing
                                                                         else "")
    print(f"{name}: {detail}", file=sys.stderr, flush=True)
    if guessing:
        expect(f"{name}: the guesses were checked or throttled", flood.answers.get("401", 0) >= 100, detail)
    else:
        expect(f"{name}: the flood was cut and re-opened", flood.cut >= len(sources) // 2, detail)
    expect(f"{name}: no accept failed", not any("accept error" in line for line in c.err), c.err[-3:])
    after = sign_in(c.port)
    expect(f"{name}: a sign-in within 1 s after the flood", after[0] is not None and after[0] <= 1.0, after)
    expect(f"{name}: stop", c.stop() == 0)


def check_capacity(c, seconds=3.0):
    """Password checks the console answers a second, two clients signing in at once with new values each time."""
    done = []
    end = time.monotonic() + seconds

    def client():
        while time.monotonic() < end:
            if sign_in(c.port)[0] is not None:
                done.append(1)
    threads = [threading.Thread(target=client) for _ in range(2)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    return len(done) / (time.monotonic() - start)


def settled_cpu(c):
    """The console's CPU time once it has stopped rising (within WAIT)."""
    last = cpu_seconds(c)
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        time.sleep(0.5)
        now = cpu_seconds(c)
        if now - last < 0.02:
            return now
        last = now
    return last


def ipv6_checks():
    """Inside a network namespace whose loopback answers for 2001:db8::/48: 300 connections from addresses of one
    /64 hold no more than one address's share, and their wrong passwords count for one address."""
    c = Console("::1")
    host = f"Host: [::1]:{c.port}"

    def connect(source):
        s = socket.socket(socket.AF_INET6)
        s.setsockopt(socket.IPPROTO_IPV6, 78, 1)  # IPV6_FREEBIND: any address of the routed prefix
        s.settimeout(PROMPT)
        s.bind((source, 0))
        s.connect(("::1", c.port))
        return s

    def ask(source, auth):
        s = connect(source)
        s.sendall(f"GET / HTTP/1.1\r\n{host}\r\nAuthorization: {auth}\r\nConnection: close\r\n\r\n".encode())
        got = s.recv(4096)
        s.close()
        return int(got[9:12]) if got.startswith(b"HTTP/1.1 ") else None

    held = [connect(f"2001:db8:0:1::{k:x}") for k in range(1, 301)]
    for s in held:
        s.sendall(f"GET / HTTP/1.1\r\n{host}\r\n".encode())
        s.setblocking(False)

    def cut():
        n = 0
        for s in held:
            try:
                n += s.recv(1, socket.MSG_PEEK) == b""
            except BlockingIOError:
                pass
            except OSError:
                n += 1
        return n
    # Looked at before their header's time is up: only the share can have cut them by then.
    start = time.monotonic()
    until(lambda: cut() >= 300 - 256 or time.monotonic() - start > 0.6, WAIT)
    got = cut()
    expect("IPv6: 300 connections from one /64 hold its share (256) and no more", 300 - 256 <= got <= 100,
           f"{got} cut within {time.monotonic() - start:.2f} s")
    expect("IPv6: a sign-in from another /64 beside them", ask("2001:db8:0:2::1", new_sign_in()) == 200)
    for s in held:
        s.close()
    wrong = "Basic " + base64.b64encode(f"{USER}:wrong".encode()).decode()
    answers = [ask(f"2001:db8:0:3::{k:x}", wrong) for k in range(1, 8)]
    expect("IPv6: wrong passwords from seven addresses of one /64 are throttled as one address's",
           answers[:5] == [401] * 5 and 429 in answers[5:], answers)
    expect("IPv6: another /64 is not held back", ask("2001:db8:0:4::1", wrong) == 401)
    expect("IPv6: stop", c.stop() == 0)


if IPV6:
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "-6", "route", "add", "local", "2001:db8::/48", "dev", "lo", "table", "local"]):
        if subprocess.run(command).returncode != 0:
            failures.append(f"the namespace: {' '.join(command)} failed")
    if not failures:
        ipv6_checks()
    shutil.rmtree(work)
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


ALL = (prompt, sign_in, late_body, spread_header)
flooded("half-open from 600 addresses", "half-open", addresses(1, 600), ALL)
# More addresses than slots and backlog together: a server held up a moment finds a burst of connections waiting
# to be accepted, more than it has slots.
flooded("half-open from 2000 addresses", "half-open", addresses(1, 2000), ALL)
flooded("half-open from one address", "half-open", ["127.0.0.1"] * 600, ALL)
flooded("a trickle from 600 addresses", "trickle", addresses(1, 600), (prompt, sign_in))
for ms in (5, 10, 19):
    flooded(f"a trickle every {ms} ms from 600 addresses", "trickle", addresses(1, 600), ALL, every=ms / 1000)
flooded("wrong passwords from 600 addresses", "guess", addresses(1, 600), (prompt, sign_in))
# Each guess from an address the console has not seen: nothing on record tells the flood from a user.
flooded("wrong passwords trickled from 2000 fresh addresses", "trickled guess", addresses(1, 2000), ALL, rate=71)

# Prompt wrong passwords from fresh addresses at three times what the console checks: no order can tell the user
# from the flood, and the user gets a fair share of the checks, at least half of it.
c = Console()
capacity = check_capacity(c)
c.stop()
rate = 3 * capacity
fair = capacity / rate
print(f"password checks: {capacity:.1f} a second; prompt guesses at {rate:.1f} a second", file=sys.stderr, flush=True)
flooded("prompt wrong passwords from fresh addresses at 3x the checks", "prompt guess",
        addresses(1, 10000) + addresses(3, 10000), (prompt, sign_in), rate=rate, share=fair / 2)

# Clients that send a wrong password and close at once, while checks run: their checks are not run. The CPU time
# a check costs is measured here, on sign-ins one at a time.
c = Console()
before = settled_cpu(c)
for _ in range(8):
    sign_in(c.port)
per_check = (settled_cpu(c) - before) / 8
gone = []
for k in range(60):
    s = socket.socket()
    s.bind((f"127.4.0.{k + 1}", 0))
    s.connect(("127.0.0.1", c.port))
    wrong = base64.b64encode(f"{USER}:gone-{k}".encode()).decode()
    s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {wrong}\r\n\r\n".encode())
    gone.append(s)
for s in gone:
    s.close()
spent = settled_cpu(c) - before - 8 * per_check
expect("60 clients that went run the checks of a few at most", spent < 10 * per_check,
       f"{spent:.2f} s of CPU, a check {per_check * 1000:.0f} ms")
expect("a sign-in after the clients went", sign_in(c.port)[0] is not None)
expect("stop after the clients went", c.stop() == 0)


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

# The IPv6 /64: in a user and network namespace of its own, where loopback can answer for a whole prefix.
ran = subprocess.run(["unshare", "--user", "--map-root-user", "--net", sys.executable, __file__, TOOL, "--ipv6"])
expect("the IPv6 checks in a network namespace", ran.returncode == 0, ran.returncode)

shutil.rmtree(work)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
