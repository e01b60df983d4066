#!/usr/bin/python3
"""Drives the remote-call route of console-serve on 127.0.0.1 with curl, http.client and raw sockets, byte for
byte: the Content-Type rule, the body's JSON and its errors, the name checks, the body limit, the methods
answered in place and a few methods on the program's own jobs.

usage: check_rpc.py CONSOLE_SERVE
"""
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import argon2

import console_kit

TOOL = sys.argv[1]
WAIT = 20  # seconds: a bound for every blocking wait, never a pause
failures = []


def expect(name, ok, detail=""):
    print(f"{name}: {'ok' if ok else 'FAILED'}", file=sys.stderr, flush=True)
    if not ok:
        failures.append(f"{name}: {detail}")


USER, PASSWORD = "operator", "correct horse"
PHC = argon2.PasswordHasher(time_cost=1, memory_cost=64, parallelism=1).hash(PASSWORD)
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
INFO = b'{"version":"1.1.0","mode":"desktop","selfUpdate":false}'
WRONG_TYPE = '{"error":"Content-Type は application/json にしてください"}'.encode()
NOT_OBJECT = '{"error":"本文は JSON のオブジェクトにしてください"}'.encode()


def not_json(detail):
    return ('{"error":"本文を JSON として読めません: ' + detail + '"}').encode()


work = tempfile.mkdtemp(prefix="console-rpc-check-")
out_dir = os.path.join(work, "out")
os.makedirs(out_dir)
with open(os.path.join(out_dir, "2026-12-15_CH1.frames.jsonl"), "w") as f:
    f.write('{"a":1}\n{"b":2}\n')

try:
    proc, (P,) = console_kit.start([TOOL, "--hosts", "127.0.0.1", "--port", "0", "--output", out_dir, "--user", USER,
                                    "--hash", PHC])
except RuntimeError as err:
    print(err, file=sys.stderr)
    sys.exit(1)


def post(name, body=b"{}", ctype=JSON, extra=()):
    """One POST through http.client with the credential; (status, content type, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", P, timeout=WAIT)
    conn.putrequest("POST", "/api/rpc/" + name, skip_accept_encoding=True)
    conn.putheader("Authorization", AUTH)
    if ctype is not None:
        conn.putheader("Content-Type", ctype)
    for k, v in extra:
        conn.putheader(k, v)
    conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, r.getheader("Content-Type"), data


def raw(data):
    s = socket.create_connection(("127.0.0.1", P), timeout=WAIT)
    s.sendall(data)
    got = b""
    try:
        while chunk := s.recv(65536):
            got += chunk
    except ConnectionResetError:
        pass
    s.close()
    return got


# ---- the curl check a user runs ----
p = subprocess.run(["curl", "-s", "-u", f"{USER}:{PASSWORD}", "-H", "Content-Type: application/json", "-d", "{}",
                    f"http://127.0.0.1:{P}/api/rpc/server_info"], capture_output=True, timeout=WAIT)
expect("curl server_info", p.returncode == 0 and p.stdout == INFO, p)
p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", f"{USER}:{PASSWORD}",
                    "-H", "Content-Type: application/json", "--data-binary", "@-",
                    f"http://127.0.0.1:{P}/api/rpc/server_info"], input=b"x" * 1_048_577, capture_output=True,
                   timeout=WAIT)
expect("curl 413", p.stdout == b"413", p)

# ---- Content-Type ----
for ctype in ("Application/JSON; charset=UTF-8", "application/json;", "application/json", "  application/json",
              "\tapplication/json", "application/json  ; charset=utf-8", "application/json; boundary=x"):
    st, ct, body = post("server_info", ctype=ctype)
    expect(f"accepted {ctype!r}", (st, ct, body) == (200, JSON, INFO), (st, ct, body))
for ctype in ("text/json", "application/json-patch+json", "application/vnd.api+json", "application/jsonx", "",
              "application/json\u00e9", "json"):
    st, ct, body = post("server_info", ctype=ctype)
    expect(f"415 {ctype!r}", (st, ct, body) == (415, JSON, WRONG_TYPE), (st, ct, body))
st, ct, body = post("server_info", ctype=None)
expect("415 without Content-Type", (st, ct, body) == (415, JSON, WRONG_TYPE), (st, ct, body))
st, ct, body = post("server_info", extra=[("Content-Type", JSON)])
expect("415 with two Content-Type fields", (st, ct, body) == (415, JSON, WRONG_TYPE), (st, ct, body))
st, ct, body = post("no_such_method", ctype="text/json")
expect("415 before the name is looked up", st == 415, (st, body))

# ---- the body as JSON ----
deep_ok = b'{"a":' + b"[" * 126 + b"]" * 126 + b"}"
deep_bad = b'{"a":' + b"[" * 127 + b"]" * 127 + b"}"
cases = [
    (b"", 400, not_json("EOF while parsing a value at line 1 column 0")),
    (b"{} x", 400, not_json("trailing characters at line 1 column 4")),
    (b"{", 400, not_json("EOF while parsing an object at line 1 column 1")),
    (b'{"a":[1,]}', 400, not_json("trailing comma at line 1 column 9")),
    (b'{"a" 1}', 400, not_json("expected `:` at line 1 column 6")),
    (b"{\n  nul}", 400, not_json("key must be a string at line 2 column 3")),
    (b"  {}  ", 200, INFO),
    (b"{}\n", 200, INFO),
    (b"\r\n\t{}", 200, INFO),
    (deep_ok, 200, INFO),
    (b"[]", 400, NOT_OBJECT),
    (b"null", 400, NOT_OBJECT),
    (b"true", 400, NOT_OBJECT),
    (b"1", 400, NOT_OBJECT),
    (b'"s"', 400, NOT_OBJECT),
]
for body, want_st, want in cases:
    st, ct, got = post("server_info", body=body)
    expect(f"body {body[:20]!r}", (st, ct, got) == (want_st, JSON, want), (st, ct, got))
st, ct, got = post("server_info", body=deep_bad)
expect("128 levels refused", st == 400 and got.startswith(not_json("recursion limit exceeded")[:-2]), got)

# The last of a repeated key reaches the method: "b" names an existing folder, "a" a missing one below a file.
with open(os.path.join(work, "plain"), "w") as f:
    f.write("x")
dup = json.dumps({"kind": "dir"})[:-1] + f', "path": "{work}/plain/x", "path": "{out_dir}"}}'
st, ct, got = post("check_path", body=dup.encode())
expect("repeated key: the last wins", (st, got) == (200, b"null"), (st, got))
st, ct, got = post("check_path", body=dup.replace(f'"path": "{out_dir}"', f'"path": "{work}/plain/x"').encode())
expect("repeated key: the first alone fails", st == 422, (st, got))

# ---- names ----
got = raw(b"POST /api/rpc/%FF HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + AUTH.encode() +
          b"\r\nContent-Type: text/json\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[1]")
expect("%FF plain 400", got.startswith(b"HTTP/1.1 400") and b"Content-Type: text/plain; charset=utf-8" in got and
       got.endswith(b"\r\n\r\nInvalid URL: Invalid UTF-8 in `name`"), got)
for name, shown in (("Stop_all", "Stop_all"), ("stopall", "stopall"), ("stop_all%20", "stop_all "),
                    ("stop", "stop"), ("a" * 20, "a" * 20), ("%E5%81%9C%E6%AD%A2", "停止")):
    st, ct, got = post(name)
    expect(f"404 {name}", (st, ct, got) == (404, JSON, ('{"error":"知らないコマンドです: ' + shown + '"}').encode()),
           (st, got))
st, ct, got = post("no_such_method", body=b'{"radioId": 5}')
expect("404 before the parameters", st == 404, (st, got))
st, ct, got = post("no_such_method", body=b"[]")
expect("400 for a body that is no object", (st, got) == (400, NOT_OBJECT), (st, got))

# ---- the body limit, before the content type ----
for ctype in (JSON, "text/json", None):
    st, ct, got = post("server_info", body=b" " * 1_048_577, ctype=ctype)
    expect(f"413 with {ctype}", (st, ct, got) == (413, TEXT, b"Failed to buffer the request body: length limit exceeded"),
           (st, ct, got[:80]))
st, ct, got = post("server_info", body=b" " * (1_048_576 - 2) + b"{}")
expect("exactly 1 MiB parsed", (st, got) == (200, INFO), (st, got[:80]))

# ---- methods answered in place and a few real jobs ----
for name, body, want_st, want in (
        ("app_version", b"{}", 200, b'"1.1.0"'),
        ("server_info", b'{"mode":"headless"}', 200, INFO),
        ("update_check", b"{}", 422, '"この環境では、web console からの更新は使えません"'.encode()),
        ("update_install", b'{"x":1}', 422, '"この環境では、web console からの更新は使えません"'.encode()),
        ("watch_constellation", b"{}", 200, b"null"),
        ("states", b'{"unexpected": true}', 200, b"[]"),
        ("rtl_gains", b"{}", 400, '{"error":"引数が合いません: missing field `serial`"}'.encode()),
        ("read_jsonl", b'{"name":"2026-12-15_CH1.frames.jsonl","offset":0,"maxBytes":4096}', 200,
         b'{"lines":["{\\"a\\":1}","{\\"b\\":2}"],"next_offset":null}'),
        ("read_jsonl", b'{"name":"../config.json","offset":0,"maxBytes":4096}', 422,
         '"このファイルは読めません"'.encode()),
        ("check_path", b'{"path":"","kind":"cu8"}', 422, None),
        ("save_preset", b'{"body":{}}', 400, None),
):
    st, ct, got = post(name, body=body)
    expect(f"{name} {body[:30]!r}", st == want_st and ct == JSON and (want is None or got == want), (st, ct, got))

# Keep-alive: one connection serves many calls in a row.
conn = http.client.HTTPConnection("127.0.0.1", P, timeout=WAIT)
ok = True
for i in range(50):
    conn.request("POST", "/api/rpc/app_version", body=b"{}", headers={"Authorization": AUTH, "Content-Type": JSON})
    r = conn.getresponse()
    ok = ok and r.status == 200 and r.read() == b'"1.1.0"'
conn.close()
expect("50 calls on one connection", ok)

proc.send_signal(signal.SIGINT)
try:
    proc.wait(timeout=WAIT)
except subprocess.TimeoutExpired:
    proc.kill()
    failures.append("console-serve did not stop")
shutil.rmtree(work, ignore_errors=True)
if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("all remote-call checks passed")
