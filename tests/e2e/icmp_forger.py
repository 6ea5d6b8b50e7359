#!/usr/bin/env python3
"""An ICMP forger on a hop: answers every echo request it sees with lies about other packets.

usage: icmp_forger.py --dev LAN0 --client-mac MAC [--log FILE] [--ready-file FILE]

Standard library only; run as root on the node whose interface DEV faces the computer. It
reads every frame that arrives on DEV (a packet socket); for each ICMP or ICMPv6 echo request
it sends straight back to the sender, from the forged hop FORGED_V4 / FORGED_V6:
  - time exceeded quoting the request with another identifier, and with a far-off sequence;
  - time exceeded quoting the request as if sent to another destination;
  - time exceeded quoting a UDP datagram to the same destination (ports instead of an echo);
  - destination unreachable (host, port; IPv6: address, port) with another identifier;
  - fragmentation needed / packet too big (MTU 1280) quoting a request to another destination
    (never the real one: the kernel itself would take that MTU for the real path);
  - an echo reply with the request's identifier, sequence and payload, from the forged hop.
None of these is about a packet the computer sent, so a program that matches what it
receives against what it sent must ignore every one. Counts go to --log as JSON lines.
"""
import argparse
import json
import os
import socket
import struct

FORGED_V4 = "10.66.66.66"
FORGED_V6 = "2001:db8:666::1"
ELSEWHERE_V4 = "203.0.113.99"
ELSEWHERE_V6 = "2001:db8:113::99"
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
QUOTE_PAYLOAD = 64


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(src, dst, proto, payload, ttl=64):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0x4242, 0, ttl, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    return h[:10] + struct.pack("!H", checksum(h)) + h[12:] + payload


def icmp4(kind, code, rest, body):
    m = struct.pack("!BBH", kind, code, 0) + rest + body
    return m[:2] + struct.pack("!H", checksum(m)) + m[4:]


def ipv6(src, dst, nh, payload, hops=64):
    return struct.pack("!IHBB16s16s", 6 << 28, len(payload), nh, hops,
                       socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)) + payload


def icmp6(src, dst, kind, code, rest, body):
    m = struct.pack("!BBH", kind, code, 0) + rest + body
    pseudo = (socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst)
              + struct.pack("!I3xB", len(m), 58))
    return m[:2] + struct.pack("!H", checksum(pseudo + m)) + m[4:]


def echo(kind, ident, seq, payload, v6=False, src=None, dst=None):
    rest = struct.pack("!HH", ident, seq)
    if v6:
        return icmp6(src, dst, kind, 0, rest, payload)
    return icmp4(kind, 0, rest, payload)


def udp(sport, dport, payload=b"zc"):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def forge_v4(src, dst, ident, seq, payload):
    """The forged packets for one IPv4 echo request src -> dst."""
    p = payload[:QUOTE_PAYLOAD]
    quote = lambda i, s, to=dst: ipv4(src, to, 1, echo(8, i, s, p), ttl=1)
    err = lambda t, c, q, rest=b"\0\0\0\0": ipv4(FORGED_V4, src, 1, icmp4(t, c, rest, q))
    return [
        err(11, 0, quote(ident ^ 0x1111, seq)),
        err(11, 0, quote(ident, (seq + 0x8000) & 0xFFFF)),
        err(11, 0, quote(ident, seq, ELSEWHERE_V4)),
        err(11, 0, ipv4(src, dst, 17, udp(40000 + (seq & 0xFF), 33434), ttl=1)),
        err(3, 1, quote(ident ^ 0x2222, seq)),
        err(3, 3, quote(ident ^ 0x3333, seq)),
        err(3, 4, quote(ident, seq, ELSEWHERE_V4), struct.pack("!HH", 0, 1280)),
        ipv4(FORGED_V4, src, 1, echo(0, ident, seq, payload)),
    ]


def forge_v6(src, dst, ident, seq, payload):
    p = payload[:QUOTE_PAYLOAD]
    quote = lambda i, s, to=dst: ipv6(src, to, 58, echo(128, i, s, p, True, src, to), hops=1)
    err = lambda t, c, q, rest=b"\0\0\0\0": ipv6(FORGED_V6, src, 58, icmp6(FORGED_V6, src, t, c, rest, q))
    return [
        err(3, 0, quote(ident ^ 0x1111, seq)),
        err(3, 0, quote(ident, (seq + 0x8000) & 0xFFFF)),
        err(3, 0, quote(ident, seq, ELSEWHERE_V6)),
        err(3, 0, ipv6(src, dst, 17, udp(40000 + (seq & 0xFF), 33434), hops=1)),
        err(1, 3, quote(ident ^ 0x2222, seq)),
        err(1, 4, quote(ident ^ 0x3333, seq)),
        err(2, 0, quote(ident, seq, ELSEWHERE_V6), struct.pack("!I", 1280)),
        ipv6(FORGED_V6, src, 58, echo(129, ident, seq, payload, True, FORGED_V6, src)),
    ]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dev", required=True)
    p.add_argument("--client-mac", required=True)
    p.add_argument("--log", default="")
    p.add_argument("--ready-file", default="")
    args = p.parse_args()
    client_mac = bytes.fromhex(args.client_mac.replace(":", ""))
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((args.dev, 0))
    own_mac = sock.getsockname()[4][:6]
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.replace(args.ready_file + ".tmp", args.ready_file)
    seen = sent = 0
    while True:
        frame, where = sock.recvfrom(65535)
        if where[2] == PACKET_OUTGOING or frame[6:12] != client_mac or len(frame) < 14:
            continue
        ethertype = struct.unpack("!H", frame[12:14])[0]
        packet = frame[14:]
        forged = []
        if ethertype == 0x0800 and len(packet) >= 28 and packet[9] == 1:
            ihl = (packet[0] & 0x0F) * 4
            icmp = packet[ihl:]
            if len(icmp) >= 8 and icmp[0] == 8:
                ident, seq = struct.unpack("!HH", icmp[4:8])
                forged = forge_v4(socket.inet_ntoa(packet[12:16]), socket.inet_ntoa(packet[16:20]),
                                  ident, seq, icmp[8:])
                ethertype_out = 0x0800
        elif ethertype == 0x86DD and len(packet) >= 48 and packet[6] == 58:
            icmp = packet[40:]
            if icmp[0] == 128:
                ident, seq = struct.unpack("!HH", icmp[4:8])
                forged = forge_v6(socket.inet_ntop(socket.AF_INET6, packet[8:24]),
                                  socket.inet_ntop(socket.AF_INET6, packet[24:40]), ident, seq, icmp[8:])
                ethertype_out = 0x86DD
        if not forged:
            continue
        seen += 1
        for f in forged:
            try:
                sock.send(client_mac + own_mac + struct.pack("!H", ethertype_out) + f)
                sent += 1
            except OSError:
                pass
        if args.log:
            with open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"seen": seen, "sent": sent}) + "\n")


if __name__ == "__main__":
    main()
