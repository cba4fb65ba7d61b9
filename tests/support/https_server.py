#!/usr/bin/env python3
"""A programmable HTTPS server on 127.0.0.1 for the install tests.

Started with --dir DIR --cert PEM --key PEM, it binds two ports that the system picks, prints
"PORT STALLPORT" as its first line once it listens, appends "GET <path> <accept-encoding>" to
DIR/requests for every request, and exits when its standard input closes (the test that started
it has ended). STALLPORT accepts TCP connections and never answers, so a TLS handshake there
never ends.

DIR/routes is read on every request: one route a line, "PATH key=value ...":
  status=N      status code (200)          noreason   status line without reason phrase
  text=T        body text                  file=NAME  body from DIR/NAME
  size=N        body of N bytes "x"        gzip       gzip the body, send Content-Encoding
  location=URL  Location header; a | splits it into several, empty ones too
  length=N      declared Content-Length
  delay=S       sleep before the headers   send=N     send only N body bytes, then close
  stall=S       sleep after the body bytes sent, before closing
  coding=C      Content-Encoding C (a comma stands for ", "), the body sent as it is
Paths without a route answer 404.

With --plain it serves plain HTTP instead (no --cert or --key), as a PAC script is served.
"""
import argparse
import gzip
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = "."


def load_routes():
    routes = {}
    try:
        with open(os.path.join(DIR, "routes"), encoding="utf-8") as f:
            for line in f:
                parts = line.split()
                if not parts:
                    continue
                opts = {}
                for p in parts[1:]:
                    key, _, value = p.partition("=")
                    opts[key] = value
                routes[parts[0]] = opts
    except FileNotFoundError:
        pass
    return routes


def body_of(route):
    if "file" in route:
        with open(os.path.join(DIR, route["file"]), "rb") as f:
            return f.read()
    if "size" in route:
        return b"x" * int(route["size"])
    return route.get("text", "").encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(DIR, "requests"), "a", encoding="utf-8") as f:
            f.write(f"GET {self.path} {self.headers.get('Accept-Encoding', '-')}\n")
        route = load_routes().get(self.path, {"status": "404", "text": "not found"})
        time.sleep(float(route.get("delay", "0")))
        body = body_of(route)
        if "gzip" in route:
            # The fastest level: the tests are about decoding, and level 9 took 5 s of a
            # processor over the fetcher tests' patterned bodies, more than their client waits
            # on a loaded machine.
            body = gzip.compress(body, compresslevel=1)
        status = int(route.get("status", "200"))
        self.send_response_only(status, "" if "noreason" in route else None)
        if "location" in route:
            for value in route["location"].split("|"):
                self.send_header("Location", value)
        if "gzip" in route:
            self.send_header("Content-Encoding", "gzip")
        if "coding" in route:
            self.send_header("Content-Encoding", route["coding"].replace(",", ", "))
        self.send_header("Content-Length", route.get("length", str(len(body))))
        self.end_headers()
        send = int(route.get("send", str(len(body))))
        self.wfile.write(body[:send])
        self.wfile.flush()
        time.sleep(float(route.get("stall", "0")))
        if "send" in route or "length" in route:
            self.close_connection = True


def hold_connections(listener):
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)


def exit_at_end_of_input():
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    global DIR
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--plain", action="store_true")
    args = ap.parse_args()
    DIR = args.dir

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if not args.plain:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
        # The handshake happens in the request's thread, so a client that fails it stops nobody.
        server.socket = tls.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)

    stall = socket.socket()
    stall.bind(("127.0.0.1", 0))
    stall.listen(16)
    threading.Thread(target=hold_connections, args=(stall,), daemon=True).start()
    threading.Thread(target=exit_at_end_of_input, daemon=True).start()

    print(server.server_address[1], stall.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
