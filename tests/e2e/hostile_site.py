#!/usr/bin/env python3
"""A website that floods whoever connects, for the whole-run fault tests (standard library only).

usage: hostile_site.py --bind ADDR [--bind ADDR]... [--port 443] --mode MODE --cert PEM --key KEY
                       --ready-file PATH [--flooding-file PATH]

Modes (each connection is flooded until the client goes away):
  interim-flood  TLS with the given certificate; after the request head, interim answers without
                 end: "HTTP/1.1 103 Early Hints" with 1,000 empty "X-Hint:" fields each, and never
                 a final answer.
  hello-flood    no TLS of its own: after the ClientHello, TLS handshake records each holding one
                 HelloRequest (type 0, length 0), without end and before any ServerHello.

The ready file is written once every address listens; the flooding file (when given) each time a
connection starts being flooded, so a test can act while the flood runs.
"""
import argparse
import socket
import ssl
import sys
import threading

INTERIM = b"HTTP/1.1 103 Early Hints\r\n" + b"X-Hint:\r\n" * 1000 + b"\r\n"
# One record per HelloRequest: content type 22 (handshake), TLS 1.2, length 4; then the message.
HELLO_REQUEST = bytes([0x16, 0x03, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00])
HELLO_FLOOD = HELLO_REQUEST * 4096


def mark(path):
    if path:
        with open(path, "a") as f:
            f.write("flooding\n")


def flood_interim(conn, context, args):
    with context.wrap_socket(conn, server_side=True) as tls:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = tls.recv(4096)
            if not chunk:
                return
            head += chunk
        mark(args.flooding_file)
        while True:
            tls.sendall(INTERIM)


def flood_hello(conn, args):
    with conn:
        if not conn.recv(65536):  # the ClientHello, or a part of it: its content is never read
            return
        mark(args.flooding_file)
        while True:
            conn.sendall(HELLO_FLOOD)


def serve(conn, context, args):
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if args.mode == "interim-flood":
            flood_interim(conn, context, args)
        else:
            flood_hello(conn, args)
    except (OSError, ssl.SSLError):
        pass  # the client went away: that is how every flood ends
    finally:
        conn.close()


def accept_loop(listener, context, args):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, context, args), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", action="append", required=True)
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--mode", choices=("interim-flood", "hello-flood"), required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ready-file", required=True)
    p.add_argument("--flooding-file")
    args = p.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])
    listeners = []
    for addr in args.bind:
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((addr, args.port))
        s.listen(64)
        listeners.append(s)
    for s in listeners:
        threading.Thread(target=accept_loop, args=(s, context, args), daemon=True).start()
    with open(args.ready_file, "w") as f:
        f.write("ready\n")
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
