#!/usr/bin/python3
"""Receiver control, the configuration and the device look-ups over remote calls, on the path a browser takes:
console-serve with the program's engine and the shipped presets on 127.0.0.1, txgen recordings of the sample
plan played by cu8 receivers, an rtl_tcp receiver fed by iq-serve, calls made with http.client and curl, and
the event feed read with python3-websockets. Every wait is on an event or a reply, bounded, never a pause.

usage: check_rpc_receivers.py CONSOLE_SERVE TXGEN IQ_SERVE PLAN PRESETS_DIR
"""
import asyncio
import base64
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import traceback

import argon2
import websockets

import console_kit

CONSOLE, TXGEN, IQ_SERVE, PLAN, PRESETS = [os.path.abspath(a) for a in sys.argv[1:6]]
WAIT = 60  # seconds: a bound for every blocking wait, never a pause
SOAPY_LIB = "/usr/lib/x86_64-linux-gnu/libSoapySDR.so.0.8"
NOT_SOAPY = "/usr/lib/x86_64-linux-gnu/libz.so.1"  # a shared library that loads, without SoapySDR's symbols
failures = []


def expect(name, ok, detail=""):
    print(f"{name}: {'ok' if ok else 'FAILED'}", file=sys.stderr, flush=True)
    if not ok:
        failures.append(f"{name}: {detail}")


USER, PASSWORD = "operator", "correct horse"
PHC = argon2.PasswordHasher(time_cost=1, memory_cost=64, parallelism=1).hash(PASSWORD)
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
HEADERS = {"Authorization": AUTH, "Content-Type": "application/json"}


def jtext(value):
    """A JSON string as the console writes it: compact, Japanese unescaped."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


class Console:
    """One console-serve process, its port and a keep-alive connection."""

    def __init__(self, work, name, presets=PRESETS, env=None):
        self.data = os.path.join(work, name, "data")
        self.out = os.path.join(work, name, "out")
        os.makedirs(self.data)
        os.makedirs(self.out)
        self.log = open(os.path.join(work, name, "log.txt"), "wb")
        self.proc, (self.port,) = console_kit.start(
            [CONSOLE, "--hosts", "127.0.0.1", "--port", "0", "--output", self.out, "--data", self.data, "--presets",
             presets, "--user", USER, "--hash", PHC], stderr=self.log, env={**os.environ, **(env or {})})
        self.conn = None

    def call(self, name, params=None):
        """(status, body bytes) of one call on the kept connection."""
        body = json.dumps({} if params is None else params, ensure_ascii=False).encode()
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
            try:
                self.conn.request("POST", "/api/rpc/" + name, body=body, headers=HEADERS)
                r = self.conn.getresponse()
                data = r.read()
                assert r.getheader("Content-Type") == "application/json", r.getheader("Content-Type")
                return r.status, data
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # The server closed an idle keep-alive connection; one new connection, then give up.
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def value(self, name, params=None):
        st, data = self.call(name, params)
        if st != 200:
            raise RuntimeError(f"{name}: {st} {data!r}")
        return json.loads(data)

    def stop(self):
        if self.conn:
            self.conn.close()
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            failures.append("console-serve did not stop")
        self.log.close()


class Feed:
    """The event feed of a console, read on a thread of its own. Text events are kept in arrival order; `hook`
    runs on the feed's thread for each one before it is kept."""

    def __init__(self, port, hook=None):
        self.events = []
        self.cond = threading.Condition()
        self.hook = hook
        self.opened = threading.Event()
        self.closing = None
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self.run(port),), daemon=True)
        self.thread.start()
        if not self.opened.wait(WAIT):
            raise RuntimeError("the event feed did not open")

    async def run(self, port):
        async with websockets.connect(f"ws://127.0.0.1:{port}/api/events", max_size=None,
                                      extra_headers={"Authorization": AUTH}) as ws:
            self.closing = asyncio.Event()
            self.opened.set()
            reader = asyncio.ensure_future(self.read(ws))
            await self.closing.wait()
            reader.cancel()

    async def read(self, ws):
        try:
            while True:
                m = await ws.recv()
                if isinstance(m, bytes):
                    continue
                e = json.loads(m)
                if self.hook:
                    self.hook(e)
                with self.cond:
                    self.events.append(e)
                    self.cond.notify_all()
        except websockets.ConnectionClosed:
            pass

    def mark(self):
        with self.cond:
            return len(self.events)

    def wait(self, pred, since=0, what="event"):
        """The first event from index `since` on that satisfies pred, and the index behind it; None on timeout."""
        with self.cond:
            i = since
            ok = self.cond.wait_for(lambda: any(pred(e) for e in self.events[since:]), timeout=WAIT)
            if not ok:
                print(f"no {what} within {WAIT} s", file=sys.stderr)
                return None, len(self.events)
            while not pred(self.events[i]):
                i += 1
            return self.events[i], i + 1

    def between(self, a, b):
        with self.cond:
            return list(self.events[a:b])

    def close(self):
        if self.closing:
            self.loop.call_soon_threadsafe(self.closing.set)
        self.thread.join(WAIT)


def status_of(radio, state=None, pred=None):
    def match(e):
        if e.get("type") != "radio_status" or e.get("radio_id") != radio:
            return False
        if state is not None and e["state"]["state"] != state:
            return False
        return pred is None or pred(e)
    return match


def is_type(t):
    return lambda e: e.get("type") == t


def cu8_radio(rid, path, monitored=("d1", "v1", "u1", "c1")):
    return {"id": rid, "label": rid, "device": {"type": "cu8", "path": path}, "center_hz": 158000000,
            "sample_rate": 2048000, "ppm": 0.0, "gain": {"type": "none"}, "gain_auto": False,
            "preset": "sample-plan", "monitored": list(monitored)}


def tcp_radio(rid, port):
    return {"id": rid, "label": rid, "device": {"type": "rtl_tcp", "host": "127.0.0.1", "port": port},
            "center_hz": 158000000, "sample_rate": 2048000, "ppm": 0.0,
            "gain": {"type": "rtl_sdr", "gain": {"mode": "auto"}, "bias_t": False, "direct_sampling": False},
            "gain_auto": False, "preset": "sample-plan", "monitored": ["d1"]}


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


work = tempfile.mkdtemp(prefix="console-receivers-check-")
consoles = []
feeds = []
iq_server = None
try:
    rec1, rec2, rec3 = (os.path.join(work, n) for n in ("one.cu8", "two.cu8", "three.cu8"))
    subprocess.run([TXGEN, "--plan", PLAN, "--out", rec1, "--seconds", "4"], check=True, capture_output=True)
    for copy in (rec2, rec3):
        shutil.copy(rec1, copy)
        shutil.copy(rec1[:-4] + ".json", copy[:-4] + ".json")
    iq_server = subprocess.Popen([IQ_SERVE, "--rtl-tcp", "127.0.0.1:0", rec3], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
    tcp_port = int(json.loads(iq_server.stdout.readline())["listening"].rsplit(":", 1)[1])

    c = Console(work, "main")
    consoles.append(c)
    feed = Feed(c.port)
    feeds.append(feed)

    # ---- nothing configured ----
    expect("states, no receiver", c.call("states") == (200, b"[]"))
    expect("stop_all, nothing running", c.call("stop_all") == (200, b"null"))
    defaults = c.value("load_config_cmd")
    expect("load_config_cmd: the written defaults", defaults["radios"] == [] and defaults["output"]["dir"] == c.out,
           defaults)

    # ---- apply_config ----
    config = json.loads(json.dumps(defaults))
    config["radios"] = [cu8_radio("r1", rec1), cu8_radio("r2", rec2), tcp_radio("r3", tcp_port)]
    at = feed.mark()
    st, body = c.call("apply_config", {"config": config})
    expect("apply_config 200 null", (st, body) == (200, b"null"), (st, body))
    _, after_notice = feed.wait(is_type("config_changed"), at, "config_changed")
    for rid in ("r1", "r2", "r3"):
        e, _ = feed.wait(status_of(rid, "running"), at, f"{rid} running")
        expect(f"{rid} running", e is not None)
    p = subprocess.run(["curl", "-s", "-u", f"{USER}:{PASSWORD}", "-H", "Content-Type: application/json", "-d",
                        "{}", f"http://127.0.0.1:{c.port}/api/rpc/states"], capture_output=True, timeout=WAIT)
    # The rtl_tcp receiver reconnects whenever iq-serve reaches the end of its file.
    expect("curl states", p.returncode == 0 and p.stdout.startswith(
        b'[{"radio_id":"r1","state":{"state":"running"}},{"radio_id":"r2","state":{"state":"running"}},'
        b'{"radio_id":"r3","state":{"state":"') and json.loads(p.stdout)[2]["state"]["state"] in
        ("running", "reconnecting"), p)
    stored = c.value("load_config_cmd")
    expect("apply_config wrote the file", [r["id"] for r in stored["radios"]] == ["r1", "r2", "r3"], stored)


    # An unknown preset: refused with its entry, the engine and the file as they were.
    before = read_file(os.path.join(c.data, "config.json"))
    bad = json.loads(json.dumps(config))
    bad["radios"].append(dict(cu8_radio("r9", rec1), preset="no-such-plan"))
    at = feed.mark()
    st, body = c.call("apply_config", {"config": bad})
    entries = json.loads(body) if st == 422 else None
    expect("apply_config unknown preset 422", st == 422 and any(x.get("code") == "unknown_preset" and
                                                                 x.get("radio") == "r9" for x in entries),
           (st, body))
    expect("refused config: file unchanged", read_file(os.path.join(c.data, "config.json")) == before)
    expect("refused config: engine unchanged", [s["radio_id"] for s in c.value("states")] == ["r1", "r2", "r3"])

    # ---- cu8_control ----
    for rid, command, want in (
            ("zz", {"type": "pause"}, "無線機 zz が無い"),
            ("r3", {"type": "pause"}, "cu8 の再生ではありません"),
            ("r1", {"type": "speed", "speed": 3}, "再生速度 3 には対応していない（0.5 / 1 / 2 / 4 倍か最速）"),
            ("r1", {"type": "speed", "speed": 1e39}, "再生速度 inf には対応していない（0.5 / 1 / 2 / 4 倍か最速）"),
    ):
        st, body = c.call("cu8_control", {"radioId": rid, "command": command})
        expect(f"cu8_control {rid} {command} refused", (st, body) == (422, jtext(want)), (st, body.decode()))
    st, body = c.call("cu8_control", {"radioId": "r1", "command": {"type": "oops"}})
    expect("cu8_control unknown command 400", st == 400 and "unknown variant" in body.decode(), body.decode())

    at = feed.mark()
    expect("pause 200", c.call("cu8_control", {"radioId": "r1", "command": {"type": "pause"}}) == (200, b"null"))
    e, _ = feed.wait(status_of("r1", pred=lambda e: e["playback"] and e["playback"]["paused"]), at, "paused")
    expect("pause seen in radio_status", e is not None and e["state"]["state"] == "running", e)
    at = feed.mark()
    expect("speed 0 200", c.call("cu8_control", {"radioId": "r1", "command": {"type": "speed", "speed": 0}}) ==
           (200, b"null"))
    e, _ = feed.wait(status_of("r1", pred=lambda e: e["playback"] and e["playback"]["speed"] == 0), at, "speed 0")
    expect("speed 0 seen", e is not None, e)
    at = feed.mark()
    expect("seek 200", c.call("cu8_control", {"radioId": "r1", "command": {"type": "seek", "samples": 1 << 40}}) ==
           (200, b"null"))
    e, _ = feed.wait(status_of("r1", pred=lambda e: e["playback"] and
                               e["playback"]["pos"] == e["playback"]["total"]), at, "seek to the end")
    expect("seek past the end stops at the length", e is not None, e)
    for command in ({"type": "seek", "samples": 0}, {"type": "speed", "speed": 1}, {"type": "resume"}):
        expect(f"{command} 200", c.call("cu8_control", {"radioId": "r1", "command": command}) == (200, b"null"))

    # ---- set_iq_recording ----
    st, body = c.call("set_iq_recording", {"radioId": "zz", "on": True})
    expect("set_iq_recording unknown", (st, body) == (422, jtext("無線機 zz が無い")), body.decode())
    expect("seek to the start", c.call("cu8_control", {"radioId": "r1", "command": {"type": "seek", "samples": 0}}) ==
           (200, b"null"))
    at = feed.mark()
    expect("recording on 200", c.call("set_iq_recording", {"radioId": "r1", "on": True}) == (200, b"null"))
    e, mark = feed.wait(lambda e: e.get("type") == "iq_recording" and e["radio_id"] == "r1" and e["recording"],
                        at, "recording on")
    expect("iq_recording on, manual", e is not None and e["trigger"] == "manual", e)
    expect("recording off 200", c.call("set_iq_recording", {"radioId": "r1", "on": False}) == (200, b"null"))
    e, _ = feed.wait(lambda e: e.get("type") == "iq_recording" and e["radio_id"] == "r1" and not e["recording"],
                     mark, "recording off")
    path = e and e["path"]
    expect("recording off reported", e is not None, e)
    # The last report comes once the file and its side file are closed.
    expect("IQ file in the output folder", path is not None and os.path.realpath(path).startswith(
        os.path.realpath(c.out) + os.sep) and os.path.getsize(path) == e["bytes"] and e["bytes"] > 0,
        (path, e))
    side = path and path[:-4] + ".json"
    expect("IQ side file beside it", side is not None and os.path.isfile(side) and
           json.loads(read_file(side))["samples"] * 2 == e["bytes"], side)

    # ---- restart_radio ----
    at = feed.mark()
    expect("restart unknown 200", c.call("restart_radio", {"radioId": "zz"}) == (200, b"null"))
    expect("restart unknown changes nothing", [s["radio_id"] for s in c.value("states")] == ["r1", "r2", "r3"])
    os.remove(rec2)
    os.remove(rec2[:-4] + ".json")
    expect("restart of a removed file 200", c.call("restart_radio", {"radioId": "r2"}) == (200, b"null"))
    e, _ = feed.wait(status_of("r2", "error"), at, "r2 error")
    expect("r2 error announced", e is not None and e["state"].get("message"), e)
    got = {s["radio_id"]: s["state"] for s in c.value("states")}
    expect("r2 error in states", got["r2"]["state"] == "error" and got["r2"]["message"] == e["state"]["message"],
           got)
    st, body = c.call("cu8_control", {"radioId": "r2", "command": {"type": "resume"}})
    expect("cu8_control on a receiver in error", (st, body) == (422, jtext("受信していないので操作できません")), body)
    shutil.copy(rec1, rec2)
    at = feed.mark()
    expect("restart again 200", c.call("restart_radio", {"radioId": "r2"}) == (200, b"null"))
    events, _ = feed.wait(status_of("r2", "running"), at, "r2 running again")
    expect("r2 runs again", events is not None)

    # ---- apply_patch and save_config_cmd ----
    cfg_path = os.path.join(c.data, "config.json")
    at = feed.mark()
    st, body = c.call("apply_patch", {"radioId": "nobody", "monitored": ["d1"], "gain": None, "gainAuto": True})
    expect("apply_patch without a session 200 null", (st, body) == (200, b"null"), (st, body))
    e, _ = feed.wait(is_type("config_changed"), at, "config_changed after a patch")
    expect("apply_patch without a session announces", e is not None)
    expect("apply_patch without a session: file as it was", c.value("load_config_cmd") == stored)

    at = feed.mark()
    st, body = c.call("apply_patch", {"radioId": "r1", "monitored": None, "gain": None, "gainAuto": True})
    expect("apply_patch gainAuto 200", (st, body) == (200, b"null"), (st, body))
    r1 = c.value("load_config_cmd")["radios"][0]
    expect("only gainAuto changed", r1["gain_auto"] is True and r1["monitored"] == stored["radios"][0]["monitored"]
           and r1["gain"] == stored["radios"][0]["gain"], r1)

    # Saved with show_frames false, then patched: the patch does not bring back the engine's older display.
    saved = c.value("load_config_cmd")
    saved["display"]["show_frames"] = False
    saved["radios"][0]["center_hz"] = 158000100  # a receiving setting: applying it would restart r1
    at = feed.mark()
    expect("save_config_cmd 200", c.call("save_config_cmd", {"config": saved}) == (200, b"null"))
    e, _ = feed.wait(is_type("config_changed"), at, "config_changed after a save")
    expect("save_config_cmd announces", e is not None)
    # A pause right after is a marker in the same ordered feed: no restart of r1 may come before it.
    expect("pause after save", c.call("cu8_control", {"radioId": "r1", "command": {"type": "pause"}}) ==
           (200, b"null"))
    e, upto = feed.wait(status_of("r1", pred=lambda e: e["playback"]["paused"]), at, "marker")
    restarted = [x for x in feed.between(at, upto) if status_of("r1")(x) and x["state"]["state"] != "running"]
    expect("save_config_cmd restarts nothing", e is not None and not restarted, restarted)
    expect("save_config_cmd: still running", c.value("states")[0]["state"] == {"state": "running"})
    st, body = c.call("apply_patch", {"radioId": "r1", "monitored": ["d1", "v1"], "gain": None, "gainAuto": None})
    expect("patch after save 200", (st, body) == (200, b"null"), (st, body))
    on_file = c.value("load_config_cmd")
    expect("show_frames stays false after a patch", on_file["display"]["show_frames"] is False and
           on_file["radios"][0]["center_hz"] == 158000100 and on_file["radios"][0]["monitored"] == ["d1", "v1"],
           on_file)

    # A folder where config.json should be: the writes fail.
    expect("resume", c.call("cu8_control", {"radioId": "r1", "command": {"type": "resume"}}) == (200, b"null"))
    os.remove(cfg_path)
    os.makedirs(os.path.join(cfg_path, "x"))
    moved = json.loads(json.dumps(on_file))
    moved["radios"] = moved["radios"][:1] + [dict(cu8_radio("r4", rec1), label="新しい受信機")]
    at = feed.mark()
    st, body = c.call("apply_config", {"config": moved})
    entries = json.loads(body) if st == 422 else []
    expect("apply_config unwritable: one save entry",
           st == 422 and len(entries) == 1 and list(entries[0]) == ["code", "message"] and
           entries[0]["code"] == "save" and entries[0]["message"].startswith("設定の保存に失敗: "), (st, body))
    e, _ = feed.wait(is_type("config_changed"), at, "config_changed after a failed write")
    expect("apply_config unwritable: announced", e is not None)
    e, _ = feed.wait(status_of("r4", "running"), at, "r4 running")
    expect("apply_config unwritable: the engine runs it",
           e is not None and [s["radio_id"] for s in c.value("states")] == ["r1", "r4"], c.value("states"))
    st, body = c.call("save_config_cmd", {"config": moved})
    entries = json.loads(body) if st == 422 else []
    expect("save_config_cmd unwritable: one save entry", st == 422 and [x["code"] for x in entries] == ["save"],
           (st, body))
    # A patch reads the stored file before it writes, and that read moves an unreadable config.json aside; a
    # plain file where the data folder should be makes both the read and the write fail.
    shutil.rmtree(cfg_path)
    os.rename(c.data, c.data + ".away")
    open(c.data, "w").close()
    # Playing from the start, so that reception figures keep coming.
    expect("seek before the patch", c.call("cu8_control", {"radioId": "r1", "command": {"type": "seek", "samples": 0}})
           == (200, b"null"))
    at = feed.mark()
    st, body = c.call("apply_patch", {"radioId": "r1", "monitored": ["d1"], "gain": None, "gainAuto": None})
    entries = json.loads(body) if st == 422 else []
    expect("apply_patch unwritable: 422 with the save entry",
           st == 422 and len(entries) == 1 and entries[0]["code"] == "save", (st, body))
    e, _ = feed.wait(is_type("config_changed"), at, "config_changed after a failed patch write")
    expect("apply_patch unwritable: announced", e is not None)
    # The engine kept the patch: r1's reception figures now cover d1 alone.
    e, _ = feed.wait(lambda e: e.get("type") == "rx_quality" and e["radio_id"] == "r1" and
                     [ch["ch"] for ch in e["channels"]] == ["d1"], at, "rx_quality of d1 alone")
    expect("apply_patch unwritable: the engine keeps the patch", e is not None)
    os.remove(c.data)
    os.rename(c.data + ".away", c.data)
    got = c.value("load_config_cmd")
    expect("load_config_cmd without a file: the defaults", got["radios"] == [] and
           got["output"]["dir"].endswith("orvek-captures"), got)

    # ---- a reader reloading on every config_changed sees what was applied ----
    reads = []
    reader = Console.__new__(Console)
    reader.port, reader.conn = c.port, None
    read_cond = threading.Condition()

    def reload(e):
        if e.get("type") == "config_changed":
            got = reader.value("load_config_cmd")
            with read_cond:
                reads.append(got["display"]["waterfall_db"])
                read_cond.notify_all()

    reloader = Feed(c.port, hook=reload)
    feeds.append(reloader)
    base = json.loads(json.dumps(moved))
    seen_right = 0
    for i in range(50):
        base["display"]["waterfall_db"] = [-100.0 - i, -30.0]
        expect(f"apply_config {i}", c.call("apply_config", {"config": base}) == (200, b"null"))
        with read_cond:
            read_cond.wait_for(lambda: len(reads) > i, timeout=WAIT)
            seen_right += len(reads) > i and reads[i] == [-100.0 - i, -30.0]
    expect("load on config_changed reads the new configuration 50 of 50", seen_right == 50, (seen_right, reads[:5]))

    # ---- stop_all ----
    at = feed.mark()
    expect("stop_all 200", c.call("stop_all") == (200, b"null"))
    expect("stop_all: every receiver idle", all(s["state"] == {"state": "idle"} for s in c.value("states")),
           c.value("states"))
    st, body = c.call("cu8_control", {"radioId": "r1", "command": {"type": "pause"}})
    expect("cu8_control of a stopped file", (st, body) == (422, jtext("受信していないので操作できません")), body)
    expect("recording off for a stopped receiver", c.call("set_iq_recording", {"radioId": "r1", "on": False}) ==
           (200, b"null"))
    st, body = c.call("set_iq_recording", {"radioId": "r1", "on": True})
    expect("recording on for a stopped receiver", (st, body) == (422, jtext("受信していないので録音できません")), body)

    # ---- devices ----
    expect("list_devices, no USB receiver", c.call("list_devices") == (200, b'{"devices":[],"errors":[]}'),
           c.call("list_devices"))
    st, body = c.call("rtl_gains", {"serial": "nosuch"})
    expect("rtl_gains unknown serial 422", st == 422 and isinstance(json.loads(body), str) and json.loads(body),
           (st, body))

    lib = Console(work, "soapy", env={"ORVEK_SOAPY_LIB": SOAPY_LIB})
    consoles.append(lib)
    st, body = lib.call("soapy_status")
    got = json.loads(body)
    expect("soapy_status loaded", st == 200 and list(got) == ["state", "lib_version", "abi_version", "path"] and
           got["state"] == "loaded" and got["abi_version"] == "0.8" and got["lib_version"].startswith("0.8")
           and got["path"] == SOAPY_LIB, got)
    st, body = lib.call("soapy_caps", {"driver": "nosuchdriver", "serial": "", "args": {}})
    expect("soapy_caps absent device 422", st == 422 and isinstance(json.loads(body), str) and json.loads(body),
           (st, body))
    expect("list_devices with the library", lib.call("list_devices") == (200, b'{"devices":[],"errors":[]}'))

    # A file there that does not load: the default library loads in its place, as the loader falls back.
    not_lib = os.path.join(work, "not-a-library.so")
    with open(not_lib, "w") as f:
        f.write("plain text\n")
    fallback = Console(work, "fallback", env={"ORVEK_SOAPY_LIB": not_lib})
    consoles.append(fallback)
    got = fallback.value("soapy_status")
    expect("soapy_status: an unloadable file falls back", got["state"] == "loaded" and got["path"] != not_lib, got)
    # A library that loads but is no SoapySDR: no fall-back, the state is "error" and the listing says why.
    broken = Console(work, "broken", env={"ORVEK_SOAPY_LIB": NOT_SOAPY})
    consoles.append(broken)
    got = broken.value("soapy_status")
    expect("soapy_status error", list(got) == ["state", "message"] and got["state"] == "error" and
           got["message"].startswith(NOT_SOAPY + ": "), got)
    message = got["message"]
    got = broken.value("list_devices")
    expect("list_devices soapy error", got == {"devices": [], "errors": ["soapy: " + message]}, got)
    st, body = broken.call("soapy_caps", {"driver": "rtlsdr", "serial": "", "args": {}})
    expect("soapy_caps without a usable library 422",
           st == 422 and json.loads(body).startswith("SoapySDR を読み込めない: "), (st, body.decode()))

    # ---- presets that failed to load ----
    nopresets = Console(work, "nopresets", presets=os.path.join(work, "no-presets-here"))
    consoles.append(nopresets)
    cfg = nopresets.value("load_config_cmd")
    cfg["radios"] = [cu8_radio("a", rec1), cu8_radio("b", rec1)]
    st, body = nopresets.call("save_config_cmd", {"config": cfg})
    entries = json.loads(body) if st == 422 else []
    expect("save_config_cmd against an empty list",
           st == 422 and [(x["code"], x["radio"]) for x in entries] == [("unknown_preset", "a"), ("unknown_preset", "b")],
           (st, body))
    expect("save_config_cmd refused: nothing written", nopresets.value("load_config_cmd")["radios"] == [])
except Exception as exc:  # a broken step ends the run as a failure, with what is left cleaned up
    traceback.print_exc()
    failures.append(f"stopped by {exc!r}")
finally:
    for f in feeds:
        f.close()
    for c in consoles:
        c.stop()
    if iq_server:
        iq_server.terminate()
        iq_server.wait(timeout=WAIT)
    if failures and os.environ.get("ORVEK_KEEP_CHECK"):
        print(f"kept {work}", file=sys.stderr)
    else:
        shutil.rmtree(work, ignore_errors=True)

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("all receiver, configuration and device checks passed")
