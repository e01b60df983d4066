"""Starting console-serve for the checks beside this file: the process, and the port of each listener it
announces on its first lines ("listening http://host:port")."""

import subprocess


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
