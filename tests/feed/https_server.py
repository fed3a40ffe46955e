#!/usr/bin/env python3
"""A static HTTPS host for a feed's tests, with a CA of its own.

https_server.py ROOT WORKDIR: makes WORKDIR/ca.pem (the CA to trust) and a
certificate for 127.0.0.1 signed by it (with openssl), serves ROOT on a free
port of 127.0.0.1, writes the port to WORKDIR/port and prints "serving".
A request for PATH where ROOT/PATH.endless exists is answered with bytes
without end and no length, as a hostile host would.
"""
import functools
import http.server
import os
import ssl
import subprocess
import sys


def make_certificates(work):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca, key, req, cert = (os.path.join(work, n) for n in ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    ext = os.path.join(work, "server.ext")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
            "-out", ca, "-days", "2", "-subj", "/CN=corvane test CA")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", req,
            "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", req, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
            "-extfile", ext)
    return cert, key


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.translate_path(self.path)
        if os.path.exists(path + ".endless"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            chunk = b"\0" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                return
        return super().do_GET()


def main():
    root, work = sys.argv[1], sys.argv[2]
    cert, key = make_certificates(work)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(work, "port"), "w") as f:
        f.write(str(server.server_address[1]))
    print("serving", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
