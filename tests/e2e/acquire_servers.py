"""Test servers of the acquisition tests, each run in the foreground inside the test's own network
namespace, where it owns the standard port on 127.0.0.1. Each one stops by itself after --life
seconds (and with the namespace's test).

    acquire_servers.py http DIR [--port 80] [--tls CERT KEY] [--life S]
    acquire_servers.py ftp DIR USER PASSWORD RECORD [--life S]

The HTTP server serves DIR/Program.bin with byte ranges under these paths:
    /Program.bin      the file
    /r/N/Program.bin  N redirects before the file
    /stall/Program.bin  the first request without a range gets 1,000,000 bytes, then nothing
    /norange/Program.bin  like /stall, and ranges are ignored (200 with the whole file)
    /missing          404 with a short page
    /nolen/Program.bin  the file without a length (the end is the close)
    /answer/CODE/WHEN/SIZE/Program.bin  one request answered with the status CODE and an HTML
                      page of SIZE bytes (503 and 429 with "Retry-After: 2"), the others served:
                      WHEN "head" the first head request (bytes=0-2047), "first" the first
                      request without a range, "resumed" the first request for the rest (the
                      first request without a range gets 1,000,000 bytes, then the close)
Every request is appended to DIR/requests.log as "PATH RANGE".
"""
import argparse
import http.server
import os
import ssl
import sys
import threading
import time


def serve_http(args):
    body = open(os.path.join(args.dir, "Program.bin"), "rb").read()
    log_path = os.path.join(args.dir, "requests.log")
    state = {"stalled": False, "answered": set()}
    lock = threading.Lock()
    reasons = {403: "Forbidden", 404: "Not Found", 408: "Request Timeout",
               429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
               503: "Service Unavailable", 504: "Gateway Timeout"}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            rng = self.headers.get("Range", "")
            with lock, open(log_path, "a") as log:
                log.write(f"{self.path} {rng}\n")
            path = self.path
            if path.startswith("/r/"):
                parts = path.split("/")
                hops = int(parts[2])
                nxt = f"/r/{hops - 1}/Program.bin" if hops > 1 else "/Program.bin"
                self.send_response(302)
                self.send_header("Location", nxt)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if path == "/missing":
                page = b"<html><body>404 Not Found</body></html>\n"
                self.send_response(404)
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)
                return
            cut = False
            if path.startswith("/answer/"):
                _, _, code, when, size, _ = path.split("/")
                code, size = int(code), int(size)
                kind = ("head" if rng == "bytes=0-2047" else "first" if not rng
                        else "resumed")
                with lock:
                    mine = kind == when and (path, kind) not in state["answered"]
                    if mine:
                        state["answered"].add((path, kind))
                    cut = (when == "resumed" and kind == "first" and
                           (path, "cut") not in state["answered"])
                    if cut:
                        state["answered"].add((path, "cut"))
                if mine:
                    page = (b"<html><body>" + b"x" * size)[:size]
                    self.send_response(code, reasons.get(code))
                    if code in (429, 503):
                        self.send_header("Retry-After", "2")
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(page)))
                    self.end_headers()
                    self.wfile.write(page)
                    return
            start = 0
            ranges = not path.startswith("/norange/")
            if rng.startswith("bytes=") and ranges:
                start = int(rng[6:].split("-")[0])
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}")
            else:
                self.send_response(200)
            if path.startswith("/nolen/"):
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(body) - start))
            self.end_headers()
            if cut:
                self.wfile.write(body[:len(body) // 2])
                self.close_connection = True
                return
            stall = path.startswith(("/stall/", "/norange/")) and not rng
            if stall:
                self.wfile.write(body[:1000000])
                self.wfile.flush()
                # Nothing more until the client gives up (it resumes after its low-speed time).
                self.connection.settimeout(1)
                deadline = time.time() + 120
                while time.time() < deadline:
                    try:
                        if not self.connection.recv(1024):
                            break
                    except OSError:
                        continue
                self.close_connection = True
                return
            self.wfile.write(body[start:])

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Timer(args.life, srv.shutdown).start()
    print("ready", flush=True)
    srv.serve_forever()


def serve_ftp(args):
    from pyftpdlib.authorizers import DummyAuthorizer, AuthenticationFailed
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    class Recording(DummyAuthorizer):
        def validate_authentication(self, username, password, handler):
            with open(args.record, "a") as rec:
                rec.write(repr((username, password)) + "\n")
            return super().validate_authentication(username, password, handler)

    auth = Recording()
    auth.add_user(args.user, args.password, args.dir, perm="elr")
    handler = FTPHandler
    handler.authorizer = auth
    handler.passive_ports = range(30000, 30100)
    srv = FTPServer(("127.0.0.1", 21), handler)
    threading.Timer(args.life, srv.close_all).start()
    print("ready", flush=True)
    srv.serve_forever(timeout=0.5, blocking=True, handle_exit=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="kind", required=True)
    h = sub.add_parser("http")
    h.add_argument("dir")
    h.add_argument("--port", type=int, default=80)
    h.add_argument("--tls", nargs=2)
    h.add_argument("--life", type=float, default=120)
    f = sub.add_parser("ftp")
    f.add_argument("dir")
    f.add_argument("user")
    f.add_argument("password")
    f.add_argument("record")
    f.add_argument("--life", type=float, default=60)
    args = p.parse_args()
    serve_http(args) if args.kind == "http" else serve_ftp(args)


if __name__ == "__main__":
    sys.exit(main())
