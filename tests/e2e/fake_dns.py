"""The fake check server's DNS test zone: a small authoritative responder.

Answers names under the zone over UDP and TCP and remembers every query whose
name has the form LABEL.TOKEN.ZONE, so that /v1/dns/{token} can tell what arrived.
Anything outside the zone is REFUSED (it is no recursive resolver).
Standard library only; used by fake_check_server.py when started with --dns.
"""

import datetime
import ipaddress
import socket
import socketserver
import struct
import threading

TYPES = {1: "A", 2: "NS", 5: "CNAME", 6: "SOA", 12: "PTR", 15: "MX", 16: "TXT", 28: "AAAA",
         33: "SRV", 41: "OPT", 43: "DS", 46: "RRSIG", 47: "NSEC", 48: "DNSKEY", 65: "HTTPS", 255: "ANY"}
NOERROR, FORMERR, SERVFAIL, NXDOMAIN, REFUSED = 0, 1, 2, 3, 5
ADDRESS_V4 = "198.51.100.53"
ADDRESS_V6 = "2001:db8::53"
BIG_TXT_BYTES = 3000   # more than an EDNS size of 1232: the UDP answer is truncated
MAX_UDP_WITHOUT_EDNS = 512


class Query:
    def __init__(self, qid, flags, name, qtype, qclass, edns_size, dnssec_ok, ecs):
        self.qid, self.flags, self.name, self.qtype, self.qclass = qid, flags, name, qtype, qclass
        self.edns_size, self.dnssec_ok, self.ecs = edns_size, dnssec_ok, ecs


class Malformed(Exception):
    pass


def read_name(msg, pos):
    """A name without compression (queries carry none); returns (name, next position)."""
    labels = []
    total = 0
    while True:
        if pos >= len(msg):
            raise Malformed("name runs past the end")
        n = msg[pos]
        if n & 0xC0:
            raise Malformed("compressed name in a query")
        pos += 1
        if n == 0:
            break
        if pos + n > len(msg):
            raise Malformed("label runs past the end")
        total += n + 1
        if total > 255:
            raise Malformed("name too long")
        labels.append(msg[pos:pos + n].decode("ascii", "replace"))
        pos += n
    return ".".join(labels), pos


def parse_ecs(data):
    if len(data) < 4:
        return None
    family, source, _scope = struct.unpack("!HBB", data[:4])
    raw = data[4:]
    try:
        if family == 1:
            addr = str(ipaddress.IPv4Address(raw.ljust(4, b"\0")[:4]))
        elif family == 2:
            addr = str(ipaddress.IPv6Address(raw.ljust(16, b"\0")[:16]))
        else:
            return None
    except ValueError:
        return None
    return "%s/%d" % (addr, source)


def parse_query(msg):
    if len(msg) < 12:
        raise Malformed("short header")
    qid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", msg[:12])
    if flags & 0x8000 or qd != 1:
        raise Malformed("not a single-question query")
    name, pos = read_name(msg, 12)
    if pos + 4 > len(msg):
        raise Malformed("short question")
    qtype, qclass = struct.unpack("!HH", msg[pos:pos + 4])
    pos += 4
    edns_size = None
    dnssec_ok = False
    ecs = None
    # Only the additional section matters here (the OPT record); skip answer and authority.
    for index in range(an + ns + ar):
        if pos >= len(msg):
            break
        try:
            _, pos = read_name(msg, pos)
        except Malformed:
            break
        if pos + 10 > len(msg):
            break
        rtype, rclass, ttl, rdlen = struct.unpack("!HHIH", msg[pos:pos + 10])
        pos += 10
        rdata = msg[pos:pos + rdlen]
        pos += rdlen
        if index >= an + ns and rtype == 41:
            edns_size = rclass
            dnssec_ok = bool(ttl & 0x8000)
            opt = 0
            while opt + 4 <= len(rdata):
                code, length = struct.unpack("!HH", rdata[opt:opt + 4])
                if code == 8:
                    ecs = parse_ecs(rdata[opt + 4:opt + 4 + length])
                opt += 4 + length
    return Query(qid, flags, name, qtype, qclass, edns_size, dnssec_ok, ecs)


def encode_name(name):
    out = b""
    for label in [l for l in name.split(".") if l]:
        raw = label.encode("ascii", "replace")[:63]
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def rr(name_ptr, rtype, ttl, rdata):
    return name_ptr + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata


class Responder:
    def __init__(self, zone, record):
        self.zone = zone.lower().strip(".")
        self.record = record   # record(token, entry) stores one observed query

    def answer(self, msg, client, transport):
        """The reply bytes for one query message, or None when it is not worth an answer."""
        try:
            q = parse_query(msg)
        except Malformed:
            if len(msg) >= 2:
                return struct.pack("!HHHHHH", struct.unpack("!H", msg[:2])[0], 0x8000 | FORMERR, 0, 0, 0, 0)
            return None
        name = q.name.lower().strip(".")
        in_zone = name == self.zone or name.endswith("." + self.zone)
        truncated = False
        seen = None
        answers = []
        rcode = NOERROR
        if not in_zone:
            rcode = REFUSED
        else:
            prefix = name[: -len(self.zone)].rstrip(".") if name != self.zone else ""
            parts = prefix.split(".") if prefix else []
            if q.qtype == 1:
                answers.append((1, socket.inet_pton(socket.AF_INET, ADDRESS_V4)))
            elif q.qtype == 28:
                answers.append((28, socket.inet_pton(socket.AF_INET6, ADDRESS_V6)))
            elif q.qtype == 16:
                size = BIG_TXT_BYTES if parts and parts[0] == "big" else 40
                text = (b"zelvra-dns-test " * (size // 16 + 1))[:size]
                rdata = b"".join(bytes([len(text[i:i + 255])]) + text[i:i + 255] for i in range(0, len(text), 255))
                answers.append((16, rdata))
            if len(parts) >= 2:
                # Resolvers may mix the case of a name (0x20), so tokens are kept lower-case.
                seen = (parts[-1], {
                    "name": q.name, "type": TYPES.get(q.qtype, "TYPE%d" % q.qtype),
                    "resolver": client, "transport": transport, "edns_size": q.edns_size,
                    "dnssec_ok": q.dnssec_ok, "ecs": q.ecs, "truncated": False,
                    "at_utc": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat()})
        question = encode_name(q.name) + struct.pack("!HH", q.qtype, q.qclass)
        body = b"".join(rr(b"\xc0\x0c", t, 60, d) for t, d in answers)
        opt = b""
        if q.edns_size is not None:
            opt = b"\0" + struct.pack("!HHIH", 41, 1232, 0x8000 if q.dnssec_ok else 0, 0)
        limit = max(MAX_UDP_WITHOUT_EDNS, q.edns_size or 0) if transport == "udp" else 65535
        flags = 0x8000 | 0x0400 | (q.flags & 0x0100) | rcode   # QR, AA, RD copied
        count = len(answers)
        if 12 + len(question) + len(body) + len(opt) > limit:
            truncated, body, count = True, b"", 0
            flags |= 0x0200
        header = struct.pack("!HHHHHH", q.qid, flags, 1, count, 0, 1 if opt else 0)
        if seen is not None:
            token, entry = seen
            entry["truncated"] = truncated
            self.record(token, entry)
        return header + question + body + opt


def start(zone, record, binds, port):
    """Starts UDP and TCP listeners on each (host, family); returns the servers."""
    responder = Responder(zone, record)
    servers = []

    class Udp(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            reply = responder.answer(data, self.client_address[0], "udp")
            if reply is not None:
                sock.sendto(reply, self.client_address)

    class Tcp(socketserver.BaseRequestHandler):
        def handle(self):
            conn = self.request
            conn.settimeout(10)
            try:
                while True:
                    head = recv_exact(conn, 2)
                    if head is None:
                        return
                    msg = recv_exact(conn, struct.unpack("!H", head)[0])
                    if msg is None:
                        return
                    reply = responder.answer(msg, self.client_address[0], "tcp")
                    if reply is not None:
                        conn.sendall(struct.pack("!H", len(reply)) + reply)
            except OSError:
                return

    for host, family in binds:
        for base, handler in ((socketserver.ThreadingUDPServer, Udp), (socketserver.ThreadingTCPServer, Tcp)):
            cls = type("Dns" + base.__name__, (base,), {
                "address_family": family, "allow_reuse_address": True, "daemon_threads": True,
                "server_bind": _bind_v6only})
            srv = cls((host, port), handler)
            threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
            servers.append(srv)
    return servers


def _bind_v6only(self):
    if self.address_family == socket.AF_INET6:
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    if self.allow_reuse_address:
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    self.socket.bind(self.server_address)
    self.server_address = self.socket.getsockname()


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        piece = conn.recv(n - len(buf))
        if not piece:
            return None
        buf += piece
    return buf
