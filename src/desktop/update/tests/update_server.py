#!/usr/bin/python3
"""HTTPS release server for the updater's tests, on 127.0.0.1.

    update_server.py DIR

Makes a test authority and a server certificate for IP 127.0.0.1 in DIR (ca.pem, server.pem, server.key) with
openssl, then serves DIR/www over HTTPS on a free port and prints "READY <port>". Runs until its standard input
closes. Besides the files:
  /status/<n>           answers with status n
  /unsized/<file>       the file without a Content-Length, in three writes, closed at the end
  /stall/<anything>     never answers
  /redirect/<path>      302 to https://127.0.0.1:<port>/<path>
  /redirect-http/<path> 302 to http://127.0.0.1:<port>/<path>
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading

root = sys.argv[1]
www = os.path.join(root, "www")
os.makedirs(www, exist_ok=True)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


ca_key, ca, key, csr, cert = (os.path.join(root, n) for n in ("ca.key", "ca.pem", "server.key", "server.csr",
                                                               "server.pem"))
openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=Orvek test authority")
openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
ext = os.path.join(root, "san.ext")
with open(ext, "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)

stop = threading.Event()


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=www, **kw)

    def log_message(self, *a):
        pass

    def do_GET(self):
        p = self.path
        port = self.server.server_address[1]
        if p.startswith("/status/"):
            self.send_response(int(p.split("/")[2]))
            self.send_header("Content-Length", "9")
            self.end_headers()
            self.wfile.write(b"not here\n")
        elif p.startswith("/unsized/"):
            with open(os.path.join(www, p[len("/unsized/"):]), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            third = max(1, len(body) // 3)
            for i in range(0, len(body), third):
                self.wfile.write(body[i:i + third])
                self.wfile.flush()
            self.close_connection = True
        elif p.startswith("/stall/"):
            stop.wait()
        elif p.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", f"https://127.0.0.1:{port}/{p[len('/redirect/'):]}")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif p.startswith("/redirect-http/"):
            self.send_response(302)
            self.send_header("Location", f"http://127.0.0.1:{port}/{p[len('/redirect-http/'):]}")
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(f"READY {server.server_address[1]}", flush=True)
sys.stdin.read()
stop.set()
os._exit(0)
