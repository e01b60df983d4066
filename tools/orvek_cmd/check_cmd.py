#!/usr/bin/python3
"""orvek-cmd on the path a user takes: calls written to its standard input one line at a time, answers read
back before the next call; a txgen recording of the sample plan played by a cu8 receiver with the engine's
events on; the web console switched on through "set_web_console" and asked with curl. Every wait is on a line
or a reply, bounded, never a pause.

usage: check_cmd.py ORVEK_CMD TXGEN PLAN
"""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from ports import free_port  # noqa: E402

CMD, TXGEN, PLAN = [os.path.abspath(a) for a in sys.argv[1:4]]
WAIT = 60  # seconds: a bound for every blocking wait, never a pause
failures = []


def expect(name, ok, detail=""):
    print(f"{name}: {'ok' if ok else 'FAILED'}", file=sys.stderr, flush=True)
    if not ok:
        failures.append(f"{name}: {detail}")


class Session:
    """One orvek-cmd process: answers and events taken from its output by a reader thread."""

    def __init__(self, data, *extra):
        self.p = subprocess.Popen([CMD, "--data", data, *extra], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, encoding="utf-8")
        self.answers = queue.Queue()
        self.events = queue.Queue()
        self.seen = []  # every event taken so far
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            line = line.rstrip("\n")
            if line.startswith("{"):
                self.events.put(json.loads(line))
            elif line.startswith(("ok ", "rejected ", "ok-bytes ")):
                self.answers.put(line)

    def call(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.answers.get(timeout=WAIT)

    def value(self, line):
        """The JSON of an answer: (True, value) or (False, error)."""
        answer = self.call(line)
        tag, _, text = answer.partition(" ")
        return tag == "ok", json.loads(text)

    def event(self, want):
        while True:
            e = self.events.get(timeout=WAIT)
            self.seen.append(e)
            if want(e):
                return e

    def close(self):
        self.p.stdin.close()
        rc = self.p.wait(timeout=WAIT)
        return rc, self.p.stderr.read()


def curl_status(port, user=None):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(WAIT)]
    if user:
        args += ["-u", user]
    return subprocess.run(args + [f"http://127.0.0.1:{port}/"], capture_output=True, text=True).stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


with tempfile.TemporaryDirectory() as tmp:
    # ---- answers, in order, one per line ----
    data = os.path.join(tmp, "data")
    script = "\n".join([
        "app_version",
        "",
        "# a comment",
        "stop_all {}",
        'restart_radio {"radioId":null}',
        "not_a_command {}",
        "states {",
        'set_iq_recording {"radioId":"r1","on":true}',
    ]) + "\n"
    p = subprocess.run([CMD, "--data", data], input=script, capture_output=True, text=True, timeout=WAIT)
    expect("answers in order", p.stdout.splitlines() == [
        'ok "1.1.0"',
        "ok null",
        'rejected "invalid args `radioId` for command `restart_radio`: invalid type: unit value, expected a string"',
        'rejected "Command not_a_command not found"',
        'rejected "無線機 r1 が無い"',
    ], p.stdout)
    expect("an unreadable line is named and fails the run", p.returncode == 1 and "line 7" in p.stderr,
           f"{p.returncode} {p.stderr}")

    # ---- a recording played with the engine's events ----
    rec = os.path.join(tmp, "sample.cu8")
    subprocess.run([TXGEN, "--plan", PLAN, "--out", rec, "--seconds", "1"], check=True, capture_output=True)
    with open(os.path.join(tmp, "sample.json")) as f:
        total = json.load(f)["samples"]
    s = Session(data, "--events")
    ok, config = s.value("load_config_cmd")
    config["output"]["dir"] = os.path.join(tmp, "out")
    config["radios"] = [{"id": "r1", "label": "", "device": {"type": "cu8", "path": rec}, "center_hz": 158000000,
                         "sample_rate": 2048000, "ppm": 0, "gain": {"type": "none"}, "gain_auto": False,
                         "preset": "sample-plan", "monitored": ["d1"]}]
    expect("apply_config", s.value("apply_config " + json.dumps({"config": config})) == (True, None))
    with open(os.path.join(data, "config.json")) as f:
        expect("config.json holds the receiver", json.load(f)["radios"][0]["id"] == "r1")
    speed_text = "再生速度 {} には対応していない（0.5 / 1 / 2 / 4 倍か最速）"
    expect("speed 3", s.value('cu8_control {"radioId":"r1","command":{"type":"speed","speed":3}}')
           == (False, speed_text.format(3)))
    expect("speed 1e39", s.value('cu8_control {"radioId":"r1","command":{"type":"speed","speed":1e39}}')
           == (False, speed_text.format("inf")))
    expect("fastest", s.value('cu8_control {"radioId":"r1","command":{"type":"speed","speed":0}}') == (True, None))
    ended = s.event(lambda e: e["type"] == "radio_status" and (e.get("playback") or {}).get("ended"))
    expect("played to its end", ended["playback"]["pos"] == total, ended)
    expect("frames decoded on the way", any(e["type"] == "data" and e["radio_id"] == "r1" for e in s.seen))
    expect("stop_all", s.value("stop_all") == (True, None))
    expect("idle afterwards", s.value("states") == (True, [{"radio_id": "r1", "state": {"state": "idle"}}]))
    rc, err = s.close()
    expect("the playing run ends cleanly", rc == 0, err)

    # ---- the web console ----
    web_json = os.path.join(data, "web.json")
    port = free_port()
    refused = f"ループバック以外（0.0.0.0:{port}）で待ち受けるには、ユーザーとパスワードを設定してください"
    s = Session(data)
    ok, status = s.value(f'set_web_console {{"enabled":true,"port":{port},"hosts":["0.0.0.0"]}}')
    expect("no console off loopback without a user", (ok, status) == (False, refused), status)
    expect("nothing stored", not os.path.exists(web_json))
    ok, status = s.value(json.dumps({"enabled": True, "port": port, "hosts": ["127.0.0.1"],
                                     "auth": {"type": "set", "user": "admin", "password": "s3cret"}})
                         .join(["set_web_console ", ""]))
    expect("console on with a user", ok and status["url"] == f"http://127.0.0.1:{port}"
           and status["auth_user"] == "admin", status)
    expect("curl -u answers 200", curl_status(port, "admin:s3cret") == "200")
    expect("curl alone answers 401", curl_status(port) == "401")
    expect("a wrong password answers 401", curl_status(port, "admin:nope") == "401")
    before = read(web_json)
    expect("web.json is the owner's alone", os.stat(web_json).st_mode & 0o077 == 0, oct(os.stat(web_json).st_mode))
    ok, status = s.value(f'set_web_console {{"enabled":true,"port":{port},"hosts":["0.0.0.0"],'
                         f'"auth":{{"type":"clear"}}}}')
    expect("clearing the user off loopback is refused", (ok, status) == (False, refused), status)
    expect("web.json unchanged", read(web_json) == before)
    expect("still signed in", curl_status(port, "admin:s3cret") == "200")
    ok, status = s.value("web_console")
    expect("web_console reports it", ok and status["url"] == f"http://127.0.0.1:{port}" and status["error"] is None,
           status)
    ok, status = s.value(f'set_web_console {{"enabled":false,"port":{port}}}')
    expect("switched off", ok and status["url"] is None and not status["enabled"], status)
    expect("nothing listens", curl_status(port) == "000")
    rc, err = s.close()
    expect("the console run ends cleanly", rc == 0, err)

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
