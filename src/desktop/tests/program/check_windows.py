#!/usr/bin/python3
"""orvek-receiver's windows show the page from the program's own files, with no server: the main window painted
with the web console off and no port listening, and the settings window the page opens when nothing is
configured. Screenshots of both are kept in <shots>.

    xvfb-run -a python3 check_windows.py <orvek-receiver> <txgen> <sample-plan.toml> <shots>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_program  # noqa: E402
from check_program import APP_ID, MAIN_TITLE, Run, Screen, wait_for  # noqa: E402

SETTINGS_TITLE = "設定 — " + MAIN_TITLE
TXGEN = ""
PLAN = ""
SHOTS = ""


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


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit("usage: check_windows.py <orvek-receiver> <txgen> <sample-plan.toml> <shots>")
    check_program.PROGRAM = os.path.abspath(sys.argv.pop(1))
    TXGEN = os.path.abspath(sys.argv.pop(1))
    PLAN = os.path.abspath(sys.argv.pop(1))
    SHOTS = os.path.abspath(sys.argv.pop(1))
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(verbosity=2)
