"""SIP OPTIONS responder of the fake check server (standard library only).

Listens on UDP ports 5060 and 5062 of every bind address, answers each OPTIONS request and
remembers it under its probe id (the X-Zelvra-Probe header), so that the analysis can report
what arrived. How it answers is read from the faults document's "sip" member at every
datagram, so a test can change it while the server runs:

    {"sip": {"mode": "ok"}}            200 OK (the default)
    {"sip": {"mode": "silent"}}        never answers (still records what arrived)
    {"sip": {"mode": "busy"}}          486 Busy Here
    {"sip": {"mode": "other-branch"}}  200 OK whose Via carries another branch
    {"sip": {"mode": "no-branch"}}     200 OK without any Via branch
    {"sip": {"mode": "other-port"}}    200 OK with the right branch, sent from another port
    {"sip": {"mode": "big"}}           200 OK padded to 5,000 bytes
    {"sip": {"mode": "ok", "ports": [5062]}}  only these ports answer (the others are silent)
    {"sip": {"mode": "flood", "count": 2000}}  answers every request with COUNT datagrams that
                                       are none of its answer: other branches, 60,000-byte
                                       ones, the right branch from another port, escapes and
                                       invalid UTF-8; with "seconds": S it goes on sending them
                                       until S seconds have passed (that socket answers nothing
                                       else meanwhile); then, with "then": "ok", after a pause,
                                       the real 200 OK, its texts full of escapes
"""
import datetime
import re
import socket
import threading
import time

PORTS = (5060, 5062)
MAX_DATAGRAM = 65535


def _header(text, name):
    m = re.search(r"^" + re.escape(name) + r":[ \t]*(.*?)\r?$", text, re.IGNORECASE | re.MULTILINE)
    return m.group(1) if m else None


def _reply(text, mode):
    via = _header(text, "Via") or ""
    if mode == "other-branch":
        via = re.sub(r"branch=[^;\s]*", "branch=z9hG4bKnotyours", via)
    elif mode == "no-branch":
        via = re.sub(r";?branch=[^;\s]*", "", via)
    status = "486 Busy Here" if mode == "busy" else "200 OK"
    lines = ["SIP/2.0 " + status, "Via: " + via]
    for name in ("From", "To", "Call-ID", "CSeq"):
        value = _header(text, name)
        if value is not None:
            lines.append(name + ": " + value)
    lines.append("Allow: INVITE, ACK, CANCEL, OPTIONS, BYE")
    if mode == "big":
        lines.append("X-Padding: " + "p" * 5000)
    lines.append("Content-Length: 0")
    out = "\r\n".join(lines) + "\r\n\r\n"
    if mode == "big":
        out = out[:5000] if len(out) > 5000 else out + "p" * (5000 - len(out))
    return out.encode("utf-8")


# Terminal escapes, C1 controls, bidirectional overrides and bytes that are no UTF-8.
HOSTILE = (b"\x1b[31m\x1b[2J\x1b]0;owned\x07\x1b]8;;http://198.51.100.7/\x1b\\x\x1b]8;;\x1b\\"
           b"\xc2\x9b1m\xe2\x80\xae\x08\x7f\xff\xfe\xc3\x28\xed\xa0\x80")
FLOOD_BIG = 60000


def _flood(text, count):
    """(datagram, from the server's own port) pairs: none of them answers `text`."""
    other = _reply(text, "other-branch")
    right = _reply(text, "ok")
    out = []
    for i in range(count):
        kind = i % 5
        if kind == 0:
            out.append((other, True))
        elif kind == 1:
            out.append((other[:-4] + b"X-Junk: " + HOSTILE * (FLOOD_BIG // len(HOSTILE)) + b"\r\n\r\n", True)
                       if i % 50 == 1 else (HOSTILE + other, True))
        elif kind == 2:
            out.append((right, False))  # the right branch from another port
        elif kind == 3:
            out.append((b"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP x;branch=z9hG4bK" + HOSTILE + b"\r\n\r\n", True))
        else:
            # Junk from the right port must still name a branch: one without any is taken.
            out.append((bytes(range(256)) * 4 + b";branch=z9hG4bKnotyours", True))
    return out


def _hostile_ok(text):
    reply = _reply(text, "ok")
    return reply[:-4] + b"\r\nX-Note: " + HOSTILE + b"\r\n\r\n"


class SipResponder:
    def __init__(self, binds, read_faults, record):
        """binds: (host, family) pairs; read_faults() gives the faults document;
        record(entry) is called for every request that carries a probe id."""
        self.read_faults = read_faults
        self.record = record
        self.sockets = []
        for host, family in binds:
            for port in PORTS:
                s = socket.socket(family, socket.SOCK_DGRAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((host, port))
                self.sockets.append((s, family, host, port))
        for s, family, host, port in self.sockets:
            threading.Thread(target=self._serve, args=(s, family, host, port), daemon=True).start()

    def _serve(self, sock, family, host, port):
        while True:
            try:
                data, peer = sock.recvfrom(MAX_DATAGRAM)
            except OSError:
                return
            text = data.decode("utf-8", "replace")
            if not text.startswith("OPTIONS "):
                continue
            try:
                faults = self.read_faults() or {}
            except ValueError:
                faults = {}
            sip = faults.get("sip") if isinstance(faults.get("sip"), dict) else {}
            mode = str(sip.get("mode", "ok"))
            probe = _header(text, "X-Zelvra-Probe")
            if probe:
                self.record({"probe_id": probe, "server_port": port, "source_address": peer[0],
                             "source_port": peer[1], "request": text.split("\r\n", 1)[0],
                             "at_utc": datetime.datetime.now(datetime.timezone.utc)
                             .replace(microsecond=0).isoformat()})
            ports = sip.get("ports")
            if mode == "silent" or (isinstance(ports, list) and port not in ports):
                continue
            if mode == "flood":
                self._send_flood(sock, family, host, peer, text, sip)
                continue
            reply = _reply(text, mode)
            try:
                if mode == "other-port":
                    with socket.socket(family, socket.SOCK_DGRAM) as other:
                        other.bind((host, 0))
                        other.sendto(reply, peer)
                else:
                    sock.sendto(reply, peer)
            except OSError:
                pass

    def _send_flood(self, sock, family, host, peer, text, sip):
        try:
            count = max(0, min(int(sip.get("count", 2000)), 20000))
        except (TypeError, ValueError):
            count = 2000
        try:
            seconds = max(0.0, min(float(sip.get("seconds", 0)), 10.0))
        except (TypeError, ValueError):
            seconds = 0.0
        try:
            with socket.socket(family, socket.SOCK_DGRAM) as other:
                other.bind((host, 0))
                flood = _flood(text, count)
                end = time.monotonic() + seconds
                sent = 0
                # The burst, then (with "seconds") more of the same until the time is up.
                while flood and (sent < len(flood) or time.monotonic() < end):
                    data, own_port = flood[sent % len(flood)]
                    try:
                        (sock if own_port else other).sendto(data, peer)
                    except OSError:
                        pass
                    sent += 1
                    if sent >= len(flood) and sent % 5 == 0:
                        time.sleep(0.001)
            if sip.get("then") == "ok":
                time.sleep(0.3)  # the receiver drains what its buffer kept of the flood first
                sock.sendto(_hostile_ok(text), peer)
        except OSError:
            pass

    def close(self):
        for s, *_ in self.sockets:
            s.close()
