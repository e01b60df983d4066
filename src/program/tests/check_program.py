#!/usr/bin/python3
"""orvek-receiver started as a user starts it, under Xvfb with fresh per-user folders: the start line, the main
window, closing it, the log file and its rotation, the table warnings, the fatal dialog of a broken shipped
table, and the start failure without a display.

    xvfb-run -a python3 check_program.py <orvek-receiver> <orvek_desktop_start_probe>
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from Xlib import X, display, protocol

PROGRAM = ""
START_PROBE = ""  # the program's start-up with a set-up that fails
MAIN_TITLE = "Orvekタイプ列車無線受信"
APP_ID = "jp.orvek.receiver"
LINE = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(INFO|WARN|ERROR)\]\[([\w:]+)\] (.*)$")


def expected_os_text():
    """The system's description as the start line gives it, from /etc/os-release and uname, read here on its own."""
    fields = {}
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    m = re.match(r'^([A-Z0-9_]+)=(.*)$', line.strip())
                    if m:
                        v = m.group(2)
                        if len(v) >= 2 and v[0] == v[-1] and v[0] in "\"'":
                            v = v[1:-1]
                        fields[m.group(1)] = v
            break
    text = fields.get("NAME") or "Linux"
    if fields.get("VERSION_ID"):
        text += " " + fields["VERSION_ID"]
    if fields.get("VARIANT"):
        text += " (" + fields["VARIANT"] + ")"
    if fields.get("VERSION_CODENAME"):
        text += " (" + fields["VERSION_CODENAME"] + ")"
    machine = os.uname().machine
    if machine in ("x86_64", "aarch64"):
        text += " [64-bit]"
    return text + " " + machine


def wait_for(condition, seconds=60.0):
    """Polls until the condition holds; the limit only guards against a hang."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


class Screen:
    def __init__(self):
        self.d = display.Display()
        self.utf8 = self.d.intern_atom("UTF8_STRING")
        self.net_name = self.d.intern_atom("_NET_WM_NAME")

    def title(self, w):
        try:
            p = w.get_full_property(self.net_name, self.utf8)
            if p is not None:
                v = p.value
                return v.decode("utf-8") if isinstance(v, bytes) else str(v)
            name = w.get_wm_name()
            return name if isinstance(name, str) else None
        except Exception:  # a window that went away meanwhile
            return None

    def viewable(self, title):
        """The viewable top-level windows with that title."""
        out = []
        for w in self.d.screen().root.query_tree().children:
            try:
                if w.get_attributes().map_state != X.IsViewable:
                    continue
            except Exception:
                continue
            if self.title(w) == title:
                out.append(w)
        return out

    def close(self, w):
        """Asks the window to close as a window manager's close button does."""
        protocols = self.d.intern_atom("WM_PROTOCOLS")
        delete = self.d.intern_atom("WM_DELETE_WINDOW")
        ev = protocol.event.ClientMessage(window=w, client_type=protocols,
                                          data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=0)
        self.d.flush()


class Run:
    """One run of the program with its own per-user folders and output files."""

    def __init__(self, root, program=None, env_changes=None):
        self.root = root
        self.config = os.path.join(root, "config")
        self.state = os.path.join(root, "state")
        self.logs = os.path.join(self.state, APP_ID, "logs")
        self.program = program or PROGRAM
        self.env = dict(os.environ, XDG_CONFIG_HOME=self.config, XDG_STATE_HOME=self.state, LANG="C.UTF-8",
                        GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
        for k, v in (env_changes or {}).items():
            if v is None:
                self.env.pop(k, None)
            else:
                self.env[k] = v
        self.proc = None

    def start(self):
        self.out = open(os.path.join(self.root, "stdout.txt"), "wb")
        self.err = open(os.path.join(self.root, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([self.program], env=self.env, stdout=self.out, stderr=self.err,
                                     cwd=self.root)
        return self

    def wait(self, seconds=60):
        try:
            return self.proc.wait(timeout=seconds)
        finally:
            self.out.close()
            self.err.close()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stdout(self):
        with open(os.path.join(self.root, "stdout.txt"), encoding="utf-8") as f:
            return f.read()

    def stderr(self):
        with open(os.path.join(self.root, "stderr.txt"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_file(self):
        with open(os.path.join(self.logs, "orvek-receiver.log"), encoding="utf-8") as f:
            return f.read()

    def records(self, level=None):
        out = []
        for line in self.stdout().splitlines():
            m = LINE.match(line)
            if m and (level is None or m.group(1) == level):
                out.append((m.group(1), m.group(2), m.group(3)))
        return out


def copy_resources(dest):
    """A copy of the program's folder: the executable with the shipped presets and tables beside it."""
    src = os.path.dirname(PROGRAM)
    os.makedirs(dest)
    shutil.copy2(PROGRAM, os.path.join(dest, "orvek-receiver"))
    shutil.copytree(os.path.join(src, "presets"), os.path.join(dest, "presets"))
    shutil.copytree(os.path.join(src, "data"), os.path.join(dest, "data"))
    return os.path.join(dest, "orvek-receiver")


class Program(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.screen = Screen()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvek-program-")
        self.runs = []

    def tearDown(self):
        for r in self.runs:
            r.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def run_program(self, sub="", **kw):
        folder = os.path.join(self.root, sub) if sub else self.root
        os.makedirs(folder, exist_ok=True)
        r = Run(folder, **kw)
        self.runs.append(r)
        return r

    def open_and_close(self, run):
        """Waits for the main window, then closes it as the user does; the program's exit status."""
        windows = wait_for(lambda: self.screen.viewable(MAIN_TITLE))
        self.assertTrue(windows, "the main window never showed\n" + run.stderr())
        geometry = windows[0].get_geometry()
        self.screen.close(windows[0])
        status = run.wait()
        return status, (geometry.width, geometry.height)

    def test_starts_with_the_main_window_logs_the_system_and_ends_when_it_closes(self):
        run = self.run_program().start()
        status, size = self.open_and_close(run)
        self.assertEqual(status, 0, run.stderr())
        self.assertEqual(size, (1400, 900))
        records = run.records()
        self.assertTrue(records, run.stdout())
        self.assertEqual(records[0], ("INFO", "orvek_app", "Orvek Receiver 1.1.0 を起動した（%s）" % expected_os_text()))
        self.assertEqual([r for r in records if r[0] != "INFO"], [])
        # Standard output and the file carry the same lines, each in the bracketed form.
        self.assertEqual(run.log_file(), run.stdout())
        for line in run.stdout().splitlines():
            self.assertRegex(line, LINE)
        self.assertFalse(self.screen.viewable(MAIN_TITLE))

    def test_table_files_that_are_not_read_give_one_warning_each_and_start_up_goes_on(self):
        cases = [
            ("a CSV named without a hyphen", "stations.csv",
             "対応表として読まなかった CSV（名前が <接頭辞>-<表名>.csv の形ではない）: "),
            ("a user tables folder that is a file", None, "自分用の対応表のフォルダを読めないので、同梱の対応表だけを使う: "),
        ]
        for what, stray, warning in cases:
            with self.subTest(what):
                program = copy_resources(os.path.join(self.root, what, "bin"))
                run = self.run_program(what, program=program)
                if stray:
                    with open(os.path.join(os.path.dirname(program), "data", stray), "w") as f:
                        f.write("code,name\n")
                else:
                    os.makedirs(os.path.join(run.config, APP_ID))
                    with open(os.path.join(run.config, APP_ID, "data"), "w") as f:
                        f.write("not a folder\n")
                status, _ = self.open_and_close(run.start())
                self.assertEqual(status, 0, run.stderr())
                warnings = run.records("WARN")
                self.assertEqual(len(warnings), 1, run.stdout())
                self.assertEqual(warnings[0][1], "orvek_engine")
                self.assertTrue(warnings[0][2].startswith(warning), warnings[0][2])
                if stray:
                    self.assertIn(os.path.join("data", stray), warnings[0][2])

    def test_a_broken_shipped_table_shows_the_dialog_and_exits_with_status_one(self):
        program = copy_resources(os.path.join(self.root, "bin"))
        broken = os.path.join(os.path.dirname(program), "data", "orv-std-stations.csv")
        with open(broken, "w") as f:
            f.write("bad,header\n")
        run = self.run_program("run", program=program).start()
        # No window manager gives the dialog focus: focus it and press Return until the program has gone.
        while run.proc.poll() is None:
            subprocess.run("timeout 5 xdotool search --sync --onlyvisible --name '^Orvek Receiver$' windowfocus "
                           "--sync key Return", shell=True, env=run.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            wait_for(lambda: run.proc.poll() is not None, 0.5)
        self.assertEqual(run.wait(), 1, run.stderr())
        errors = run.records("ERROR")
        self.assertEqual(len(errors), 1, run.stdout())
        self.assertEqual(errors[0][1], "orvek_app")
        self.assertTrue(errors[0][2].startswith("対応表を読めません: " + broken), errors[0][2])
        self.assertFalse(self.screen.viewable(MAIN_TITLE))
        self.assertFalse(self.screen.viewable("Orvek Receiver"))

    def test_a_log_file_above_the_limit_moves_to_a_dated_file_and_the_two_newest_stay(self):
        run = self.run_program()
        os.makedirs(run.logs)
        old = "x" * 5_242_881
        with open(os.path.join(run.logs, "orvek-receiver.log"), "w") as f:
            f.write(old)
        for stamp in ("2020-01-01_00-00-00", "2020-01-02_00-00-00"):
            with open(os.path.join(run.logs, "orvek-receiver_%s.log" % stamp), "w") as f:
                f.write("older\n")
        status, _ = self.open_and_close(run.start())
        self.assertEqual(status, 0, run.stderr())
        names = sorted(os.listdir(run.logs))
        self.assertEqual(len(names), 3, names)
        self.assertEqual(names[0], "orvek-receiver.log")
        self.assertEqual(names[1], "orvek-receiver_2020-01-02_00-00-00.log")
        self.assertRegex(names[2], r"^orvek-receiver_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log$")
        self.assertEqual(os.path.getsize(os.path.join(run.logs, names[2])), len(old))
        self.assertEqual(run.log_file(), run.stdout())

    def test_a_set_up_that_fails_ends_the_program_with_its_text_and_no_window_stays(self):
        run = self.run_program(program=START_PROBE).start()
        self.assertEqual(run.wait(), 1, run.stderr())
        self.assertIn("ホームフォルダが分からない", run.stderr())
        errors = run.records("ERROR")
        self.assertEqual(len(errors), 1, run.stdout())
        self.assertIn("ホームフォルダが分からない", errors[0][2])
        self.assertEqual(run.records()[0][2][:len("Orvek Receiver 1.1.0 を起動した")], "Orvek Receiver 1.1.0 を起動した")
        self.assertFalse(self.screen.viewable(MAIN_TITLE))

    def test_without_a_display_it_says_why_and_exits_non_zero(self):
        run = self.run_program(env_changes={"DISPLAY": None, "WAYLAND_DISPLAY": None}).start()
        status = run.wait()
        self.assertNotEqual(status, 0)
        self.assertIn("GTK シェル の起動に失敗: ", run.stderr())
        self.assertIn("DISPLAY=なし", run.stderr())
        self.assertIn("WAYLAND_DISPLAY=なし", run.stderr())
        errors = run.records("ERROR")
        self.assertEqual(len(errors), 1, run.stdout())
        self.assertTrue(errors[0][2].startswith("GTK シェル の起動に失敗: "), errors[0])
        self.assertEqual(run.log_file(), run.stdout())


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: check_program.py <orvek-receiver> <orvek_desktop_start_probe>")
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    START_PROBE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
