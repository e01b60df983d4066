#!/usr/bin/python3
"""A peer of the TCP sink, on Python's socket module: listens on 127.0.0.1 (an ephemeral port, printed as the
first line of standard output), accepts one connection and reads from it.

  tcp_line_reader.py lines N   read until N line feeds came (or the peer closed), then write the bytes received
                               to standard output and exit
  tcp_line_reader.py count     read until the peer closes, then print "LINES BYTES SECONDS" (from the first
                               byte to the close)

Gives up after 120 s without a connection or data, so a failing test cannot hang on it."""
import socket
import sys
import time


def main():
    mode = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(120)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(120)
    if mode == "lines":
        want = int(sys.argv[2])
        got = bytearray()
        while got.count(b"\n") < want:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
        sys.stdout.buffer.write(bytes(got))
        sys.stdout.flush()
    else:
        lines = 0
        size = 0
        first = None
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            if first is None:
                first = time.perf_counter()
            lines += chunk.count(b"\n")
            size += len(chunk)
        seconds = time.perf_counter() - first if first is not None else 0.0
        print(lines, size, f"{seconds:.6f}", flush=True)
    conn.close()


if __name__ == "__main__":
    main()
