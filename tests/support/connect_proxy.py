#!/usr/bin/env python3
"""An HTTP proxy on 127.0.0.1 that only tunnels (CONNECT), for the tests of proxy handling.

Started with --log FILE, it binds a port that the system picks, prints the port as its first
line once it listens, appends the request line of every request it receives to FILE ("CONNECT
127.0.0.1:8443 HTTP/1.1"), and exits when its standard input closes (the test that started it
has ended). It tunnels to loopback addresses only and refuses any other method or host.

--forward HOST:PORT=TO tunnels a CONNECT to HOST:PORT (any host) to 127.0.0.1:TO instead, so
that a program built to reach HOST:PORT reaches a server on a port the system picked; the log
still shows HOST:PORT. --login USER:PASSWORD asks for that Basic login: a CONNECT without it
gets 407 with a Proxy-Authenticate header for each --offer scheme (default Basic) and the
connection closes; a wrong one gets the same and appends "refused login" to the log.
"""
import argparse
import base64
import os
import socket
import sys
import threading

LOOPBACK = {"127.0.0.1", "localhost", "[::1]"}
LOG_LOCK = threading.Lock()


def record(path, line):
    with LOG_LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def answer(conn, status):
    conn.sendall(f"HTTP/1.1 {status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
    conn.close()


def login_given(lines):
    """The Basic login of a Proxy-Authorization header among `lines`, None without one."""
    for line in lines:
        name, _, value = line.partition(":")
        if name.strip().lower() != "proxy-authorization":
            continue
        scheme, _, token = value.strip().partition(" ")
        if scheme.lower() != "basic":
            return ""
        try:
            return base64.b64decode(token.strip()).decode("utf-8")
        except ValueError:
            return ""
    return None


def ask_login(conn, offers):
    challenges = "".join(f"Proxy-Authenticate: {o}\r\n" for o in offers)
    conn.sendall(
        ("HTTP/1.1 407 Proxy Authentication Required\r\n" + challenges +
         "Content-Length: 0\r\nConnection: close\r\n\r\n").encode())
    conn.close()


def serve(conn, args):
    log = args.log
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data or len(head) > 65536:
            conn.close()
            return
        head += data
    head, _, rest = head.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    request = lines[0]
    record(log, request)
    words = request.split()
    if len(words) != 3 or words[0] != "CONNECT":
        answer(conn, "405 Method Not Allowed")
        return
    if args.login is not None:
        given = login_given(lines[1:])
        if given != args.login:
            if given is not None:
                record(log, "refused login")
            ask_login(conn, args.offer or ["Basic realm=\"tarnel-test\""])
            return
    host, _, port = words[1].rpartition(":")
    if words[1] in args.forward:
        host, port = "127.0.0.1", args.forward[words[1]]
    if host not in LOOPBACK or not port.isdigit():
        answer(conn, "403 Forbidden")
        return
    try:
        upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        upstream.settimeout(None)
    except OSError:
        answer(conn, "502 Bad Gateway")
        return
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    if rest:
        upstream.sendall(rest)
    threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
    pump(conn, upstream)


def exit_at_end_of_input():
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--forward", action="append", default=[])
    ap.add_argument("--login")
    ap.add_argument("--offer", action="append", default=[])
    args = ap.parse_args()
    args.forward = dict(f.split("=", 1) for f in args.forward)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=exit_at_end_of_input, daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
