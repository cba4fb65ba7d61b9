#!/usr/bin/env python3
"""An HTTP proxy on 127.0.0.1 that only tunnels (CONNECT), for the tests of proxy handling.

Started with --log FILE, it binds a port that the system picks, prints the port as its first
line once it listens, appends the request line of every request it receives to FILE ("CONNECT
127.0.0.1:8443 HTTP/1.1"), and exits when its standard input closes (the test that started it
has ended). It tunnels to loopback addresses only and refuses any other method or host.
"""
import argparse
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


def serve(conn, log):
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data or len(head) > 65536:
            conn.close()
            return
        head += data
    head, _, rest = head.partition(b"\r\n\r\n")
    request = head.split(b"\r\n", 1)[0].decode("latin-1")
    record(log, request)
    words = request.split()
    if len(words) != 3 or words[0] != "CONNECT":
        answer(conn, "405 Method Not Allowed")
        return
    host, _, port = words[1].rpartition(":")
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
    args = ap.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=exit_at_end_of_input, daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args.log), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
