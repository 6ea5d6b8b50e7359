#!/usr/bin/env python3
"""A TLS web server with one scripted misbehaviour, for the website checks' tests.

    site_peer.py --cert PEM --key KEY --listen ADDRESS:PORT --mode MODE [--ready FILE]

Modes:
  long-server     answers 200 with a Server header of 400 characters
  blank-server    answers 200 with a Server header of spaces only
  endless         sends a status line, then header lines without end
  close-after-head  answers HEAD with 403 and closes; answers GET with 200
  silent          accepts TCP and never reads or writes (no TLS at all)
  delay           answers 200 after --delay seconds (benchmarks)
Standard library only; one thread per connection.
"""
import argparse
import socket
import ssl
import threading
import time


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def serve(conn, mode, delay):
    try:
        while True:
            head = read_head(conn)
            if head is None:
                return
            method = head.split(" ", 1)[0]
            if mode == "delay":
                time.sleep(delay)
                conn.sendall(b"HTTP/1.1 200 OK\r\nServer: delayed/1\r\nContent-Length: 0\r\n\r\n")
            elif mode == "long-server":
                conn.sendall(b"HTTP/1.1 200 OK\r\nServer: " + b"s" * 400 + b"\r\nContent-Length: 0\r\n\r\n")
            elif mode == "blank-server":
                conn.sendall(b"HTTP/1.1 200 OK\r\nServer:      \r\nContent-Length: 0\r\n\r\n")
            elif mode == "endless":
                conn.sendall(b"HTTP/1.1 200 OK\r\n")
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    conn.sendall(b"X-More: " + b"m" * 1000 + b"\r\n")
                return
            elif mode == "close-after-head":
                if method == "HEAD":
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nServer: closer/1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
                    return
                conn.sendall(b"HTTP/1.1 200 OK\r\nServer: closer/1\r\nContent-Length: 2\r\n\r\nok")
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def handshake(ctx, raw, mode, delay):
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    serve(conn, mode, delay)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--listen", required=True)
    p.add_argument("--mode", required=True)
    p.add_argument("--ready")
    p.add_argument("--delay", type=float, default=0.2)
    a = p.parse_args()
    host, port = a.listen.rsplit(":", 1)
    host = host.strip("[]")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, int(port)))
    listener.listen(64)
    if a.ready:
        open(a.ready, "w").close()
    if a.mode == "silent":
        while True:  # the kernel completes the connections; nobody ever accepts them
            time.sleep(3600)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=handshake, args=(ctx, raw, a.mode, a.delay), daemon=True).start()


if __name__ == "__main__":
    main()
