"""Self-test of the simulated home network (zc-simnet).

Runs on the simulated computer, inside `zc-simnet ... -- python3 test_simnet.py GROUP`:
addresses, routes and MTU as configured, the hops of a trace, the resolver
and its validation, shaped links, the switchable faults, and that nothing
leaves the network. Standard library only; ICMP through raw sockets (root).
"""

import json
import os
import random
import socket
import ssl
import struct
import subprocess
import sys
import time
import unittest
import urllib.request

SIMNET = os.environ.get("ZC_SIMNET", "")
ENV = os.environ


def ctl(*args, check=True, **kw):
    return subprocess.run(["bash", SIMNET, "ctl", *args], check=check, capture_output=True,
                          text=True, timeout=60, **kw)


def node_json(node, *ip_args):
    return json.loads(ctl("exec", node, "ip", "-j", *ip_args).stdout or "[]")


def local_json(*ip_args):
    return json.loads(subprocess.run(["ip", "-j", *ip_args], check=True, capture_output=True,
                                     text=True).stdout or "[]")


# ---------------------------------------------------------------- ICMP echo through raw sockets
def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def echo(addr, ttl=64, timeout=1.0, ident=None, seq=1):
    """One echo request; returns (kind, from) with kind "reply", "exceeded" or None."""
    v6 = ":" in addr
    ident = ident if ident is not None else random.randrange(1, 0xFFFF)
    if v6:
        s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, ttl)
        packet = struct.pack("!BBHHH", 128, 0, 0, ident, seq) + b"zc-simnet-probe"
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
        body = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + b"zc-simnet-probe"
        packet = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
    with s:
        s.sendto(packet, (addr, 0))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None, None
            s.settimeout(left)
            try:
                data, src = s.recvfrom(2048)
            except socket.timeout:
                return None, None
            if not v6:
                data = data[(data[0] & 0x0F) * 4:]
            kind = data[0] if data else None
            if v6:
                if kind == 129 and struct.unpack("!HH", data[4:8]) == (ident, seq):
                    return "reply", src[0]
                if kind == 3 and len(data) >= 56 and struct.unpack("!HH", data[52:56]) == (ident, seq):
                    return "exceeded", src[0]
            else:
                if kind == 0 and struct.unpack("!HH", data[4:8]) == (ident, seq):
                    return "reply", src[0]
                if kind == 11 and len(data) >= 36:
                    inner = data[8:]
                    inner = inner[(inner[0] & 0x0F) * 4:]
                    if struct.unpack("!HH", inner[4:8]) == (ident, seq):
                        return "exceeded", src[0]


def trace(addr, max_hops=8):
    hops = []
    for ttl in range(1, max_hops + 1):
        kind, src = echo(addr, ttl=ttl, timeout=0.6, seq=ttl)
        hops.append(src)
        if kind == "reply":
            break
    return hops


def path_mtu(addr, port=9):
    """Sends one datagram too big for the access link and returns the path MTU the kernel learnt."""
    v6 = ":" in addr
    fam = socket.AF_INET6 if v6 else socket.AF_INET
    with socket.socket(fam, socket.SOCK_DGRAM) as s:
        if v6:
            s.setsockopt(socket.IPPROTO_IPV6, 23, 2)       # IPV6_MTU_DISCOVER = IPV6_PMTUDISC_DO
            s.setsockopt(socket.IPPROTO_IPV6, 62, 1)       # IPV6_DONTFRAG
        else:
            s.setsockopt(socket.IPPROTO_IP, 10, 2)         # IP_MTU_DISCOVER = IP_PMTUDISC_DO
        s.connect((addr, port))
        payload = 1500 - (48 if v6 else 28)
        for _ in range(3):
            try:
                s.send(b"x" * payload)
            except OSError:
                pass
            time.sleep(0.1)
        return s.getsockopt(socket.IPPROTO_IPV6, 24) if v6 else s.getsockopt(socket.IPPROTO_IP, 14)


# ---------------------------------------------------------------- DNS over sockets
def dns_query(server, name, qtype=1, tcp=False, edns=1232, ad=True, timeout=2.0):
    """Returns (rcode, flags, answers [(type, rdata)]); raises socket.timeout when silent."""
    qid = random.randrange(0, 0xFFFF)
    flags = 0x0100 | (0x0020 if ad else 0)
    q = struct.pack("!HHHHHH", qid, flags, 1, 0, 0, 1 if edns else 0)
    for label in name.strip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\0" + struct.pack("!HH", qtype, 1)
    if edns:
        q += b"\0" + struct.pack("!HHIH", 41, edns, 0x8000, 0)
    fam = socket.AF_INET6 if ":" in server else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.connect((server, 53))
        if tcp:
            s.sendall(struct.pack("!H", len(q)) + q)
            n = struct.unpack("!H", recv_exact(s, 2))[0]
            msg = recv_exact(s, n)
        else:
            s.send(q)
            while True:
                msg = s.recv(65535)
                if struct.unpack("!H", msg[:2])[0] == qid:
                    break
    return parse_reply(msg)


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        piece = s.recv(n - len(buf))
        if not piece:
            raise ConnectionError("short TCP answer")
        buf += piece
    return buf


def skip_name(msg, pos):
    while True:
        n = msg[pos]
        if n & 0xC0 == 0xC0:
            return pos + 2
        pos += 1
        if n == 0:
            return pos
        pos += n


def parse_reply(msg):
    _, flags, qd, an, _, _ = struct.unpack("!HHHHHH", msg[:12])
    pos = 12
    for _ in range(qd):
        pos = skip_name(msg, pos) + 4
    answers = []
    for _ in range(an):
        pos = skip_name(msg, pos)
        rtype, _, _, rdlen = struct.unpack("!HHIH", msg[pos:pos + 10])
        pos += 10
        rdata = msg[pos:pos + rdlen]
        pos += rdlen
        if rtype == 1:
            answers.append(("A", socket.inet_ntop(socket.AF_INET, rdata)))
        elif rtype == 28:
            answers.append(("AAAA", socket.inet_ntop(socket.AF_INET6, rdata)))
        elif rtype == 16:
            answers.append(("TXT", len(rdata)))
    return flags & 0x000F, flags, answers


RCODE = {"NOERROR": 0, "SERVFAIL": 2, "NXDOMAIN": 3, "REFUSED": 5}
FLAG_TC, FLAG_AD = 0x0200, 0x0020


def addresses(answers, kind="A"):
    return sorted(a for t, a in answers if t == kind)


def https_get(url, timeout=10):
    ctx = ssl.create_default_context(cafile=ENV["ZC_TEST_CA"])
    with urllib.request.urlopen(url, context=ctx, timeout=timeout) as r:
        return r.status, r.read()


def connect_time(addr, port=80, timeout=5):
    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        t = time.monotonic()
        try:
            s.connect((addr, port))
            return "connected", time.monotonic() - t
        except OSError as e:
            return e.errno, time.monotonic() - t


def expected_hops(v6):
    hops = ENV["ZC_SIMNET_HOPS6" if v6 else "ZC_SIMNET_HOPS4"].split()
    return hops + [ENV["ZC_SIMNET_SERVER_ADDR6" if v6 else "ZC_SIMNET_SERVER_ADDR4"]]


class SimnetCase(unittest.TestCase):
    def setUp(self):
        if not SIMNET:
            self.skipTest("not inside zc-simnet")


# ---------------------------------------------------------------- the default topology
class TopologyTests(SimnetCase):
    def test_client_addresses_and_routes(self):
        link = local_json("addr", "show", "dev", "eth0")[0]
        self.assertEqual(link["operstate"], "UP")
        got = {(a["local"], a["prefixlen"]) for a in link["addr_info"]}
        for want in (("192.168.1.100", 24), ("fd00:1::100", 64), ("2001:db8:1::100", 64)):
            self.assertIn(want, got)
        self.assertTrue(any(a["scope"] == "link" and a["local"].startswith("fe80:") for a in link["addr_info"]))
        r4 = [r for r in local_json("route") if r["dst"] == "default"]
        r6 = [r for r in local_json("-6", "route") if r["dst"] == "default"]
        self.assertEqual([(r["gateway"], r["dev"]) for r in r4], [("192.168.1.1", "eth0")])
        self.assertEqual([(r["gateway"], r["dev"]) for r in r6], [("fe80::1", "eth0")])
        names = sorted(os.listdir("/sys/class/net"))
        self.assertEqual(names, ["eth0", "lo"])        # the node's own sysfs

    def test_the_computers_own_files(self):
        with open("/etc/resolv.conf") as f:
            servers = [l.split()[1] for l in f if l.startswith("nameserver")]
        self.assertEqual(servers, ["192.168.1.1", "fd00:1::1"])
        with open("/etc/hosts") as f:
            hosts = f.read()
        self.assertIn("localhost", hosts)
        self.assertNotIn("zelvra.test", hosts)        # the check server is found by DNS
        with open("/run/systemd/netif/leases/11") as f:
            self.assertIn("SERVER_ADDRESS=192.168.1.1", f.read())
        with open("/proc/self/mountinfo") as f:
            mounts = {l.split()[4]: l.split(" - ")[1].split()[0] for l in f}
        for path in ("/dev", "/run", "/sys", "/etc/resolv.conf", "/etc/hosts"):
            self.assertIn(path, mounts)
        self.assertEqual(mounts["/dev"], "tmpfs")
        self.assertEqual(socket.gethostname(), "zc-client")

    def test_router_forwards_without_icmp_rate_limits(self):
        for node in ENV["ZC_SIMNET_NODES"].split():
            if node in ("router", "isp1", "isp2"):
                out = ctl("exec", node, "sh", "-c", "cat /proc/sys/net/ipv4/ip_forward"
                          " /proc/sys/net/ipv6/conf/all/forwarding /proc/sys/net/ipv4/icmp_ratelimit"
                          " /proc/sys/net/ipv6/icmp/ratelimit").stdout.split()
                self.assertEqual(out, ["1", "1", "0", "0"], node)
        # 50 time-exceeded answers in a row from the first provider hop: none held back.
        answered = sum(echo(ENV["ZC_SIMNET_SERVER_ADDR4"], ttl=2, timeout=0.5, seq=i)[0] == "exceeded"
                       for i in range(50))
        self.assertEqual(answered, 50)

    def test_access_link_mtu(self):
        self.assertEqual(node_json("router", "link", "show", "wan0")[0]["mtu"], 1492)
        self.assertEqual(node_json("isp1", "link", "show", "down0")[0]["mtu"], 1492)
        self.assertEqual(path_mtu(ENV["ZC_SIMNET_SERVER_ADDR4"]), 1492)
        self.assertEqual(path_mtu(ENV["ZC_SIMNET_SERVER_ADDR6"]), 1492)

    def test_trace_lists_every_hop(self):
        for v6 in (False, True):
            with self.subTest(v6=v6):
                target = ENV["ZC_SIMNET_SERVER_ADDR6" if v6 else "ZC_SIMNET_SERVER_ADDR4"]
                self.assertEqual(trace(target), expected_hops(v6))

    def test_public_target_exists_only_here(self):
        for addr in ("1.1.1.1", "2606:4700:4700::1111"):
            self.assertEqual(echo(addr), ("reply", addr))
            self.assertEqual(len(trace(addr)), len(expected_hops(":" in addr)))

    def test_nothing_leaves(self):
        # Every node's default route points into the topology, ending at the edge's unreachable route.
        topology = {"192.168.1.1", "fe80::1", "100.64.0.1", "2001:db8:100:1::1", "100.64.1.2",
                    "2001:db8:100:2::2", "203.0.113.1", "2001:db8:113::1", "100.64.2.1", "2001:db8:100:3::1"}
        expected_links = {"client": {"lo", "eth0"}, "router": {"lo", "lan0", "wan0"},
                          "isp1": {"lo", "down0", "up0"}, "isp2": {"lo", "down0", "br0", "p-server",
                                                                   "p-ns", "p-web", "pub0"},
                          "server": {"lo", "eth0"}, "ns": {"lo", "eth0"}, "web": {"lo", "eth0"},
                          "public": {"lo", "eth0"}}
        for node in ENV["ZC_SIMNET_NODES"].split():
            links = {l["ifname"] for l in node_json(node, "link")}
            self.assertEqual(links, expected_links[node], node)
            for fam in ("-4", "-6"):
                for r in node_json(node, fam, "route"):
                    if r["dst"] == "default":
                        if r.get("type") == "unreachable":
                            self.assertEqual(node, ENV["ZC_SIMNET_EDGE"])
                        else:
                            self.assertIn(r["gateway"], topology, node)
        # Outside addresses: the network answers "unreachable" (a connect that got no
        # answer would end in its 5 s time-out instead).
        for addr in ("192.0.2.1", "198.18.0.1", "8.8.8.8", "2001:db8:ffff::1", "2001:4860:4860::8888"):
            err, _ = connect_time(addr)
            self.assertIn(err, (113, 101), addr)       # EHOSTUNREACH, ENETUNREACH

    def test_fake_server_over_both_families_through_the_router(self):
        for url, family, seen in ((ENV["ZC_TEST_SERVER4"], 4, "100.64.0.2"),
                                  (ENV["ZC_TEST_SERVER6"], 6, "2001:db8:1::100")):
            req = urllib.request.Request(url + "/v1/start", method="POST", data=b"")
            ctx = ssl.create_default_context(cafile=ENV["ZC_TEST_CA"])
            with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
                body = json.load(r)
            self.assertEqual(body["address"], seen)     # IPv4 leaves the home translated
            self.assertEqual(body["ip_version"], family)

    def test_web_host_answers_any_site_name(self):
        for name in ("www.google.com", "www.wikipedia.org", "github.com"):
            status, _ = https_get("https://%s/" % name)
            self.assertEqual(status, 200, name)
        got = {i[4][0] for i in socket.getaddrinfo("www.some-shop.com", 443, 0, socket.SOCK_STREAM)}
        self.assertEqual(got, {"203.0.113.80", "2001:db8:113::80"})
        with self.assertRaises(socket.gaierror):
            socket.getaddrinfo("no-such-name.invalid", 443, 0, socket.SOCK_STREAM)


# ---------------------------------------------------------------- the resolver
class DnsTests(SimnetCase):
    def resolvers(self):
        return [ENV["ZC_SIMNET_DNS4"], ENV["ZC_SIMNET_DNS6"]]

    def test_check_server_names(self):
        for server in self.resolvers():
            rc, _, ans = dns_query(server, "zelvra.test", 1)
            self.assertEqual((rc, addresses(ans)), (0, ["203.0.113.10"]))
            rc, _, ans = dns_query(server, "zelvra.test", 28)
            self.assertEqual((rc, addresses(ans, "AAAA")), (0, ["2001:db8:113::10"]))
            rc, _, ans = dns_query(server, "v4.zelvra.test", 28)
            self.assertEqual((rc, ans), (0, []))
        got = {i[4][0] for i in socket.getaddrinfo("zelvra.test", 8445, 0, socket.SOCK_STREAM)}
        self.assertEqual(got, {"203.0.113.10", "2001:db8:113::10"})

    def test_validation(self):
        for server in self.resolvers():
            rc, flags, ans = dns_query(server, "www.wikipedia.org")
            self.assertEqual((rc, addresses(ans)), (0, ["203.0.113.80"]))
            self.assertTrue(flags & FLAG_AD, "the control name is validated")
            rc, _, _ = dns_query(server, "dnssec-failed.org")
            self.assertEqual(rc, RCODE["SERVFAIL"])
            rc, flags, ans = dns_query(server, "www.any-site-at-all.com", 28)
            self.assertEqual((rc, addresses(ans, "AAAA")), (0, ["2001:db8:113::80"]))
            self.assertTrue(flags & FLAG_AD)
            for name in ("x.invalid", "check.zelvra.example", "unknown.zelvra.test"):
                self.assertEqual(dns_query(server, name)[0], RCODE["NXDOMAIN"], name)

    def test_test_zone_reaches_the_fake_server(self):
        req = urllib.request.Request(ENV["ZC_TEST_SERVER"] + "/v1/start", method="POST", data=b"")
        ctx = ssl.create_default_context(cafile=ENV["ZC_TEST_CA"])
        with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
            token = json.load(r)["token"]
        zone = ENV["ZC_TEST_DNS_ZONE"]
        rc, _, ans = dns_query(ENV["ZC_SIMNET_DNS4"], "a.%s.%s" % (token, zone))
        self.assertEqual((rc, addresses(ans)), (0, ["198.51.100.53"]))
        # The big TXT answer does not fit: truncated over UDP, whole over TCP.
        rc, flags, _ = dns_query(ENV["ZC_SIMNET_DNS4"], "big.%s.%s" % (token, zone), 16)
        self.assertTrue(flags & FLAG_TC)
        rc, flags, ans = dns_query(ENV["ZC_SIMNET_DNS4"], "big.%s.%s" % (token, zone), 16, tcp=True)
        self.assertEqual(rc, 0)
        self.assertGreater(ans[0][1], 2000)
        status, body = https_get("%s/v1/dns/%s" % (ENV["ZC_TEST_SERVER"], token))
        self.assertEqual(status, 200)
        seen = json.loads(body)
        # Asked by the router's resolver, over whichever family it picked for the delegation.
        resolvers = {r.get("address") for r in seen.get("resolvers", [])}
        self.assertTrue(resolvers & {ENV["ZC_SIMNET_WAN4"], ENV["ZC_SIMNET_WAN6"]}, seen)

    def test_resolver_modes_switch_at_runtime(self):
        server = ENV["ZC_SIMNET_DNS4"]
        try:
            ctl("resolver", "plain")
            self.assertEqual(dns_query(server, "dnssec-failed.org")[0], 0)
            ctl("resolver", "refuse")
            self.assertEqual(dns_query(server, "zelvra.test")[0], RCODE["REFUSED"])
            ctl("resolver", "silent")
            with self.assertRaises(socket.timeout):
                dns_query(server, "zelvra.test", timeout=1)
            ctl("resolver", "off")
            with self.assertRaises(ConnectionRefusedError):
                dns_query(server, "zelvra.test", timeout=1)
        finally:
            ctl("resolver", "validating")
        self.assertEqual(dns_query(server, "dnssec-failed.org")[0], RCODE["SERVFAIL"])

    def test_names_added_at_runtime(self):
        server = ENV["ZC_SIMNET_DNS4"]
        ctl("name", "add", "shop.zelvra.test", "203.0.113.81", "2001:db8:113::81")
        self.assertEqual(addresses(dns_query(server, "shop.zelvra.test")[2]), ["203.0.113.81"])
        self.assertEqual(addresses(dns_query(server, "shop.zelvra.test", 28)[2], "AAAA"), ["2001:db8:113::81"])
        ctl("name", "del", "shop.zelvra.test")
        self.assertEqual(dns_query(server, "shop.zelvra.test")[0], RCODE["NXDOMAIN"])


# ---------------------------------------------------------------- switchable faults
class FaultTests(SimnetCase):
    def test_silent_hop(self):
        target = ENV["ZC_SIMNET_SERVER_ADDR4"]
        ctl("fault", "silent-hop", "isp1", "on")
        try:
            for v6 in (False, True):
                hops = trace(ENV["ZC_SIMNET_SERVER_ADDR6" if v6 else "ZC_SIMNET_SERVER_ADDR4"])
                want = expected_hops(v6)
                want[1] = None
                self.assertEqual(hops, want)
        finally:
            ctl("fault", "silent-hop", "isp1", "off")
        self.assertEqual(trace(target), expected_hops(False))

    def test_echo_ignored_by_a_host(self):
        ctl("fault", "echo-ignore", "server", "on")
        try:
            self.assertEqual(echo(ENV["ZC_SIMNET_SERVER_ADDR4"])[0], None)
            self.assertEqual(echo(ENV["ZC_SIMNET_SERVER_ADDR6"])[0], None)
            self.assertEqual(echo("1.1.1.1")[0], "reply")
        finally:
            ctl("fault", "echo-ignore", "server", "off")
        self.assertEqual(echo(ENV["ZC_SIMNET_SERVER_ADDR4"])[0], "reply")

    def test_echo_loss(self):
        ctl("fault", "echo-loss", "public", "3")
        try:
            ident = random.randrange(1, 0xFFFF)
            got = sum(echo("1.1.1.1", ident=ident, seq=i, timeout=0.3)[0] == "reply" for i in range(10))
            self.assertEqual(got, 7)
        finally:
            ctl("fault", "echo-loss", "public", "0")
        self.assertEqual(echo("1.1.1.1")[0], "reply")

    def test_blackhole_drops_everything_through_and_to_the_node(self):
        server4, server6 = ENV["ZC_SIMNET_SERVER_ADDR4"], ENV["ZC_SIMNET_SERVER_ADDR6"]
        ctl("fault", "blackhole", "isp1", "on")
        try:
            self.assertEqual(echo(server4)[0], None)
            self.assertEqual(echo(server6)[0], None)
            self.assertEqual(echo(server4, ttl=2), (None, None))  # the node itself is silent too
            self.assertNotEqual(connect_time(server4, 8445, timeout=1)[0], "connected")
            self.assertEqual(echo(ENV["ZC_SIMNET_GATEWAY4"])[0], "reply")  # the home side still works
        finally:
            ctl("fault", "blackhole", "isp1", "off")
        # Neighbour discovery failed while the node was dark: the first echo may go into it.
        for addr in (server4, server6):
            self.assertIn("reply", [echo(addr)[0] for _ in range(3)], addr)

    def test_mtu_at_runtime_and_blackhole(self):
        try:
            ctl("mtu", "1400")
            self.assertEqual(path_mtu(ENV["ZC_SIMNET_SERVER_ADDR4"]), 1400)
            ctl("mtu", "1492")
            ctl("fault", "pmtu-blackhole", "router", "on")
            ctl("flush-caches")
            subprocess.run(["ip", "route", "flush", "cache"], check=False)
            self.assertEqual(path_mtu(ENV["ZC_SIMNET_SERVER_ADDR4"]), 1500)   # never told
        finally:
            ctl("fault", "pmtu-blackhole", "router", "off")
            ctl("mtu", "1492")


# ---------------------------------------------------------------- shaping (run with --down/--up)
class ShapeTests(SimnetCase):
    def iperf(self, *args):
        server = subprocess.Popen(["bash", SIMNET, "ctl", "exec", "server", "iperf3", "-s", "-1",
                                   "-B", ENV["ZC_SIMNET_SERVER_ADDR4"]],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            ctl("wait-port", "server", "tcp", "5201")
            r = subprocess.run(["iperf3", "-c", ENV["ZC_SIMNET_SERVER_ADDR4"], "-t", "3", "-O", "1",
                                "-J", *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stdout[-400:])
            return json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"]
        finally:
            server.wait(timeout=10)

    def test_shaped_download_and_upload_run_near_their_rates(self):
        down = self.iperf("-R")
        self.assertGreater(down, 0.6 * 20e6)
        self.assertLess(down, 1.1 * 20e6)
        up = self.iperf()
        self.assertGreater(up, 0.6 * 10e6)
        self.assertLess(up, 1.1 * 10e6)

    def test_shaping_changes_at_runtime(self):
        try:
            ctl("shape", "down", "5mbit,20ms")
            down = self.iperf("-R")
            self.assertGreater(down, 0.6 * 5e6)
            self.assertLess(down, 1.1 * 5e6)
        finally:
            ctl("shape", "down", "20mbit")


# ---------------------------------------------------------------- the options (each its own run)
class Ipv4OnlyTests(SimnetCase):
    def test_no_ipv6_in_the_home(self):
        addrs = [a for a in local_json("addr", "show", "dev", "eth0")[0]["addr_info"]]
        self.assertEqual([a["local"] for a in addrs if a["family"] == "inet6" and a["scope"] == "global"], [])
        self.assertEqual([r for r in local_json("-6", "route") if r["dst"] == "default"], [])
        with open("/etc/resolv.conf") as f:
            self.assertEqual([l.split()[1] for l in f if l.startswith("nameserver")], ["192.168.1.1"])
        self.assertEqual(connect_time(ENV["ZC_SIMNET_SERVER_ADDR6"], 8445)[0], 101)
        self.assertEqual(trace(ENV["ZC_SIMNET_SERVER_ADDR4"]), expected_hops(False))


class Ipv6OnlyTests(SimnetCase):
    def test_no_ipv4_in_the_home(self):
        addrs = local_json("addr", "show", "dev", "eth0")[0]["addr_info"]
        self.assertEqual([a for a in addrs if a["family"] == "inet"], [])
        self.assertEqual(local_json("route"), [])
        with open("/etc/resolv.conf") as f:
            self.assertEqual([l.split()[1] for l in f if l.startswith("nameserver")], ["fd00:1::1"])
        self.assertEqual(addresses(dns_query("fd00:1::1", "zelvra.test", 28)[2], "AAAA"), ["2001:db8:113::10"])
        self.assertEqual(https_get(ENV["ZC_TEST_SERVER6"] + "/v1/ping")[0], 200)


class NoGatewayTests(SimnetCase):
    def test_no_default_route(self):
        self.assertEqual([r for r in local_json("route") if r["dst"] == "default"], [])
        self.assertEqual([r for r in local_json("-6", "route") if r["dst"] == "default"], [])
        self.assertEqual(echo("192.168.1.1")[0], "reply")
        self.assertEqual(dns_query("192.168.1.1", "zelvra.test")[0], 0)
        self.assertEqual(connect_time(ENV["ZC_SIMNET_SERVER_ADDR4"], 8445)[0], 101)   # ENETUNREACH


class InterfacesTests(SimnetCase):
    """Run with --second-interface --ipv6-tunnel."""

    def test_second_interface(self):
        link = local_json("addr", "show", "dev", "eth1")[0]
        got = {(a["local"], a["prefixlen"]) for a in link["addr_info"]}
        self.assertIn(("192.168.2.100", 24), got)
        self.assertIn(("fd00:2::100", 64), got)
        self.assertEqual(echo("192.168.2.1"), ("reply", "192.168.2.1"))

    def test_ipv6_goes_through_the_tunnel(self):
        with open("/sys/class/net/tun0/type") as f:
            self.assertEqual(f.read().strip(), "65534")           # no link layer, like a VPN
        r6 = [r for r in local_json("-6", "route") if r["dst"] == "default"]
        self.assertEqual([(r["gateway"], r["dev"]) for r in r6], [("2001:db8:1:6::1", "tun0")])
        r4 = [r for r in local_json("route") if r["dst"] == "default"]
        self.assertEqual([(r["gateway"], r["dev"]) for r in r4], [("192.168.1.1", "eth0")])
        hops = trace(ENV["ZC_SIMNET_SERVER_ADDR6"])
        self.assertEqual(hops[0], "2001:db8:1:6::1")
        self.assertEqual(hops[-1], ENV["ZC_SIMNET_SERVER_ADDR6"])
        self.assertEqual(https_get(ENV["ZC_TEST_SERVER6"] + "/v1/ping")[0], 200)
        self.assertEqual(path_mtu(ENV["ZC_SIMNET_SERVER_ADDR6"]), 1480)


class ShortPathTests(SimnetCase):
    """Run with --hops 1 --mtu 1500 --resolver2 silent."""

    def test_one_provider_hop_and_no_small_link(self):
        self.assertEqual(trace(ENV["ZC_SIMNET_SERVER_ADDR4"]), ["192.168.1.1", "100.64.0.1", "203.0.113.10"])
        self.assertEqual(len(trace(ENV["ZC_SIMNET_SERVER_ADDR6"])), 3)
        self.assertEqual(path_mtu(ENV["ZC_SIMNET_SERVER_ADDR4"]), 1500)

    def test_silent_second_resolver(self):
        with open("/etc/resolv.conf") as f:
            servers = [l.split()[1] for l in f if l.startswith("nameserver")]
        self.assertEqual(servers, ["192.168.1.1", "192.168.1.53", "fd00:1::1"])
        self.assertEqual(dns_query("192.168.1.1", "zelvra.test")[0], 0)
        with self.assertRaises(socket.timeout):
            dns_query("192.168.1.53", "zelvra.test", timeout=1)
        ctl("resolver", "--second", "validating")
        self.assertEqual(dns_query("192.168.1.53", "dnssec-failed.org")[0], RCODE["SERVFAIL"])


class LongPathTests(SimnetCase):
    """Run with --hops 4 --mtu 1500 --link-mtu isp3=1300 --echo-ignore isp2 --iperf."""

    def test_four_provider_routers_each_a_hop(self):
        self.assertEqual(ENV["ZC_SIMNET_HOPS4"].split(),
                         ["192.168.1.1", "100.64.0.1", "100.64.1.2", "100.64.11.2", "100.64.12.2"])
        self.assertEqual(ENV["ZC_SIMNET_EDGE"], "isp4")
        for v6 in (False, True):
            with self.subTest(v6=v6):
                self.assertEqual(trace(ENV["ZC_SIMNET_SERVER_ADDR6" if v6 else "ZC_SIMNET_SERVER_ADDR4"]),
                                 expected_hops(v6))
        for node in ("isp3", "isp4"):
            out = ctl("exec", node, "sh", "-c", "cat /proc/sys/net/ipv4/ip_forward"
                      " /proc/sys/net/ipv6/conf/all/forwarding").stdout.split()
            self.assertEqual(out, ["1", "1"], node)

    def test_the_small_link_sits_behind_the_third_router(self):
        self.assertEqual(node_json("isp3", "link", "show", "up0")[0]["mtu"], 1300)
        self.assertEqual(node_json("isp4", "link", "show", "down0")[0]["mtu"], 1300)
        self.assertEqual(node_json("router", "link", "show", "wan0")[0]["mtu"], 1500)
        self.assertEqual(ENV["ZC_SIMNET_PATH_MTU"], "1300")
        self.assertEqual(path_mtu(ENV["ZC_SIMNET_SERVER_ADDR4"]), 1300)
        self.assertEqual(path_mtu(ENV["ZC_SIMNET_SERVER_ADDR6"]), 1300)

    def test_a_router_that_ignores_echo_still_forwards_and_answers_traces(self):
        self.assertEqual(ENV["ZC_SIMNET_ECHO_IGNORE"], "isp2")
        for v6, index in ((False, 2), (True, 2)):
            hops = ENV["ZC_SIMNET_HOPS6" if v6 else "ZC_SIMNET_HOPS4"].split()
            self.assertEqual(echo(hops[index])[0], None)
            self.assertEqual(echo(hops[index - 1]), ("reply", hops[index - 1]))
            self.assertEqual(echo(hops[index + 1]), ("reply", hops[index + 1]))
        # Off again at run time, as any ctl fault.
        ctl("fault", "echo-ignore", "isp2", "off")
        self.assertEqual(echo("100.64.1.2"), ("reply", "100.64.1.2"))

    def test_iperf3_answers_on_the_server_over_both_families(self):
        port = ENV["ZC_SIMNET_IPERF_PORT"]
        self.assertEqual(port, "5201")
        for addr in (ENV["ZC_SIMNET_SERVER_ADDR4"], ENV["ZC_SIMNET_SERVER_ADDR6"]):
            r = subprocess.run(["iperf3", "-c", addr, "-p", port, "-t", "1", "-J"], capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stdout[-400:])
            self.assertGreater(json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"], 0)

    def test_bad_values_are_refused(self):
        for args in (["--hops", "5"], ["--link-mtu", "isp4=1300", "--hops", "3"], ["--link-mtu", "router=1279"],
                     ["--link-mtu", "web=1400"], ["--echo-ignore", "ns"], ["--echo-ignore", "isp3", "--hops", "2"]):
            with self.subTest(args=args):
                r = subprocess.run(["bash", SIMNET, *args, "--", "true"], capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)


if __name__ == "__main__":
    groups = sys.argv[1:] or ["TopologyTests"]
    suite = unittest.TestSuite()
    for g in groups:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(globals()[g]))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
