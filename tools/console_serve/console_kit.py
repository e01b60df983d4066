"""Starting console-serve for the checks beside this file: the process, and the port of each listener it
announces on its first lines ("listening http://host:port")."""

import os
import signal
import subprocess
import threading
import time


def start(argv, stderr=subprocess.DEVNULL, env=None, listeners=1):
    """Runs `argv` (console-serve and its arguments) and reads its listening lines; returns (process, ports).

    Raises RuntimeError with the line it got instead, and what the process wrote on stderr when that is a pipe."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=stderr, env=env)
    ports = []
    for _ in range(listeners):
        line = proc.stdout.readline().decode()
        if not line.startswith("listening http://"):
            told = f" {proc.stderr.read()!r}" if stderr == subprocess.PIPE else ""
            raise RuntimeError(f"console-serve did not start: {line!r}{told}")
        ports.append(int(line.rsplit(":", 1)[1]))
    return proc, ports


class Console:
    """console-serve running with `argv` (the program and its arguments) and one listener: its process, port and
    the lines it wrote on stderr, its memory and sockets as /proc shows them, and its stop by SIGINT."""

    def __init__(self, argv):
        self.proc, (self.port,) = start(argv, stderr=subprocess.PIPE)
        self.err = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stderr:
            self.err.append(raw.decode("utf-8", "replace"))

    def status(self, key):
        """A byte count of /proc/PID/status ("VmRSS", "VmHWM")."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def sockets(self):
        n = 0
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            try:
                n += os.readlink(f"/proc/{self.proc.pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
        return n

    def stop(self, wait=60):
        """The exit status after SIGINT; -1 when it had to be killed after `wait` seconds."""
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return -1


def until(condition, deadline=60):
    """Whether `condition` came true within `deadline` seconds, looked at every 50 ms."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()
