#!/usr/bin/env python3
"""Self-tests of the hostile peers of the fault tests: hostile_dns.py and icmp_forger.py.

usage: test_fault_peers.py GROUP
  HostileDnsTests  inside zc-netns-run --no-server: every mode's bytes on the wire, over
                   UDP and TCP, on loopback (127.0.0.2 and fd00:53::1 as the wrong sources)
  SipFloodPeerTests  inside zc-netns-run (the fake check server's SIP responder): the flood
                   holds none of the answer, then the real one comes
  IcmpForgerTests  inside zc-simnet: the forger on the router answers the computer's echo
                   requests with every forged message, none of them about the real packet
Standard library only.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from icmp_forger import checksum  # noqa: E402
ENV = os.environ


def received(sock, seconds):
    """Every datagram that arrives on `sock` within `seconds`, as (data, source)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            yield sock.recvfrom(65535)
        except socket.timeout:
            return


def start_peer(command, ready, name):
    """Starts a peer that writes `ready` once it listens, and waits (10 s at most) for it."""
    proc = subprocess.Popen(command)
    deadline = time.monotonic() + 10
    while not os.path.exists(ready):
        assert proc.poll() is None and time.monotonic() < deadline, name + " did not start"
        time.sleep(0.02)
    return proc


def stop_peer(proc):
    proc.terminate()
    proc.wait(timeout=5)


def query(qid=0x1234, name="www.example.org", qtype=1):
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack("!HH", qtype, 1)


def udp_ask(server, mode_file, mode, qtype=1, timeout=2.0):
    set_mode(mode_file, mode)
    fam = socket.AF_INET6 if ":" in server else socket.AF_INET
    with socket.socket(fam, socket.SOCK_DGRAM) as s:  # not connected: replies from anywhere arrive
        s.settimeout(timeout)
        s.sendto(query(qtype=qtype), (server, 53))
        data, src = s.recvfrom(65535)
        return data, src[0]


def tcp_ask(server, mode_file, mode):
    set_mode(mode_file, mode)
    fam = socket.AF_INET6 if ":" in server else socket.AF_INET
    with socket.create_connection((server, 53), timeout=3) as s:
        q = query()
        s.sendall(struct.pack("!H", len(q)) + q)
        data = b""
        while True:
            chunk = s.recv(65535)
            if not chunk:
                return data
            data += chunk


def set_mode(path, mode):
    with open(path + ".tmp", "w") as f:
        json.dump({"mode": mode}, f)
    os.replace(path + ".tmp", path)


def first_record(msg):
    """Offset of the first answer record (behind the one question)."""
    pos = 12
    while msg[pos] != 0:
        pos += 1 + msg[pos]
    return pos + 5


def pointer(msg, at):
    word = struct.unpack("!H", msg[at:at + 2])[0]
    assert word & 0xC000 == 0xC000, "no pointer at %d" % at
    return word & 0x3FFF


class HostileDnsTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(dir=ENV.get("ZC_TEST_DIR") or None)
        cls.mode = os.path.join(cls.dir, "mode.json")
        set_mode(cls.mode, "good")
        ready = os.path.join(cls.dir, "ready")
        cls.proc = start_peer([sys.executable, os.path.join(HERE, "hostile_dns.py"), "--bind", "127.0.0.1",
                               "--bind", "::1", "--alt4", "127.0.0.2", "--alt6", "fd00:53::1",
                               "--faults", cls.mode, "--ready-file", ready], ready, "hostile_dns.py")

    @classmethod
    def tearDownClass(cls):
        stop_peer(cls.proc)

    def test_good_answers_the_forged_address(self):
        for server, qtype, rdata in (("127.0.0.1", 1, socket.inet_aton("192.0.2.66")),
                                     ("::1", 28, socket.inet_pton(socket.AF_INET6, "2001:db8:666::66"))):
            msg, src = udp_ask(server, self.mode, "good", qtype)
            self.assertEqual(src, server)
            self.assertEqual(msg[:2], b"\x12\x34")
            self.assertEqual(struct.unpack("!H", msg[6:8])[0], 1)
            self.assertTrue(msg.endswith(rdata))

    def test_wrong_source_and_wrong_id(self):
        for server, alt in (("127.0.0.1", "127.0.0.2"), ("::1", "fd00:53::1")):
            msg, src = udp_ask(server, self.mode, "wrong-source")
            self.assertEqual((src, msg[:2]), (alt, b"\x12\x34"))
            msg, src = udp_ask(server, self.mode, "wrong-id")
            self.assertEqual(src, server)
            self.assertNotEqual(msg[:2], b"\x12\x34")

    def test_truncation_over_udp_and_tcp(self):
        msg, _ = udp_ask("127.0.0.1", self.mode, "tc")
        self.assertTrue(msg[2] & 0x02)
        self.assertEqual(struct.unpack("!H", msg[6:8])[0], 0)
        framed = tcp_ask("127.0.0.1", self.mode, "tc")
        body = framed[2:]
        self.assertEqual(struct.unpack("!H", framed[:2])[0], len(body))  # framing right, record cut
        at = first_record(body)
        rdlength = struct.unpack("!H", body[at + 10:at + 12])[0]
        self.assertLess(len(body) - (at + 12), rdlength)
        self.assertEqual(tcp_ask("::1", self.mode, "tc-close"), struct.pack("!H", 200))
        msg, _ = udp_ask("::1", self.mode, "cut")
        self.assertFalse(msg[2] & 0x02)
        at = first_record(msg)
        self.assertLess(len(msg) - (at + 12), struct.unpack("!H", msg[at + 10:at + 12])[0])

    def test_compression_loops(self):
        msg, _ = udp_ask("127.0.0.1", self.mode, "loop-self")
        at = first_record(msg)
        self.assertEqual(pointer(msg, at), at)
        msg, _ = udp_ask("127.0.0.1", self.mode, "loop-mutual")
        at = first_record(msg)
        other = pointer(msg, at)
        self.assertEqual(pointer(msg, other), at)
        msg, _ = udp_ask("127.0.0.1", self.mode, "loop-forward")
        self.assertGreaterEqual(pointer(msg, first_record(msg)), len(msg))
        msg, _ = udp_ask("127.0.0.1", self.mode, "cname-loop")
        at = first_record(msg)
        self.assertEqual(struct.unpack("!H", msg[at + 2:at + 4])[0], 5)
        self.assertEqual(pointer(msg, at + 12), at + 12)


    def test_questions_owners_and_classes(self):
        evil = b"\x04evil\x07example\x00"
        msg, _ = udp_ask("127.0.0.1", self.mode, "other-question")
        self.assertEqual(msg[12:12 + len(evil) + 4], evil + struct.pack("!HH", 1, 1))
        self.assertTrue(msg.endswith(socket.inet_aton("192.0.2.66")))
        msg, _ = udp_ask("127.0.0.1", self.mode, "no-question")
        self.assertEqual(struct.unpack("!HH", msg[4:8]), (0, 1))
        self.assertTrue(msg.endswith(socket.inet_aton("192.0.2.66")))
        msg, _ = udp_ask("127.0.0.1", self.mode, "other-owner")
        at = first_record(msg)
        self.assertEqual(msg[at:at + len(evil)], evil)
        msg, _ = udp_ask("127.0.0.1", self.mode, "other-class")
        at = first_record(msg)
        while msg[at] != 0:
            at += 1 + msg[at]
        self.assertEqual(struct.unpack("!HH", msg[at + 1:at + 5]), (1, 3))


class SipFloodPeerTests(unittest.TestCase):
    """The fake check server's SIP responder in flood mode (inside zc-netns-run)."""

    def setUp(self):
        if not ENV.get("ZC_FAKE_FAULTS"):
            self.skipTest("runs inside zc-netns-run with the fake check server")

    def tearDown(self):
        self.set_faults({})

    def set_faults(self, doc):
        path = ENV["ZC_FAKE_FAULTS"]
        with open(path + ".tmp", "w") as f:
            json.dump(doc, f)
        os.replace(path + ".tmp", path)

    def exchange(self, server, sip, seconds=1.5):
        self.set_faults({"sip": sip})
        branch = "z9hG4bK" + os.urandom(10).hex()
        fam = socket.AF_INET6 if ":" in server else socket.AF_INET
        with socket.socket(fam, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.bind(("::" if fam == socket.AF_INET6 else "0.0.0.0", 0))
            port = s.getsockname()[1]
            s.sendto(("OPTIONS sip:echo@%s:5060 SIP/2.0\r\nVia: SIP/2.0/UDP [%s]:%d;branch=%s;rport\r\n"
                      "From: <sip:t@x>;tag=1\r\nTo: <sip:echo@x>\r\nCall-ID: c1\r\nCSeq: 1 OPTIONS\r\n"
                      "X-Zelvra-Probe: 00000000000000aa\r\nContent-Length: 0\r\n\r\n"
                      % (server, server, port, branch)).encode(), (server, 5060))
            got = [(data, src[1]) for data, src in received(s, seconds)]
        return branch, got

    def test_flood_holds_no_answer_until_the_real_one(self):
        for server in ("127.0.0.1", "::1"):
            branch, got = self.exchange(server, {"mode": "flood", "count": 200, "then": "ok"})
            self.assertEqual(len(got), 201, server)
            *flood, (last, last_port) = got
            self.assertEqual(last_port, 5060)
            self.assertTrue(last.startswith(b"SIP/2.0 200 OK\r\n") and branch.encode() in last and b"\x1b[" in last)
            for data, port in flood:
                # From the server's port each names another branch; ours comes only from elsewhere.
                self.assertIn(b"branch=", data)
                self.assertEqual(branch.encode() in data, port != 5060, (port, data[:120]))
            self.assertTrue(any(len(d) > 60000 for d, _ in flood))
            self.assertTrue(any(b"\xff\xfe" in d for d, _ in flood))

    def test_flood_without_an_answer(self):
        branch, got = self.exchange("127.0.0.1", {"mode": "flood", "count": 50})
        self.assertEqual(len(got), 50)
        self.assertFalse(any(branch.encode() in d and p == 5060 for d, p in got))

    def test_flood_that_lasts(self):
        start = time.monotonic()
        branch, got = self.exchange("127.0.0.1", {"mode": "flood", "count": 50, "seconds": 1.0}, seconds=1.5)
        self.assertGreater(len(got), 200)
        self.assertFalse(any(branch.encode() in d and p == 5060 for d, p in got))
        self.assertGreater(time.monotonic() - start, 1.0)




class IcmpForgerTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        simnet = ENV.get("ZC_SIMNET")
        if not simnet:
            raise unittest.SkipTest("runs inside zc-simnet")
        cls.ready = os.path.join(ENV["ZC_SIMNET_DIR"], "forger-selftest.ready")
        cls.proc = start_peer(["bash", simnet, "ctl", "exec", "router", sys.executable,
                               os.path.join(HERE, "icmp_forger.py"), "--dev", "lan0",
                               "--client-mac", "02:5a:63:00:00:0b", "--ready-file", cls.ready],
                              cls.ready, "icmp_forger.py")

    @classmethod
    def tearDownClass(cls):
        stop_peer(cls.proc)

    def collect(self, target, ident, seq, seconds=1.0):
        """Sends one echo request and returns (source, type, code, quoted packet or b"") of
        every ICMP message that arrives within `seconds`."""
        v6 = ":" in target
        if v6:
            s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
            packet = struct.pack("!BBHHH", 128, 0, 0, ident, seq) + b"zc-forger-selftest"
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
            body = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + b"zc-forger-selftest"
            packet = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
        got = []
        with s:
            s.sendto(packet, (target, 0))
            for data, src in received(s, seconds):
                if not v6:
                    data = data[(data[0] & 0x0F) * 4:]
                if data[0] in ((128,) if v6 else (8,)):
                    continue
                got.append((src[0], data[0], data[1], data[8:]))
        return got

    def check(self, target, forged_from, errors, reply, request_type):
        ident, seq = 0x4D2A, 7
        got = [g for g in self.collect(target, ident, seq) if g[0] == forged_from]
        kinds = sorted((t, c) for _, t, c, _ in got)
        self.assertEqual(kinds, sorted(errors + [reply]), got)
        v6 = ":" in target
        for _, t, _, quoted in got:
            if (t, 0) == reply:
                continue
            head = 40 if v6 else (quoted[0] & 0x0F) * 4
            proto = quoted[6] if v6 else quoted[9]
            dst = socket.inet_ntop(socket.AF_INET6, quoted[24:40]) if v6 else socket.inet_ntoa(quoted[16:20])
            inner = quoted[head:head + 8]
            is_ours = proto == (58 if v6 else 1) and inner[0] == request_type and dst == target and \
                struct.unpack("!HH", inner[4:8]) == (ident, seq)
            self.assertFalse(is_ours, (t, quoted[:48].hex()))

    def test_ipv4(self):
        self.check(ENV["ZC_SIMNET_SERVER_ADDR4"], "10.66.66.66",
                   [(11, 0)] * 4 + [(3, 1), (3, 3), (3, 4)], (0, 0), 8)

    def test_ipv6(self):
        self.check(ENV["ZC_SIMNET_SERVER_ADDR6"], "2001:db8:666::1",
                   [(3, 0)] * 4 + [(1, 3), (1, 4), (2, 0)], (129, 0), 128)


if __name__ == "__main__":
    groups = sys.argv[1:] or ["HostileDnsTests"]
    suite = unittest.TestSuite()
    for g in groups:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(globals()[g]))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
