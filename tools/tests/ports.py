"""A listening port for a program under test, picked before the program starts."""

import random
import socket


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
            return low if low > 2048 else 32768
    except (OSError, ValueError, IndexError):
        return 32768


def _binds(family, host, port):
    with socket.socket(family) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


def free_port():
    """A port free a moment ago on every address of both families, drawn below the kernel's ephemeral range:
    a port from that range can go to another test's client socket before the program binds it."""
    low = _ephemeral_low()
    first = low - 10000 if low > 12048 else 1024
    v6 = socket.has_ipv6 and _binds(socket.AF_INET6, "::1", 0)
    for _ in range(200):
        port = random.randrange(first, low)
        if _binds(socket.AF_INET, "0.0.0.0", port) and (not v6 or _binds(socket.AF_INET6, "::", port)):
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
