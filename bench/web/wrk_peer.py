"""What the console's wrk benchmarks share: a free loopback port, one wrk run, and nginx-light with one worker as
the peer serving a folder."""
import os
import re
import socket
import subprocess
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wrk(url, seconds, headers=()):
    """Requests per second of 2 threads and 64 connections for `seconds`; any non-2xx answer is a failure."""
    args = ["wrk", "-t", "2", "-c", "64", "-d", f"{seconds}s"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [url], capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not m or errors:
        raise RuntimeError(out)
    return float(m.group(1))


def start_nginx(work, root, types):
    """nginx-light, one worker, serving `root` on a free port, once it accepts: (process, port). `types` is the
    body of its types block, such as "audio/wav wav;"."""
    port = free_port()
    os.makedirs(os.path.join(work, "nginx"), exist_ok=True)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  types {{ {types} }}
  client_body_temp_path {work}/nginx; proxy_temp_path {work}/nginx; fastcgi_temp_path {work}/nginx;
  uwsgi_temp_path {work}/nginx; scgi_temp_path {work}/nginx;
  server {{ listen 127.0.0.1:{port}; root {root}; keepalive_requests 1000000; }}
}}
""")
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    for _ in range(1000):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            pass
    return nginx, port


def side_by_side(label, rounds, seconds, console_url, nginx_url, auth, before_url=None):
    """Interleaved rounds of the console (with the Authorization header) and nginx, and of an earlier build of the
    console at `before_url` when given; prints the medians and the ratios. One request first to each console, so
    the password check is cached before the clock runs."""
    consoles = {"console": console_url}
    if before_url:
        consoles["before"] = before_url
    for url in consoles.values():
        urllib.request.urlopen(urllib.request.Request(url, headers={"Authorization": auth}), timeout=30).read()
    results = {k: [] for k in [*consoles, "nginx"]}
    for _ in range(rounds):
        for k, url in consoles.items():
            results[k].append(wrk(url, seconds, [f"Authorization: {auth}"]))
        results["nginx"].append(wrk(nginx_url, seconds))
    med = {k: sorted(v)[len(v) // 2] for k, v in results.items()}
    line = (f"{label}, 64 connections, {seconds} s x {rounds}: console {med['console']:.0f} req/s, "
            f"nginx-light (1 worker) {med['nginx']:.0f} req/s, ratio {med['console'] / med['nginx']:.2f}")
    if before_url:
        line += (f"; before {med['before']:.0f} req/s, ratio {med['before'] / med['nginx']:.2f}, "
                 f"console/before {med['console'] / med['before']:.2f}")
    print(line, flush=True)
    print("  rounds: " + "; ".join(f"{k} " + " ".join(f"{x:.0f}" for x in v) for k, v in results.items()), flush=True)
