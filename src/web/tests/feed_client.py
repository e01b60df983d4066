#!/usr/bin/python3
"""WebSocket clients of the event feed, for the feed's socket tests.

    feed_client.py SCENARIO PORT

Raw scenarios speak RFC 6455 on the standard socket module, so that they can do what a library would refuse
(unmasked frames, oversized messages, reading nothing); the "ws_" scenarios use Debian's python3-websockets.
Each prints one line per finding on standard output and reads its cues from the test on standard input.
"""

import asyncio
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import time

SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def say(*words):
    print(*words, flush=True)


def cue():
    """Waits for the test's next line."""
    return sys.stdin.readline().strip()


def handshake(port, rcvbuf=None, extra=""):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: keep-alive, Upgrade\r\n"
               "Upgrade: WebSocket\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n"
               % (port, SAMPLE_KEY, extra)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(1)
        if not got:
            break
        head += got
    return s, head.decode("latin-1")


class Frames:
    """Reads frames off a raw socket."""

    def __init__(self, s):
        self.s = s
        self.buf = bytearray()

    def need(self, n):
        while len(self.buf) < n:
            try:
                got = self.s.recv(1 << 16)
            except ConnectionResetError:
                got = b""
            if not got:
                return False
            self.buf += got
        return True

    def next(self):
        """(opcode, payload), or None at the end of the stream."""
        if not self.need(2):
            return None
        b0, b1 = self.buf[0], self.buf[1]
        n, at = b1 & 0x7F, 2
        if n == 126:
            if not self.need(4):
                return None
            n, at = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            if not self.need(10):
                return None
            n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
        if not self.need(at + n):
            return None
        payload = bytes(self.buf[at:at + n])
        del self.buf[:at + n]
        return b0 & 0x0F, payload


def frame(opcode, payload, masked=True, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    mbit = 0x80 if masked else 0
    n = len(payload)
    if n < 126:
        head += bytes([mbit | n])
    elif n < 65536:
        head += bytes([mbit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def ends_without_close(frames):
    """Reads to the end; the kinds of what came, and whether a close frame was among them."""
    kinds, closed = {}, False
    while True:
        f = frames.next()
        if f is None:
            break
        kinds[f[0]] = kinds.get(f[0], 0) + 1
        closed = closed or f[0] == 8
    return kinds, closed


# ---- raw scenarios ----

def raw_handshake(port):
    s, head = handshake(port, extra="Sec-WebSocket-Protocol: chat, superchat\r\n")
    lines = head.split("\r\n")
    say("status", lines[0])
    for line in lines[1:]:
        if line:
            say("header", line)
    s.close()


def raw_pings(port):
    s, head = handshake(port)
    opened = time.monotonic()
    say("status", head.split("\r\n")[0])
    frames = Frames(s)
    for _ in range(2):
        f = frames.next()
        say("frame", f[0], len(f[1]), "after_ms", int((time.monotonic() - opened) * 1000))


def raw_missed_pings(port):
    # A small window: the session's send of a large row stays blocked until this client reads again.
    s, head = handshake(port, rcvbuf=4096)
    say("status", head.split("\r\n")[0])
    await_row(s)
    say("sending")
    cue()  # the test's word that several ping periods have passed
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    frames = Frames(s)
    first = frames.next()
    say("frame", first[0], len(first[1]))
    # What was due while the row was blocked comes at once, one ping per missed grid point: pings follow one
    # another until the first gap of half a period (the test gives the period in ms); pings on the grid come a
    # whole period apart.
    period = int(cue()) / 1000
    burst, s_timeout = 0, s.gettimeout()
    s.settimeout(None)
    while True:
        ready = frames.buf or select_readable(s, period / 2)
        if not ready:
            break
        f = frames.next()
        if f is None or f[0] != 9:
            break
        burst += 1
    s.settimeout(s_timeout)
    say("pings_at_once", burst)


def await_row(s):
    """Takes the pings sent before the row, and returns once the row's first bytes are here: the session is
    inside the send that this client's small window holds up."""
    while True:
        head = s.recv(2, socket.MSG_PEEK)
        if len(head) < 2:
            continue
        if head[0] & 0x0F != 9:
            return
        s.recv(2 + (head[1] & 0x7F))


def select_readable(s, seconds):
    import select
    r, _, _ = select.select([s], [], [], seconds)
    return bool(r)


def raw_refused_input(port):
    """Each case on its own connection: what the browser sends, then whether the session ended."""
    cases = [
        ("unmasked_text", frame(1, b"hi", masked=False), True),
        ("oversized_frame", frame(2, b"x" * (65536 + 1)), True),
        ("oversized_message", frame(2, b"x" * 40000, fin=False) + frame(0, b"y" * 30000), True),
        ("largest_message", frame(2, b"x" * 65536), False),
        ("text_binary_ping_pong", frame(1, b"a") + frame(2, b"b") + frame(9, b"p") + frame(10, b"q"), False),
    ]
    for name, data, ends in cases:
        s, head = handshake(port)
        s.sendall(data)
        if ends:
            # Nothing else is due before the event, so something to read means the session has taken in what
            # was sent and is failing the connection; only then is the event published.
            select_readable(s, 20)
        say("sent", name)
        cue()  # the test has published an event
        frames = Frames(s)
        kinds = []
        while True:
            f = frames.next()
            if f is None:
                kinds.append("end")
                break
            kinds.append(str(f[0]))
            if f[0] == 1:
                break
        say("case", name, " ".join(kinds))
        s.close()
        cue()  # the session has ended


def raw_stalled(port):
    s, head = handshake(port, rcvbuf=4096)
    say("status", head.split("\r\n")[0])
    await_row(s)
    say("sending")
    cue()  # the session is gone (or the console stopped)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    kinds, closed = ends_without_close(Frames(s))
    say("ended", "close_frame" if closed else "no_close_frame")


def raw_gone_early(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, SAMPLE_KEY)).encode())
    say("sent")
    cue()  # the subscription is being taken
    # A reset, not an orderly close: the answer's write fails.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    say("gone")


def raw_limit(port):
    held = []
    for _ in range(2):
        s, head = handshake(port)
        held.append(s)
        say("status", head.split("\r\n")[0])
    s, head = handshake(port)
    status = head.split("\r\n")[0]
    body = b""
    length = [int(l.split(":")[1]) for l in head.split("\r\n") if l.lower().startswith("content-length:")]
    while length and len(body) < length[0]:
        body += s.recv(length[0] - len(body))
    say("status", status, body.decode())
    s.close()
    held.pop().close()
    cue()  # the first session has ended
    s, head = handshake(port)
    say("status", head.split("\r\n")[0])


# ---- python3-websockets scenarios ----

def decode_binary(data):
    kind = data[0]
    if kind == 1:
        seq, = struct.unpack_from("<Q", data, 1)
        r, = struct.unpack_from("<H", data, 9)
        radio = data[11:11 + r].decode()
        c, = struct.unpack_from("<H", data, 11 + r)
        channel = data[13 + r:13 + r + c].decode()
        rest = data[13 + r + c:]
        pcm = list(struct.unpack("<%dh" % (len(rest) // 2), rest))
        return {"type": "audio", "radio_id": radio, "channel_id": channel, "seq": seq, "pcm": pcm}
    if kind == 2:
        seq, center, span = struct.unpack_from("<QQI", data, 1)
        r, = struct.unpack_from("<H", data, 21)
        radio = data[23:23 + r].decode()
        rest = data[23 + r:]
        bins = [None if b != b else b for b in struct.unpack("<%df" % (len(rest) // 4), rest)]
        return {"type": "waterfall", "radio_id": radio, "seq": seq, "center_hz": center, "span_hz": span,
                "bins": bins}
    raise ValueError("unknown kind %d" % kind)


async def ws_messages(port):
    import websockets
    async with websockets.connect("ws://127.0.0.1:%d/api/events" % port, max_size=None) as ws:
        say("open")
        while True:
            try:
                m = await ws.recv()
            except websockets.ConnectionClosed as e:
                say("closed", e.code)
                return
            if isinstance(m, bytes):
                say("binary", json.dumps(decode_binary(m), separators=(",", ":"), ensure_ascii=False))
            else:
                say("text", m)


async def ws_client_close(port):
    import websockets
    ws = await websockets.connect("ws://127.0.0.1:%d/api/events" % port)
    say("open")
    cue()
    await ws.close()
    say("closed", ws.close_code, "clean" if ws.close_code == 1000 else "unclean")


def main():
    scenario, port = sys.argv[1], int(sys.argv[2])
    if scenario.startswith("ws_"):
        asyncio.run(globals()[scenario](port))
    else:
        globals()["raw_" + scenario](port)


if __name__ == "__main__":
    main()
