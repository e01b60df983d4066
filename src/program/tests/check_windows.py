#!/usr/bin/python3
"""orvek-receiver's windows show the page from the program's own files, with no server: the main window painted
with the web console off and no port listening, and the settings window the page opens when nothing is
configured. Screenshots of both are kept in <shots>. And the end of a run that records: SIGTERM leaves the files a
close of the window leaves, a second signal ends the program at once, stale temporary files go at start.

    xvfb-run -a python3 check_windows.py <orvek-receiver> <txgen> <sample-plan.toml> <shots> <console-passwd>
"""

import base64
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_program  # noqa: E402
from check_program import APP_ID, MAIN_TITLE, Run, Screen, wait_for  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "tests"))
from ports import free_port  # noqa: E402

SETTINGS_TITLE = "設定 — " + MAIN_TITLE
TXGEN = ""
PLAN = ""
SHOTS = ""
PASSWD = ""


def listening_ports(pid):
    """The TCP ports the process listens on, from ss."""
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, check=True).stdout
    return [line for line in out.splitlines() if f"pid={pid}," in line]


def shot(window, name):
    """A screenshot of the window and the number of colours in it (a window the page never painted has one)."""
    path = os.path.join(SHOTS, name)
    subprocess.run(["import", "-window", hex(window.id), path], check=True, capture_output=True)
    colours = subprocess.run(["convert", path, "-format", "%k", "info:"], capture_output=True, text=True).stdout
    return int(colours.strip() or 0)


class Windows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.screen = Screen()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvek-windows-")
        self.run_ = Run(self.root)
        self.data = os.path.join(self.run_.config, APP_ID)
        os.makedirs(self.data)

    def tearDown(self):
        self.run_.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def painted(self, title, name):
        windows = wait_for(lambda: self.screen.viewable(title))
        self.assertTrue(windows, f"no window {title}\n" + self.run_.stderr())
        # The page paints a dark screen with text and controls over the window's plain background.
        colours = wait_for(lambda: (lambda n: n if n >= 16 else 0)(shot(windows[0], name)))
        self.assertGreaterEqual(colours, 16, f"{name}: the page never painted")
        return windows

    def test_the_main_window_shows_the_page_with_the_web_console_off_and_no_port(self):
        rec = os.path.join(self.root, "sample.cu8")
        subprocess.run([TXGEN, "--plan", PLAN, "--out", rec, "--seconds", "2"], check=True, capture_output=True)
        config = {
            "radios": [{"id": "r1", "label": "試験受信機", "device": {"type": "cu8", "path": rec},
                        "center_hz": 158000000, "sample_rate": 2048000, "gain": {"type": "none"},
                        "preset": "sample-plan", "monitored": ["d1", "v1", "u1"]}],
            "output": {"dir": os.path.join(self.root, "captures")},
        }
        with open(os.path.join(self.data, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        self.run_.start()
        main = self.painted(MAIN_TITLE, "main-window.png")[0]
        self.assertEqual(listening_ports(self.run_.proc.pid), [])

        # "⚙ 設定" stands first in the toolbar; pressed twice it still gives one settings window.
        at = main.translate_coords(self.screen.d.screen().root, 0, 0)
        x, y = -at.x + 40, -at.y + 21
        for _ in range(2):
            subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)
            self.painted(SETTINGS_TITLE, "settings-window-with-receiver.png")
        self.assertEqual(len(self.screen.viewable(SETTINGS_TITLE)), 1)
        # Nothing edited: Escape closes it through the page's close_settings.
        settings = self.screen.viewable(SETTINGS_TITLE)[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", str(settings.id), "key", "Escape"], check=True)
        self.assertTrue(wait_for(lambda: not self.screen.viewable(SETTINGS_TITLE)), "the settings window stayed")
        self.assertTrue(self.screen.viewable(MAIN_TITLE))

    def test_with_nothing_configured_the_page_opens_one_settings_window(self):
        self.run_.start()
        self.painted(MAIN_TITLE, "main-window-first-start.png")
        self.painted(SETTINGS_TITLE, "settings-window.png")
        self.assertEqual(len(self.screen.viewable(SETTINGS_TITLE)), 1)
        self.assertEqual(listening_ports(self.run_.proc.pid), [])


def riff_whole(path):
    """A WAV whose RIFF and data sizes were written at its close."""
    with open(path, "rb") as f:
        head = f.read(44)
    size = os.path.getsize(path)
    return len(head) == 44 and int.from_bytes(head[4:8], "little") == size - 8 and \
        int.from_bytes(head[40:44], "little") == size - 44


class Quit(unittest.TestCase):
    """A run that records IQ (and voice, frames, events) through the web console, ended two ways."""

    @classmethod
    def setUpClass(cls):
        cls.screen = Screen()
        cls.rec = os.path.join(tempfile.mkdtemp(prefix="orvek-quit-rec-"), "sample.cu8")
        subprocess.run([TXGEN, "--plan", PLAN, "--out", cls.rec, "--seconds", "30"], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(os.path.dirname(cls.rec), ignore_errors=True)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvek-quit-")
        self.run_ = Run(self.root)
        self.data = os.path.join(self.run_.config, APP_ID)
        self.out = os.path.join(self.root, "captures")
        os.makedirs(self.data)
        self.port = free_port()
        self.auth = "Basic " + base64.b64encode(b"quit:quit-password").decode()
        hashed = subprocess.run([PASSWD], input=b"quit-password", capture_output=True, check=True).stdout.decode().strip()
        with open(os.path.join(self.data, "web.json"), "w", encoding="utf-8") as f:
            json.dump({"enabled": True, "port": self.port, "hosts": ["127.0.0.1"],
                       "auth": {"user": "quit", "password_hash": hashed}}, f)

    def tearDown(self):
        self.run_.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def rpc(self, name, body):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/api/rpc/{name}", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json", "Authorization": self.auth})
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status

    def recording(self):
        """Starts the program, receives the sample with IQ recording on into self.out, and waits until the IQ file
        grows."""
        self.run_.start()
        self.assertTrue(wait_for(lambda: re.search("web console を .* で待ち受けている", self.run_.stdout())),
                        self.run_.stderr())
        config = {"radios": [{"id": "r1", "label": "試験", "device": {"type": "cu8", "path": self.rec},
                              "center_hz": 158000000, "sample_rate": 2048000, "gain": {"type": "none"},
                              "preset": "sample-plan", "monitored": ["d1", "v1", "u1", "c1"]}],
                  "output": {"dir": self.out}}
        self.assertEqual(self.rpc("apply_config", {"config": config}), 200)
        self.assertEqual(self.rpc("set_iq_recording", {"radioId": "r1", "on": True}), 200)
        found = lambda pattern: glob.glob(os.path.join(self.out, "**", pattern), recursive=True)
        self.assertTrue(wait_for(lambda: [p for p in found("*.cu8") if os.path.getsize(p) > 4 << 20]), "no IQ recording")
        self.assertTrue(wait_for(lambda: found("*.wav")), "no voice recording")  # voice comes 2 s into the sample
        self.assertTrue(wait_for(lambda: found("*.jsonl")))

    def files_left(self):
        """What the run left: the kinds of files, and every one whole."""
        kinds = set()
        for path in glob.glob(os.path.join(self.out, "**", "*"), recursive=True):
            if os.path.isdir(path):
                continue
            name = os.path.basename(path)
            self.assertFalse(re.match(r"^\..*\.tmp$", name), f"a temporary file stayed: {path}")
            kinds.add(".".join(name.split(".")[1:]))
            if name.endswith(".cu8"):
                with open(path[:-4] + ".json", encoding="utf-8") as f:
                    side = json.load(f)
                self.assertEqual(os.path.getsize(path), 2 * side["samples"], f"{name} against its side file")
            elif name.endswith(".wav"):
                self.assertTrue(riff_whole(path), f"{name} was not closed")
            elif name.endswith(".jsonl"):
                with open(path, encoding="utf-8") as f:
                    for line in f:
                        json.loads(line)
        return kinds

    def test_sigterm_while_recording_leaves_what_closing_the_window_leaves(self):
        # A temporary of a save cut short by a kill (its writer long gone), and a file of the user's own.
        stale = os.path.join(self.data, ".config.json.4194000-3-1a2b3c.tmp")
        own = os.path.join(self.data, ".notes.tmp")
        for p in (stale, own):
            with open(p, "w", encoding="utf-8") as f:
                f.write("{")
        left = {}
        for how in ("window", "SIGTERM"):
            with self.subTest(how):
                self.out = os.path.join(self.root, "captures-" + how)
                self.recording()
                if how == "window":
                    self.screen.close(wait_for(lambda: self.screen.viewable(MAIN_TITLE))[0])
                else:
                    os.kill(self.run_.proc.pid, signal.SIGTERM)
                self.assertEqual(self.run_.wait(), 0, self.run_.stderr())
                left[how] = self.files_left()
                if how == "SIGTERM":
                    self.assertIn("SIGTERM を受けたので、ウィンドウを閉じたときと同じく終わる", self.run_.stdout())
                self.assertFalse(self.screen.viewable(MAIN_TITLE))
        self.assertIn("cu8", left["window"])
        self.assertEqual(left["SIGTERM"], left["window"])
        self.assertFalse(os.path.exists(stale))
        self.assertTrue(os.path.exists(own))

    def test_a_second_signal_ends_the_program_at_once(self):
        self.run_.start()
        self.assertTrue(wait_for(lambda: self.screen.viewable(MAIN_TITLE)), self.run_.stderr())
        # Both pending at once (two of one kind would merge into one): whichever comes second ends it.
        pid = self.run_.proc.pid
        os.kill(pid, signal.SIGSTOP)
        os.kill(pid, signal.SIGTERM)
        os.kill(pid, signal.SIGINT)
        os.kill(pid, signal.SIGCONT)
        self.assertIn(self.run_.wait(), (128 + signal.SIGINT, 128 + signal.SIGTERM))


if __name__ == "__main__":
    if len(sys.argv) < 6:
        sys.exit("usage: check_windows.py <orvek-receiver> <txgen> <sample-plan.toml> <shots> <console-passwd>")
    check_program.PROGRAM = os.path.abspath(sys.argv.pop(1))
    TXGEN = os.path.abspath(sys.argv.pop(1))
    PLAN = os.path.abspath(sys.argv.pop(1))
    SHOTS = os.path.abspath(sys.argv.pop(1))
    PASSWD = os.path.abspath(sys.argv.pop(1))
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(verbosity=2)
