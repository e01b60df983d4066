#!/usr/bin/python3
"""Drives the file, path, voice-tuning and preset methods of console-serve on 127.0.0.1 over real HTTP, on real
scratch folders: check_path, read_jsonl, list_calls, list_output_files, the four tuning methods on real speech
(espeak-ng and sox at 8 kHz), the five preset methods with "presets_changed" read from the event feed, and a
bounded randomised run of paths, names and imports that must always answer with one of the system's messages and
write nothing outside the user preset folder. The unwritable-folder and unreadable-file checks run a second
console as an unprivileged user (setpriv), since the tests run as root.

usage: check_rpc_files.py CONSOLE_SERVE SHIPPED_PRESETS_DIR
"""
import base64
import http.client
import json
import os
import queue
import random
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading

import console_kit

TOOL = sys.argv[1]
SHIPPED = sys.argv[2]
WAIT = 30  # seconds: a bound for every blocking wait, never a pause
JSON = "application/json"
failures = []


def expect(name, ok, detail=""):
    print(f"{name}: {'ok' if ok else 'FAILED'}", file=sys.stderr, flush=True)
    if not ok:
        failures.append(f"{name}: {detail!r}"[:2000])


def jtext(s):
    return json.dumps(s, ensure_ascii=False, separators=(",", ":")).encode()


work = tempfile.mkdtemp(prefix="console-rpc-files-")
os.chmod(work, 0o755)
out_dir = os.path.join(work, "out")
data_dir = os.path.join(work, "data")
std_dir = os.path.join(work, "std")
for d in (out_dir, data_dir, std_dir):
    os.makedirs(d)
shutil.copy(os.path.join(SHIPPED, "sample-plan.toml"), std_dir)


class Console:
    def __init__(self, args, env=None, prefix=()):
        e = dict(os.environ)
        e["TZ"] = "UTC"
        if env:
            e.update(env)
        try:
            self.proc, (self.port,) = console_kit.start(
                list(prefix) + [TOOL, "--hosts", "127.0.0.1", "--port", "0"] + args, env=e)
        except RuntimeError as err:
            print(err, file=sys.stderr)
            sys.exit(1)
        self.conn = None

    def call(self, name, params):
        """One POST on a kept-alive connection; (status, body bytes)."""
        body = params if isinstance(params, bytes) else json.dumps(params, ensure_ascii=False).encode()
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
            try:
                self.conn.request("POST", "/api/rpc/" + name, body=body, headers={"Content-Type": JSON})
                r = self.conn.getresponse()
                data = r.read()
                if r.getheader("Content-Type") != JSON:
                    failures.append(f"{name}: Content-Type {r.getheader('Content-Type')}")
                return r.status, data
            except (http.client.HTTPException, ConnectionError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def stop(self):
        if self.conn:
            self.conn.close()
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            failures.append("console-serve did not stop")


class Feed:
    """The event feed on a raw socket: every text message goes to a queue."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\n"
                        f"Upgrade: websocket\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.s.recv(1)
            if not chunk:
                raise ConnectionError("feed closed during the handshake")
            head += chunk
        self.ok = head.startswith(b"HTTP/1.1 101")
        self.q = queue.Queue()
        self.s.settimeout(None)
        threading.Thread(target=self.run, daemon=True).start()

    def exact(self, n):
        b = b""
        while len(b) < n:
            c = self.s.recv(n - len(b))
            if not c:
                raise ConnectionError
            b += c
        return b

    def run(self):
        try:
            while True:
                h = self.exact(2)
                n = h[1] & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self.exact(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self.exact(8))[0]
                payload = self.exact(n)
                if h[0] & 0x0F == 1:
                    self.q.put(payload.decode())
                elif h[0] & 0x0F == 8:
                    return
        except (OSError, ConnectionError):
            return

    def drain(self):
        while not self.q.empty():
            self.q.get_nowait()

    def wait_for(self, text):
        """True once `text` arrives (other events are passed over); False when the bound runs out."""
        try:
            while True:
                if self.q.get(timeout=WAIT) == text:
                    return True
        except queue.Empty:
            return False

    def close(self):
        self.s.close()


def snapshot(root, skip):
    """Every path below root with its size and mtime, except below the folders in skip."""
    found = {}
    for base, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(base, d) not in skip]
        for n in dirs + files:
            p = os.path.join(base, n)
            st = os.lstat(p)
            found[p] = (stat.S_IFMT(st.st_mode), st.st_size if not stat.S_ISDIR(st.st_mode) else 0, st.st_mtime_ns)
    return found


con = Console(["--output", out_dir, "--data", data_dir, "--presets", std_dir])
call = con.call

# ================= check_path =================
plain = os.path.join(work, "plain")
with open(plain, "w") as f:
    f.write("x")
rec = os.path.join(work, "rec.cu8")
with open(rec, "wb") as f:
    f.write(bytes(range(256)))
os.mkdir(os.path.join(work, "folder"))
os.symlink(rec, os.path.join(work, "rec-link.cu8"))
os.symlink(os.path.join(work, "folder"), os.path.join(work, "folder-link"))
os.mkfifo(os.path.join(work, "pipe.cu8"))
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.bind(os.path.join(work, "sock.cu8"))
os.mkdir(os.path.join(work, "n" * 255))

ENTER, BADCHAR, ABSOLUTE = "パスを入力してください", "パスに使えない文字が含まれています", "絶対パスで入力してください"
TOO_LONG = "フォルダの名前が長すぎます（1 つの名前は 255 バイトまで）"
NOT_DIR, NOT_FILE = "フォルダではありません: ", "ファイルではありません"
cases = [
    # (path, kind, message or None for accepted)
    ("   ", "dir", ENTER), ("   ", "cu8", ENTER), ("\u3000", "dir", ENTER), ("\u3000", "cu8", ENTER),
    ("", "dir", ENTER), ("\t\n", "cu8", ENTER),
    (work + "/a\u0000b", "dir", BADCHAR), ("\u0000", "cu8", BADCHAR),
    (" " + work, "dir", ABSOLUTE), ("captures", "dir", ABSOLUTE), ("./captures", "cu8", ABSOLUTE),
    ("C:\\data", "dir", ABSOLUTE), ("\\data", "dir", ABSOLUTE),
    # Only blank paths count as empty; a blank after a real path is part of it.
    (work + " ", "dir", None),
    (work + "/" + "a" * 256, "dir", TOO_LONG), (work + "/" + "a" * 255, "dir", None),
    (work + "/" + "n" * 255, "dir", None), (work + "/" + "あ" * 85, "dir", None),
    (work + "/" + "あ" * 85 + "a", "dir", TOO_LONG), (work + "/" + "a" * 256 + "/x", "dir", TOO_LONG),
    (work + "/new/deeper", "dir", None), (work + "/new/../x/./y", "dir", None), ("/", "dir", None),
    (plain, "dir", NOT_DIR + plain), (plain + "/x/y", "dir", NOT_DIR + plain),
    (os.path.join(work, "folder-link"), "dir", NOT_DIR + os.path.join(work, "folder-link")),
    (os.path.join(work, "folder"), "dir", None),
    (rec, "cu8", None), (os.path.join(work, "missing.cu8"), "cu8", "ファイルが見つかりません"),
    (os.path.join(work, "folder"), "cu8", NOT_FILE), (os.path.join(work, "rec-link.cu8"), "cu8", NOT_FILE),
    (os.path.join(work, "pipe.cu8"), "cu8", NOT_FILE), (os.path.join(work, "sock.cu8"), "cu8", NOT_FILE),
    ("/dev/null", "cu8", NOT_FILE), (plain + "/below.cu8", "cu8", "ファイルが見つかりません"),
]
for path, kind, want in cases:
    st, body = call("check_path", {"path": path, "kind": kind})
    good = (st, body) == ((200, b"null") if want is None else (422, jtext(want)))
    expect(f"check_path {kind} {path[:60]!r}", good, (st, body.decode()[:200], want))
leftovers = [n for base, dirs, files in os.walk(work) for n in dirs + files if n.startswith(".orvek-check-")]
expect("no probe folder left", leftovers == [], leftovers)
expect("a missing folder is only checked, not made", not os.path.exists(os.path.join(work, "new")))
st, body = call("check_path", {"path": work, "kind": "file"})
expect("check_path kind outside the two words is a 400", st == 400, (st, body))

# An unprivileged console: permission bits are what stop it (root passes them all).
ro = os.path.join(work, "ro")
os.mkdir(ro)
locked = os.path.join(work, "locked.cu8")
with open(locked, "wb") as f:
    f.write(b"\x80" * 64)
os.chmod(locked, 0o000)
os.chmod(ro, 0o555)
plain_dir = tempfile.mkdtemp(prefix="console-rpc-files-nobody-")
os.chmod(plain_dir, 0o777)
prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
nobody = Console(["--output", plain_dir], env={"TMPDIR": plain_dir}, prefix=prefix)
for path, kind, want in [
    (ro, "dir", "書き込めないフォルダです: " + ro),
    (ro + "/new/deeper", "dir", "書き込めないフォルダです: " + ro),
    (locked, "cu8", "ファイルを読めません"),
    (rec, "cu8", None),
    (plain_dir + "/fresh", "dir", None),
]:
    st, body = nobody.call("check_path", {"path": path, "kind": kind})
    good = (st, body) == ((200, b"null") if want is None else (422, jtext(want)))
    expect(f"unprivileged check_path {kind} {path[-30:]!r}", good, (st, body.decode(), want))
nobody.stop()
shutil.rmtree(plain_dir, ignore_errors=True)
os.chmod(ro, 0o755)

# ================= read_jsonl =================
events = "2026-12-15_CH1.events.jsonl"
with open(os.path.join(out_dir, events), "wb") as f:
    f.write(b"\nabc\n" + "東京\n".encode() + b"tail-without-end")
size = os.path.getsize(os.path.join(out_dir, events))
with open(os.path.join(out_dir, "2026-12-15_CH2.frames.jsonl"), "wb") as f:
    f.write(b'{"a":1}\n{"b":2}\n')
big = "2026-12-15_stats.jsonl"
CAP = 16_777_216
with open(os.path.join(out_dir, big), "wb") as f:
    f.write(b"x" * (CAP - 1) + b"\n" + b"y" * CAP + b"\n")
os.makedirs(os.path.join(out_dir, "replay"))
with open(os.path.join(out_dir, "replay", "2026-12-15_CH1.events.jsonl"), "wb") as f:
    f.write(b"replayed\n")
os.symlink(os.path.join(out_dir, events), os.path.join(out_dir, "2026-12-15_LNK.events.jsonl"))
os.mkdir(os.path.join(out_dir, "2026-12-15_DIR.events.jsonl"))
with open(os.path.join(work, "config-outside.jsonl"), "w") as f:
    f.write("secret\n")

TOO_LONG_LINE = "1 行が長すぎて読めません（上限 {} バイト）"
UNREADABLE = "このファイルは読めません"
U64 = 2 ** 64 - 1


def chunk(lines, nxt):
    return jtext({"lines": lines, "next_offset": nxt})


for name, offset, limit, want_st, want in [
    (events, 0, 0, 200, chunk([""], 1)),               # a limit of 0 reads one byte: the lone line end
    (events, 1, 0, 422, jtext(TOO_LONG_LINE.format(1))),
    (events, 1, 1, 422, jtext(TOO_LONG_LINE.format(1))),
    (events, 0, 4096, 200, chunk(["", "abc", "東京"], 12)),
    (events, 0, 5, 200, chunk(["", "abc"], 5)),
    (events, 0, 4, 200, chunk([""], 1)),
    (events, 5, 4096, 200, chunk(["東京"], 12)),
    (events, 12, 4096, 200, chunk([], 12)),            # the trailing line without its line end waits
    (events, size, 4096, 200, chunk([], None)),
    (events, size + 1, 4096, 200, chunk([], None)),
    (events, U64, U64, 200, chunk([], None)),
    ("2026-12-15_CH2.frames.jsonl", 0, 4096, 200, chunk(['{"a":1}', '{"b":2}'], None)),
    ("2026-12-15_CH2.frames.jsonl", 0, 8, 200, chunk(['{"a":1}'], 8)),
    ("replay/2026-12-15_CH1.events.jsonl", 0, 4096, 200, chunk(["replayed"], None)),
    (big, CAP, U64, 422, jtext(TOO_LONG_LINE.format(CAP))),   # the limit is capped at 16 MiB
    (big, CAP, CAP + 1, 422, jtext(TOO_LONG_LINE.format(CAP))),
    (big, CAP + 1, U64, 200, chunk(["y" * (CAP - 1)], None)),  # a line end as the cap's last byte
]:
    st, body = call("read_jsonl", {"name": name, "offset": offset, "maxBytes": limit})
    expect(f"read_jsonl {name[-28:]} {offset} {limit}", (st, body) == (want_st, want), (st, body[:200], want[:200]))
st, body = call("read_jsonl", {"name": big, "offset": 0, "maxBytes": U64})
expect("read_jsonl a 16 MiB page", st == 200 and json.loads(body) == {"lines": ["x" * (CAP - 1)], "next_offset": CAP},
       (st, body[:100]))

for name in ["../config.json", "../data/config.json", os.path.join(out_dir, events), "/etc/passwd",
             "2026-12-15_LNK.events.jsonl", "2026-12-15_DIR.events.jsonl", "replay/../" + events,
             "./" + events, events + "/", "replay\\" + events, "2026-12-15_CH1_voice_120000.wav",
             "config-outside.jsonl", "../config-outside.jsonl", "", "replay/replay/" + events, events + "\u0000"]:
    st, body = call("read_jsonl", {"name": name, "offset": 0, "maxBytes": 4096})
    expect(f"read_jsonl refuses {name[-40:]!r}", (st, body) == (422, jtext(UNREADABLE)), (st, body))
st, body = call("read_jsonl", {"name": "2026-12-15_GONE.events.jsonl", "offset": 0, "maxBytes": 4096})
expect("read_jsonl of a missing output file names the reason",
       st == 422 and json.loads(body).startswith("ファイルを読めませんでした: "), (st, body))
# The replay folder as a link is not followed.
os.rename(os.path.join(out_dir, "replay"), os.path.join(work, "replay-real"))
os.symlink(os.path.join(work, "replay-real"), os.path.join(out_dir, "replay"))
st, body = call("read_jsonl", {"name": "replay/2026-12-15_CH1.events.jsonl", "offset": 0, "maxBytes": 4096})
expect("read_jsonl through a linked replay folder", (st, body) == (422, jtext(UNREADABLE)), (st, body))
os.unlink(os.path.join(out_dir, "replay"))
os.rename(os.path.join(work, "replay-real"), os.path.join(out_dir, "replay"))

# The command a user types.
p = subprocess.run(["curl", "-s", "-H", "Content-Type: application/json", "-d",
                    '{"name":"2026-12-15_CH2.frames.jsonl","offset":0,"maxBytes":4096}',
                    f"http://127.0.0.1:{con.port}/api/rpc/read_jsonl"], capture_output=True, timeout=WAIT)
expect("curl read_jsonl prints the lines",
       p.returncode == 0 and p.stdout == b'{"lines":["{\\"a\\":1}","{\\"b\\":2}"],"next_offset":null}', p)

# ================= list_calls and list_output_files =================
def sox_wav(path, seconds):
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", path, "synth",
                    str(seconds), "sine", "440"], check=True, timeout=WAIT)


sox_wav(os.path.join(out_dir, "2026-12-15_v1_voice_120000.wav"), 1.5)
sox_wav(os.path.join(out_dir, "2026-12-15_v1_voice_120000_2.wav"), 0.25)
sox_wav(os.path.join(out_dir, "2026-12-15_v1_voice_013000.wav"), 2)      # after midnight, before the 03:00 boundary
sox_wav(os.path.join(out_dir, "2026-12-14_v1_voice_120000.wav"), 1)
sox_wav(os.path.join(out_dir, "replay", "2026-12-15_v1_voice_120500.wav"), 0.5)
sox_wav(os.path.join(out_dir, "2026-12-15_v1_voice_1200.wav"), 1)          # not a recorder name
with open(os.path.join(out_dir, "2026-12-15_v1.events.jsonl"), "w") as f:
    for ts, kind, train in [("2026-12-15T11:59:55Z", "call", "123M"), ("2026-12-15T12:00:01.5Z", "call_setup", "456M"),
                            ("2026-12-15T12:00:30Z", "call", "999M"), ("2026-12-15T12:00:05Z", "text", "777M"),
                            ("2026-12-16T01:30:05Z", "call_radio", "88"), ("2026-12-15T12:00:02Z", "call", "123M")]:
        f.write(json.dumps({"ts": ts, "kind": kind, "detail": {"train_no": train}}) + "\n")

st, body = call("list_calls", {"businessDay": "2026-12-15", "replay": False})
calls = json.loads(body) if st == 200 else None
want = [
    {"name": "2026-12-15_v1_voice_013000.wav", "channel": "v1", "started_at": "2026-12-16T01:30:00+00:00",
     "duration_sec": 2.0, "train_nos": ["88"]},
    {"name": "2026-12-15_v1_voice_120000.wav", "channel": "v1", "started_at": "2026-12-15T12:00:00+00:00",
     "duration_sec": 1.5, "train_nos": ["123M", "456M"]},
    {"name": "2026-12-15_v1_voice_120000_2.wav", "channel": "v1", "started_at": "2026-12-15T12:00:00+00:00",
     "duration_sec": 0.25, "train_nos": ["123M", "456M"]},
]
expect("list_calls of a day, by the recorder's names", st == 200 and sorted(calls, key=lambda c: c["name"]) == want,
       (st, body))
st, body = call("list_calls", {"businessDay": "2026-12-15", "replay": True})
expect("list_calls of the replay folder apart", st == 200 and [c["name"] for c in json.loads(body)] ==
       ["replay/2026-12-15_v1_voice_120500.wav"], (st, body))
for day in ["2024-1-5", "", "2026-12-15x", "2026/12/15", "2026-13-01", "2026-12-16"]:
    st, body = call("list_calls", {"businessDay": day, "replay": False})
    expect(f"list_calls {day!r} is empty", (st, body) == (200, b"[]"), (st, body))
st, body = call("list_output_files", {})
names = [f["name"] for f in json.loads(body)] if st == 200 else []
expect("list_output_files lists the recorder's files only",
       st == 200 and "2026-12-15_v1_voice_1200.wav" not in names and "2026-12-15_LNK.events.jsonl" not in names
       and "2026-12-15_DIR.events.jsonl" not in names and "replay/2026-12-15_v1_voice_120500.wav" in names
       and events in names and big in names, (st, names))

# ================= voice tuning =================
def ramp(n):
    return [int(12000 * ((i * 37) % 200 - 100) / 100) for i in range(n)]


speech_wav = os.path.join(work, "speech.wav")
speech_raw = os.path.join(work, "speech.raw")
subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", speech_wav,
                "Train one two three four, this is the dispatcher calling, please answer on channel five"],
               check=True, timeout=WAIT, capture_output=True)
subprocess.run(["sox", speech_wav, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                speech_raw], check=True, timeout=WAIT)
with open(speech_raw, "rb") as f:
    raw_bytes = f.read()
speech = list(struct.unpack(f"<{len(raw_bytes) // 2}h", raw_bytes))
expect("espeak-ng speech of several seconds", len(speech) > 3 * 8000, len(speech))

st, body = call("get_voice_tuning", {})
defaults = json.loads(body)
expect("get_voice_tuning: twelve keys in order", st == 200 and list(defaults) ==
       ["auto", "agc_enabled", "target_dbfs", "max_boost_db", "speed", "gate_dbfs", "fixed_gain_db",
        "noise_reduction", "low_cut_hz", "high_cut_hz", "presence_db", "compression"], (st, body))
sent = {"auto": False, "agc_enabled": True, "target_dbfs": -100, "max_boost_db": 99.5, "speed": "fast",
        "gate_dbfs": 0, "fixed_gain_db": -50, "noise_reduction": 150, "low_cut_hz": 60, "high_cut_hz": 3950,
        "presence_db": 3.5, "compression": -1}
sanitised = {"auto": False, "agc_enabled": True, "target_dbfs": -30.0, "max_boost_db": 36.0, "speed": "fast",
             "gate_dbfs": -30.0, "fixed_gain_db": -12.0, "noise_reduction": 100.0, "low_cut_hz": 100.0,
             "high_cut_hz": 4000.0, "presence_db": 3.5, "compression": 0.0}
st, body = call("set_voice_tuning", {"params": sent})
expect("set_voice_tuning answers null", (st, body) == (200, b"null"), (st, body))
st, body = call("get_voice_tuning", {})
expect("get_voice_tuning reads back the sanitised values", st == 200 and json.loads(body) == sanitised, body)
tuning_file = os.path.join(data_dir, "voice_tuning.json")
with open(tuning_file) as f:
    on_disk = f.read()
expect("voice_tuning.json holds the sanitised values", '"max_boost_db": 36' in on_disk.replace('36.0', '36')
       or '"max_boost_db":36' in on_disk.replace('36.0', '36'), on_disk)
st, body = call("set_voice_tuning", {"params": {**sent, "speed": "slower"}})
expect("set_voice_tuning with an unknown speed is a 400", st == 400, (st, body))
st, body = call("clear_channel_gains", {})
expect("clear_channel_gains with nothing learned", (st, body) == (200, b"null"), (st, body))

# A folder in the file's place: both writes fail, the set values are in effect all the same.
os.unlink(tuning_file)
os.mkdir(tuning_file)
second = {**sanitised, "speed": "slow", "presence_db": 6.0, "target_dbfs": -25.0}
st, body = call("set_voice_tuning", {"params": second})
expect("set_voice_tuning with voice_tuning.json unwritable is a 422 message",
       st == 422 and isinstance(json.loads(body), str) and json.loads(body) != "", (st, body))
st, body = call("get_voice_tuning", {})
expect("…and its values are in effect", st == 200 and json.loads(body) == second, body)
st, body = call("clear_channel_gains", {})
expect("clear_channel_gains with voice_tuning.json unwritable is a 422 message",
       st == 422 and isinstance(json.loads(body), str) and json.loads(body) != "", (st, body))
os.rmdir(tuning_file)
st, body = call("set_voice_tuning", {"params": defaults})
expect("set_voice_tuning writes again once the folder is gone", (st, body) == (200, b"null") and
       os.path.isfile(tuning_file), (st, body))


def preview(session, pcm, reset=False, bypass=False, last=False, channel=None):
    return call("tuning_preview", {"req": {"session": session, "reset": reset, "channel": channel, "pcm": pcm,
                                           "bypass": bypass, "last": last}})


st, body = preview("limit", speech[:8000])
expect("tuning_preview of 8000 samples", st == 200 and len(json.loads(body)["pcm"]) == 8000, (st, body[:100]))
st, body = preview("limit", speech[:8001])
expect("tuning_preview of 8001 samples", (st, body) == (422, jtext("pcm は 8000 サンプルまでです")), (st, body))
st, body = preview("京" * 64, speech[:800])
expect("a session of 64 Japanese characters (192 bytes)", st == 200, (st, body[:100]))
st, body = preview("京" * 65, speech[:800])
expect("a session of 65 characters", (st, body) == (422, jtext("session の名前は 64 文字までです")), (st, body))
st, body = preview("x" * 65, [])
expect("a session of 65 ASCII characters", (st, body) == (422, jtext("session の名前は 64 文字までです")), (st, body))
st, body = preview("bad", [40000])
expect("a sample outside 16 bits is a 400", st == 400, (st, body))

chunk_a, chunk_b = speech[8000:16000], speech[16000:24000]
st, body = preview("bypass", chunk_a, bypass=True)
res = json.loads(body) if st == 200 else {}
expect("bypass returns the exact input with the chain's levels",
       st == 200 and res["pcm"] == chunk_a and list(res) == ["pcm", "inputDb", "gainDb", "outputDb"] and
       all(isinstance(res[k], (int, float)) for k in ("inputDb", "gainDb", "outputDb")), (st, body[:200]))
st, body = preview("processed", chunk_a)
res = json.loads(body) if st == 200 else {}
expect("the chain changes speech and keeps its length", st == 200 and len(res["pcm"]) == 8000 and
       res["pcm"] != chunk_a, (st, body[:100]))
st, body = preview("processed", chunk_b, last=True)
expect("last adds the 256-sample tail", st == 200 and len(json.loads(body)["pcm"]) == 8000 + 256, (st, body[:100]))

# Four sessions are kept; the fifth made evicts the oldest. A kept session continues its chain, so the same chunk
# gives what its first run gave; an evicted one starts afresh.
st, first_b = preview("A", chunk_a, reset=True)
st, cont_b = preview("A", chunk_b)
_, fresh_b = preview("fresh", chunk_b, reset=True)
expect("a continued chain differs from a fresh one", json.loads(cont_b)["pcm"] != json.loads(fresh_b)["pcm"])
for s in ("B", "C", "D"):
    preview(s, chunk_a, reset=True)   # "fresh" is evicted by D's arrival... then A by E's
preview("E", chunk_a, reset=True)
_, b_cont = preview("B", chunk_b)
expect("a kept session continues its chain", json.loads(b_cont)["pcm"] == json.loads(cont_b)["pcm"])
_, a_again = preview("A", chunk_b)
expect("the oldest session was evicted by the fifth", json.loads(a_again)["pcm"] == json.loads(fresh_b)["pcm"])

# ================= presets =================
feed = Feed(con.port)
expect("the event feed opens", feed.ok)
CHANGED = '{"type":"presets_changed"}'
body_of = {"label": "Tokyo 1", "center_hz": 158000000, "tables": "orv-std",
           "channels": [{"id": "d1", "name": "下り", "freq_hz": 158125000, "direction": "down", "kind": "data",
                         "pair": None, "group": "東京"}]}
user_dir = os.path.join(data_dir, "presets")


def ids(body):
    return [p["id"] for p in json.loads(body)["presets"]]


st, body = call("get_presets", {})
expect("get_presets lists the standard preset", st == 200 and ids(body) == ["sample-plan"] and
       json.loads(body)["presets"][0]["origin"] == "standard", (st, body[:200]))
for label, want_id in [("Tokyo 1", "user-tokyo1"), ("Tokyo 1", "user-tokyo1-2"), ("東京　臨時", "user-preset"),
                       ("東京", "user-preset-2"), ("sample-plan", "user-sampleplan"), ("../../x", "user-x")]:
    feed.drain()
    st, body = call("save_preset", {"id": None, "body": {**body_of, "label": label}})
    ok = st == 200 and json.loads(body)["id"] == want_id and list(json.loads(body)) == ["id", "presets", "skipped"]
    expect(f"save_preset new {label!r} -> {want_id}", ok and want_id in ids(body), (st, body[:200]))
    expect(f"…saved as {want_id}.toml", os.path.isfile(os.path.join(user_dir, want_id + ".toml")))
    expect(f"…announced", feed.wait_for(CHANGED))
feed.drain()
st, body = call("save_preset", {"id": "user-tokyo1", "body": {**body_of, "label": "Tokyo 1 改"}})
expect("save_preset over an existing user preset", st == 200 and json.loads(body)["id"] == "user-tokyo1" and
       any(p["id"] == "user-tokyo1" and p["label"] == "Tokyo 1 改" for p in json.loads(body)["presets"]), body[:200])
expect("…announced", feed.wait_for(CHANGED))
for pid, msg in [("sample-plan", "標準プリセットは変更できません"), ("nope", "プリセットが見つかりません: nope"),
                 ("../x", "プリセットが見つかりません: ../x")]:
    st, body = call("save_preset", {"id": pid, "body": body_of})
    expect(f"save_preset id {pid!r} refused", (st, body) == (422, jtext([{"channel": None, "message": msg}])),
           (st, body))
bad_body = {**body_of, "channels": body_of["channels"] + [dict(body_of["channels"][0])]}
st, body = call("save_preset", {"id": None, "body": bad_body})
errs = json.loads(body) if st == 422 else []
expect("save_preset with a repeated channel row names the row", st == 422 and any(e["channel"] == 1 for e in errs),
       (st, body))

# Import.
sample_text = open(os.path.join(std_dir, "sample-plan.toml"), encoding="utf-8").read()
my_text = "# my own plan\n" + sample_text.replace("サンプルプラン（試験信号）", "My Plan")
feed.drain()
st, body = call("import_preset_text", {"fileName": "My Plan.toml", "text": my_text, "overwrite": False})
expect("import My Plan.toml -> myplan", st == 200 and json.loads(body)["id"] == "myplan", (st, body[:200]))
expect("…announced", feed.wait_for(CHANGED))
expect("…stored byte for byte", open(os.path.join(user_dir, "myplan.toml"), encoding="utf-8").read() == my_text)
st, body = call("import_preset_text", {"fileName": "My Plan.toml", "text": my_text + "\n", "overwrite": False})
expect("import again without overwrite", (st, body) == (422, jtext({"code": "exists", "id": "myplan"})), (st, body))
st, body = call("import_preset_text", {"fileName": "My Plan.toml", "text": my_text + "# v2\n", "overwrite": True})
expect("import again with overwrite", st == 200 and
       open(os.path.join(user_dir, "myplan.toml"), encoding="utf-8").read() == my_text + "# v2\n", (st, body[:100]))
expect("…announced", feed.wait_for(CHANGED))
st, body = call("import_preset_text", {"fileName": "sample-plan.toml", "text": my_text, "overwrite": False})
expect("import under a standard id gets user-", st == 200 and json.loads(body)["id"] == "user-sample-plan",
       (st, body[:100]))
for fname, want_id in [("../../../evil.toml", "evil"), ("/etc/cron.d/x.toml", "x"), ("..\\..\\win.toml", "win"),
                       ("..", "user-preset"), (".toml", "toml"), ("日本語.toml", "user-preset")]:
    st, body = call("import_preset_text", {"fileName": fname, "text": my_text, "overwrite": True})
    expect(f"import {fname!r} lands in the user folder as {want_id}", st == 200 and json.loads(body)["id"] == want_id
           and os.path.isfile(os.path.join(user_dir, want_id + ".toml")), (st, body[:100]))
st, body = call("import_preset_text", {"fileName": "broken.toml", "text": "label = \n", "overwrite": True})
expect("import of a text that is no preset", st == 422 and json.loads(body)["code"] == "invalid" and
       list(json.loads(body)) == ["code", "message"], (st, body))
expect("…writes nothing", not os.path.exists(os.path.join(user_dir, "broken.toml")))

# Export.
st, body = call("export_preset_text", {"id": "sample-plan"})
expect("export of a standard preset is its file byte for byte",
       st == 200 and json.loads(body) == {"fileName": "sample-plan.toml", "text": sample_text} and
       json.loads(body)["text"].encode() == open(os.path.join(std_dir, "sample-plan.toml"), "rb").read(), body[:200])
st, body = call("export_preset_text", {"id": "myplan"})
expect("export of a user preset", st == 200 and json.loads(body)["text"] == my_text + "# v2\n", body[:100])
st, body = call("export_preset_text", {"id": "../std/sample-plan"})
expect("export of an id that names no preset", (st, body) == (422, jtext("プリセットが見つかりません: ../std/sample-plan")),
       (st, body))

# Delete: refused while the saved configuration uses it.
st, body = call("load_config_cmd", {})
cfg = json.loads(body)
radio = {"id": "r1", "label": "A", "device": {"type": "cu8", "path": rec}, "center_hz": 158000000,
         "sample_rate": 2048000, "ppm": 0.0, "gain": {"type": "none"}, "gain_auto": False, "preset": "user-tokyo1",
         "monitored": []}
cfg["radios"] = [radio, {**radio, "id": "r2", "label": "B"}, {**radio, "id": "r3", "label": "", "preset": "myplan"}]
st, body = call("save_config_cmd", {"config": cfg})
expect("a configuration with receivers on the presets is saved", (st, body) == (200, b"null"), (st, body))
st, body = call("delete_preset", {"id": "user-tokyo1"})
expect("delete of a preset two receivers use", (st, body) == (422, jtext("無線機「A、B」が使っているので削除できません")),
       (st, body))
st, body = call("delete_preset", {"id": "myplan"})
expect("a receiver without a label is named by its id", (st, body) == (422, jtext("無線機「r3」が使っているので削除できません")),
       (st, body))
expect("…deletes nothing", os.path.isfile(os.path.join(user_dir, "user-tokyo1.toml")))
for pid, msg in [("sample-plan", "標準プリセットは変更できません"), ("gone", "プリセットが見つかりません: gone")]:
    st, body = call("delete_preset", {"id": pid})
    expect(f"delete {pid!r} refused", (st, body) == (422, jtext(msg)), (st, body))
feed.drain()
st, body = call("delete_preset", {"id": "user-tokyo1-2"})
expect("delete of an unused user preset", st == 200 and "user-tokyo1-2" not in ids(body) and
       list(json.loads(body)) == ["presets", "skipped"] and
       not os.path.exists(os.path.join(user_dir, "user-tokyo1-2.toml")), (st, body[:100]))
expect("…announced", feed.wait_for(CHANGED))

# ================= randomised paths, names and imports =================
rng = random.Random(79)
ALPHABET = ["a", "Z", "0", "-", "_", ".", "..", "/", "\\", " ", "\u3000", "\t", "\n", "\u0000", "\u0001", "\u007f",
            "東", "京", "é", "\U0001F600", ":", "*", "?", "%", "~", "$HOME", "`", "'", "\"", "toml", ".toml",
            "jsonl", ".events.jsonl", "2026-12-15_", "replay/", work, out_dir, "config.json"]


def random_text():
    n = rng.choice([0, 1, 2, 5, 12, 40, 300])
    s = "".join(rng.choice(ALPHABET) for _ in range(n))
    if rng.random() < 0.1:
        s = rng.choice(["a", "/", "東"]) * rng.choice([254, 255, 256, 1000])
    return s


CHECK_MESSAGES = (ENTER, BADCHAR, ABSOLUTE, TOO_LONG, "フォルダが見つかりません", NOT_FILE, "ファイルが見つかりません",
                  "ファイルを読めません")
CHECK_PREFIXES = (NOT_DIR, "書き込めないフォルダです: ")
before = snapshot(work, {user_dir, os.path.join(data_dir, "voice_tuning.json")})
for i in range(150):
    text = random_text()
    kind = rng.choice(["dir", "cu8"])
    st, body = call("check_path", {"path": text, "kind": kind})
    v = json.loads(body)
    expect(f"random check_path #{i}", (st == 200 and v is None) or
           (st == 422 and (v in CHECK_MESSAGES or v.startswith(CHECK_PREFIXES))), (text, st, body))
    st, body = call("read_jsonl", {"name": text, "offset": rng.choice([0, 1, U64]), "maxBytes": rng.choice([0, 9, U64])})
    v = json.loads(body)
    expect(f"random read_jsonl #{i}", st == 422 and (v == UNREADABLE or v.startswith("ファイルを読めませんでした: ")),
           (text, st, body))
    st, body = call("import_preset_text", {"fileName": text, "text": my_text if rng.random() < 0.7 else text,
                                           "overwrite": rng.random() < 0.5})
    v = json.loads(body)
    ok = (st == 200 and all(c in "abcdefghijklmnopqrstuvwxyz0123456789-_" for c in v["id"]) and
          os.path.isfile(os.path.join(user_dir, v["id"] + ".toml"))) or \
         (st == 422 and (v.get("code") == "exists" or (v.get("code") == "invalid" and isinstance(v.get("message"), str))))
    expect(f"random import #{i}", ok, (text, st, body[:200]))
after = snapshot(work, {user_dir, os.path.join(data_dir, "voice_tuning.json")})
changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
expect("the random run wrote nothing outside the user preset folder", changed == [], changed[:10])
expect("the user preset folder holds preset files only",
       all(n.endswith(".toml") and "/" not in n for n in os.listdir(user_dir)), os.listdir(user_dir))
st, body = call("app_version", {})
expect("the console still answers", st == 200, (st, body))
feed.close()
con.stop()

# ================= presets that failed to load =================
broken = Console(["--output", out_dir, "--data", os.path.join(work, "data2"), "--presets", os.path.join(work, "nowhere")])
st, body = broken.call("get_presets", {})
load_text = json.loads(body) if st == 422 else None
expect("get_presets while the presets failed to load", st == 422 and isinstance(load_text, str) and load_text, (st, body))
st, body = broken.call("save_preset", {"id": None, "body": body_of})
expect("save_preset then gives the stored text", (st, body) == (422, jtext([{"channel": None, "message": load_text}])),
       (st, body))
st, body = broken.call("import_preset_text", {"fileName": "a.toml", "text": my_text, "overwrite": False})
expect("import then gives the stored text", (st, body) == (422, jtext({"code": "invalid", "message": load_text})),
       (st, body))
for name in ("delete_preset", "export_preset_text"):
    st, body = broken.call(name, {"id": "x"})
    expect(f"{name} then gives the stored text", (st, body) == (422, jtext(load_text)), (st, body))
broken.stop()

sock.close()
shutil.rmtree(work, ignore_errors=True)
if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("all file, tuning and preset checks passed")
