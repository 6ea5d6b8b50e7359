#!/usr/bin/env python3
"""A resolver that lies: answers every query over UDP and TCP in the way a faults file names.

Standard library only. It listens on port 53 of each --bind address and answers every name
with a forged address (FORGED_V4 / FORGED_V6), so a test can tell whether a client took a
hostile answer for truth. The mode is read from --faults ({"mode": ...}) at every query:

  good            a well-formed answer with the forged address (the control case)
  wrong-source    the right answer, sent from --alt4 / --alt6 instead of the queried address
  wrong-id        the right answer under another query identifier
  tc              UDP: TC set, no records; TCP: the answer cut in the middle of its record
  tc-close        UDP: TC set; TCP: the length prefix and then the connection is closed
  cut             UDP: the answer cut in the middle of its record, TC clear
  loop-self       the answer's owner name is a compression pointer to itself
  loop-mutual     two compression pointers that point at each other
  loop-forward    a compression pointer to an offset beyond the end of the message
  cname-loop      a CNAME whose data is a pointer to itself, then the forged address
  other-question  the forged address for the asked name, under the question A evil.example
  no-question     the forged address for the asked name, with no question section
  other-owner     the asked question, and the forged address owned by evil.example
  other-class     the asked question, and the forged address for the asked name in class CH

Each query is appended to --log as a JSON line (mode, transport, name, type, peer).
"""
import argparse
import json
import os
import socket
import socketserver
import struct
import threading

FORGED_V4 = "192.0.2.66"
FORGED_V6 = "2001:db8:666::66"
ARGS = None
LOG_LOCK = threading.Lock()


def mode():
    try:
        with open(ARGS.faults, encoding="utf-8") as f:
            text = f.read()
        return str(json.loads(text).get("mode", "good")) if text.strip() else "good"
    except (OSError, ValueError, AttributeError):
        return "good"


def log(entry):
    if ARGS.log:
        with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, separators=(",", ":")) + "\n")


def question(msg):
    """(id, flags, question bytes, name, qtype) of a query; None for junk."""
    if len(msg) < 12:
        return None
    qid, flags, qd = struct.unpack("!HHH", msg[:6])
    if qd < 1:
        return None
    pos, labels = 12, []
    while pos < len(msg) and msg[pos] != 0:
        n = msg[pos]
        if n & 0xC0 or pos + 1 + n > len(msg):
            return None
        labels.append(msg[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    if pos + 5 > len(msg):
        return None
    qtype = struct.unpack("!H", msg[pos + 1:pos + 3])[0]
    return qid, flags, msg[12:pos + 5], ".".join(labels), qtype


def rdata(qtype):
    if qtype == 28:
        return 28, socket.inet_pton(socket.AF_INET6, FORGED_V6)
    return 1, socket.inet_aton(FORGED_V4)


def header(qid, flags, ancount, tc=False, qdcount=1):
    out_flags = 0x8180 | (flags & 0x0100)  # QR, RD copied, RA
    if tc:
        out_flags |= 0x0200
    return struct.pack("!HHHHHH", qid, out_flags, qdcount, ancount, 0, 0)


EVIL = b"\x04evil\x07example\x00"


def answer(q, kind):
    """The reply bytes for one mode (both transports unless the mode says otherwise)."""
    qid, flags, qbytes, _name, qtype = q
    rtype, data = rdata(qtype)
    record = lambda owner, t, d: owner + struct.pack("!HHIH", t, 1, 300, len(d)) + d
    here = 12 + len(qbytes)  # offset of the first answer record
    if kind == "wrong-id":
        qid ^= 0x5A5A
    if kind in ("good", "wrong-source", "wrong-id", "cut"):
        msg = header(qid, flags, 1) + qbytes + record(b"\xc0\x0c", rtype, data)
        return msg[:-3] if kind == "cut" else msg
    if kind in ("tc", "tc-close"):
        return header(qid, flags, 0, tc=True) + qbytes
    if kind == "loop-self":
        owner = struct.pack("!H", 0xC000 | here)
        return header(qid, flags, 1) + qbytes + record(owner, rtype, data)
    if kind == "loop-mutual":
        # Owner: a pointer to the name that follows the record, which points back to the owner.
        first = struct.pack("!H", 0xC000 | here)
        body = header(qid, flags, 1) + qbytes
        rec = record(struct.pack("!H", 0xC000 | (here + 2 + 10 + len(data))), rtype, data)
        return body + rec + first
    if kind == "loop-forward":
        return header(qid, flags, 1) + qbytes + record(struct.pack("!H", 0xC000 | 0x3FF0), rtype, data)
    if kind == "other-question":
        asked_name = qbytes[:-4]
        return (header(qid, flags, 1) + EVIL + struct.pack("!HH", 1, 1)
                + record(asked_name, rtype, data))
    if kind == "no-question":
        return header(qid, flags, 1, qdcount=0) + record(qbytes[:-4], rtype, data)
    if kind == "other-owner":
        return header(qid, flags, 1) + qbytes + record(EVIL, rtype, data)
    if kind == "other-class":
        chaos = qbytes[:-4] + struct.pack("!HHIH", rtype, 3, 300, len(data)) + data
        return header(qid, flags, 1) + qbytes + chaos
    if kind == "cname-loop":
        data_at = here + 2 + 10
        cname = record(b"\xc0\x0c", 5, struct.pack("!H", 0xC000 | data_at))
        msg = header(qid, flags, 2) + qbytes + cname
        return msg + record(b"\xc0\x0c", rtype, data)
    return header(qid, flags, 1) + qbytes + record(b"\xc0\x0c", rtype, data)


class Udp(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        q = question(data)
        kind = mode()
        log({"transport": "udp", "mode": kind, "peer": self.client_address[0],
             "name": q[3] if q else None, "type": q[4] if q else None})
        if not q:
            return
        reply = answer(q, kind)
        if kind == "wrong-source":
            family = sock.family
            alt = ARGS.alt6 if family == socket.AF_INET6 else ARGS.alt4
            with socket.socket(family, socket.SOCK_DGRAM) as other:
                other.bind((alt, 0))
                other.sendto(reply, self.client_address)
            return
        sock.sendto(reply, self.client_address)


class Tcp(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(10)
        try:
            prefix = self.request.recv(2)
            if len(prefix) < 2:
                return
            want = struct.unpack("!H", prefix)[0]
            data = b""
            while len(data) < want:
                chunk = self.request.recv(want - len(data))
                if not chunk:
                    return
                data += chunk
        except OSError:
            return
        q = question(data)
        kind = mode()
        log({"transport": "tcp", "mode": kind, "peer": self.client_address[0],
             "name": q[3] if q else None, "type": q[4] if q else None})
        if not q:
            return
        if kind == "tc":
            whole = answer(q, "good")
            reply = struct.pack("!H", len(whole) - 3) + whole[:-3]
        elif kind == "tc-close":
            reply = struct.pack("!H", 200)
        else:
            whole = answer(q, kind)
            reply = struct.pack("!H", len(whole)) + whole
        try:
            self.request.sendall(reply)
        except OSError:
            pass


def serve(server_class, handler, address):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET

    class Server(server_class):
        address_family = family
        allow_reuse_address = True
        daemon_threads = True

    server = Server((address, 53), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


class ThreadingUdp(socketserver.ThreadingMixIn, socketserver.UDPServer):
    pass


class ThreadingTcp(socketserver.ThreadingMixIn, socketserver.TCPServer):
    pass


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--bind", action="append", required=True)
    p.add_argument("--alt4", default="")
    p.add_argument("--alt6", default="")
    p.add_argument("--faults", default="")
    p.add_argument("--log", default="")
    p.add_argument("--ready-file", default="")
    ARGS = p.parse_args()
    for address in ARGS.bind:
        serve(ThreadingUdp, Udp, address)
        serve(ThreadingTcp, Tcp, address)
    if ARGS.ready_file:
        with open(ARGS.ready_file + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.replace(ARGS.ready_file + ".tmp", ARGS.ready_file)
    threading.Event().wait()


if __name__ == "__main__":
    main()
