#!/usr/bin/env python3
"""Whole runs of the program on the simulated home network while the network misbehaves.

usage: test_network_faults.py ZELVRACHECK [unittest arguments, e.g. a TestCase name]

Runs inside tests/e2e/zc-simnet (each group in its own network, see tests/app/CMakeLists.txt):
a resolver that lies, a router whose description is a bomb or huge, a SIP peer that floods,
websites that flood with interim answers or TLS HelloRequests,
a path that goes dark mid-run, and a hop that forges ICMP errors about other packets. Every
case checks the same things: the step under test ends within its limit, the program ends by
itself with the exit code its summary calls for, the report (on standard output and in the
saved file) is valid JSON in valid UTF-8, the terminal never gets a control character, and
the results hold no hostile data taken for truth.
"""
import json
import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.normpath(os.path.join(HERE, "..", "..", "e2e"))
sys.path.insert(0, HERE)
import test_whole_run as whole  # noqa: E402  (the shared helpers of the whole-run tests)
from whole_run_support import Terminal, foreign_controls, write_json  # noqa: E402

SIMNET = os.environ.get("ZC_SIMNET", "")
ENV = os.environ

# Each step's own limit, and the lines printed before it can start with the most it may start
# after the last of them (the server names' lookups, the gateway lookup and the trust store).
LIMITS = {"Router (UPnP)": 15, "Phone calls (SIP)": 15, "DNS": 30, "Ping": 25, "Traceroute": 55,
          "Packet size (ICMP)": 40, "Packet size (TCP)": 50, "Websites": 45}
PHASE1 = ("Network adapters", "Wi-Fi", "Proxy settings", "Hosts file", "Zelvra test server")
STARTS_AFTER = {"Router (UPnP)": (PHASE1, 11), "Phone calls (SIP)": (PHASE1, 11), "DNS": (PHASE1, 11),
                "Ping": (PHASE1, 11), "Packet size (TCP)": (PHASE1 + ("Ping",), 13),
                "Websites": (PHASE1 + ("Ping",), 13), "Traceroute": (PHASE1 + ("Ping",), 13),
                "Packet size (ICMP)": (("Traceroute",), 1)}
MARGIN = 5
GLYPHS = {"\u2713": "ok", "!": "warn", "\u2717": "fail", "-": "skipped"}
STEP_LINE = re.compile(r"^  (\S) (.+?)\s{2,}(.*)$")


def ctl(*args, check=True):
    return subprocess.run(["bash", SIMNET, "ctl", *args], check=check, capture_output=True, text=True, timeout=60)


class Outcome:
    def __init__(self, code, terminal, stdout, saved, times):
        self.code, self.terminal, self.stdout, self.saved, self.times = code, terminal, stdout, saved, times
        self.steps = {}
        # The step lines, everything before the summary; a long detail goes on in indented lines.
        last = None
        for line in terminal.replace("\r", "").split("\nSummary\n")[0].split("\n"):
            m = STEP_LINE.match(line)
            if m and m.group(1) in GLYPHS and m.group(2) not in self.steps:
                last = m.group(2)
                self.steps[last] = (GLYPHS[m.group(1)], m.group(3))
            elif last and line.startswith(" " * 10) and line.strip():
                self.steps[last] = (self.steps[last][0], self.steps[last][1] + " " + line.strip())
            else:
                last = None

    def report(self):
        return json.loads(self.stdout.decode("utf-8"))


def analysed(r):
    """Whether the check server analysed the report (the summary says when it did not)."""
    return ("could not be analysed" not in r.terminal and "test server could not be reached" not in r.terminal
            and "Asking Zelvra's server" in r.terminal)


class FaultCase(whole.WholeRunCase):
    """One whole run per case; subclasses say what to break and what must hold."""

    def setUp(self):
        if not SIMNET:
            self.skipTest("runs on the simulated network (zc-simnet)")
        super().setUp()

    def whole_run(self, *args, during=None, timeout=240, overrun=(), wrapper=()):
        """One run; the steps named in `overrun` may end at their limit (the runner's own
        "did not finish" line), every other one must finish by itself."""
        out_file = os.path.join(self.dir, "report.json")
        if os.path.exists(out_file):
            os.remove(out_file)
        # Standard error (the console, with --json) on the terminal; standard output, the
        # report, in a pipe.
        t = Terminal(self.program, [*args, "--json", "--no-upload", "--out", out_file],
                     self.cwd, whole.env(TMPDIR=self.tmp_dir), stdout_pipe=True, wrapper=wrapper)
        code = t.finish(timeout, during=during)
        # Nothing crashes: the program ends by itself, never by a signal.
        self.assertGreaterEqual(code, 0, "ended by signal %d" % -code)
        text = t.raw.decode("utf-8")  # strict: the terminal gets valid UTF-8 only
        self.assertTrue(os.path.exists(out_file), "the report was not saved:\n" + text)
        with open(out_file, "rb") as f:
            saved = f.read()
        times = {}
        for at, line in t.lines:
            m = STEP_LINE.match(line)
            if m and m.group(2) not in times:
                times[m.group(2)] = at - t.started
        r = Outcome(code, text, t.out, saved, times)
        self.check_common(r, overrun)
        return r

    def check_common(self, r, overrun):
        text = r.terminal
        self.assertEqual(foreign_controls(text), [], "control characters reached the terminal:\n" + ascii(text))
        self.assertNotIn("Something went wrong", text)
        self.assertNotIn("could not run:", text)
        report = r.report()  # strict UTF-8, one JSON document
        saved = json.loads(r.saved.decode("utf-8"))
        self.assertEqual(saved.get("client"), report.get("client"))
        for name, limit in LIMITS.items():
            if name not in r.times:
                continue
            if name not in overrun:
                self.assertNotIn("did not finish within", r.steps[name][1], name)
            anchors, extra = STARTS_AFTER[name]
            started_by = max([r.times[a] for a in anchors if a in r.times] or [0.0]) + extra
            self.assertLessEqual(r.times[name], started_by + limit + MARGIN, (name, r.times))
        # The exit code the summary calls for (problems found: 1).
        findings = report.get("findings")
        if not analysed(r):
            findings = None
        if findings is not None:
            expected = 1 if any(f.get("severity") == "problem" for f in findings) else 0
        else:
            reached = "Zelvra test server" in r.steps and r.steps["Zelvra test server"][0] != "fail"
            expected = 1 if not reached or any(s == "fail" for s, _ in r.steps.values()) else 0
        self.assertEqual(r.code, expected, text)

    def assertStepRan(self, r, name):
        self.assertIn(name, r.steps, "no %r line:\n%s" % (name, r.terminal))
        self.assertIn(name, r.times)  # so its time was checked against its limit


# ---------------------------------------------------------------- a resolver that lies
FORGED = ("192.0.2.66", "2001:db8:666::66")
ALT_SOURCES = ("192.168.1.2", "fd00:1::2")


def start_peer(node, script, ready, *args):
    """A peer of ours on NODE, waited for until it says it is ready."""
    if os.path.exists(ready):
        os.remove(ready)
    with open(ready + ".err", "w") as err:
        proc = subprocess.Popen(["bash", SIMNET, "ctl", "exec", node, sys.executable, os.path.join(E2E, script),
                                 *args, "--ready-file", ready], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + 10
    while not os.path.exists(ready):
        if proc.poll() is not None or time.monotonic() > deadline:
            with open(ready + ".err") as f:
                raise AssertionError("%s did not start: %s" % (script, f.read()))
        time.sleep(0.02)
    return proc


def stop_peer(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# mode -> what the program's own client must record for each direct lookup
DNS_CASES = {
    "wrong-source": {"timeout"},
    "wrong-id": {"timeout"},
    "tc": {"tcp-error"},
    "tc-close": {"tcp-error"},
    "cut": {"malformed"},
    "loop-self": {"malformed"},
    "loop-mutual": {"malformed"},
    "loop-forward": {"malformed"},
    "cname-loop": {"malformed"},
    # Right id, right source, another question or none: not the answer; the client waits on.
    "other-question": {"timeout"},
    "no-question": {"timeout"},
}
# The reply is the answer to the question, but its forged record is about another name or
# in another class: taken as an answer without records.
DNS_EMPTY_ANSWER_CASES = ("other-owner", "other-class")


class HostileResolverTests(FaultCase):
    """The router's resolver replaced by hostile_dns.py (the run starts with --resolver off);
    the check server's names come from the computer's hosts file, so the run still reaches it."""

    @classmethod
    def setUpClass(cls):
        if not SIMNET:
            return
        cls.faults = os.path.join(ENV["ZC_SIMNET_DIR"], "hostile-dns.json")
        write_json(cls.faults, {"mode": "good"})
        for addr in ALT_SOURCES:
            ctl("exec", "router", "ip", "addr", "add", addr + ("/64" if ":" in addr else "/24"), "dev", "lan0",
                *(("nodad",) if ":" in addr else ()))
        binds = [a for a in (ENV.get("ZC_SIMNET_DNS4"), ENV.get("ZC_SIMNET_DNS6")) if a]
        cls.peer = start_peer("router", "hostile_dns.py", os.path.join(ENV["ZC_SIMNET_DIR"], "hostile-dns.ready"),
                              *sum((["--bind", a] for a in binds), []), "--alt4", ALT_SOURCES[0],
                              "--alt6", ALT_SOURCES[1], "--faults", cls.faults,
                              "--log", os.path.join(ENV["ZC_SIMNET_DIR"], "hostile-dns.log"))
        with open("/etc/hosts", "a") as f:  # bind-mounted per run: written in place
            f.write("%s zelvra.test v4.zelvra.test\n%s zelvra.test v6.zelvra.test\n"
                    % (ENV["ZC_SIMNET_SERVER_ADDR4"], ENV["ZC_SIMNET_SERVER_ADDR6"]))
        with open("/etc/resolv.conf", "a") as f:  # the system's lookups give up sooner
            f.write("options timeout:1 attempts:1\n")

    @classmethod
    def tearDownClass(cls):
        stop_peer(getattr(cls, "peer", None))

    def check_mode(self, mode, statuses, answered=False):
        write_json(self.faults, {"mode": mode})
        r = self.whole_run("--quick")
        self.assertStepRan(r, "DNS")
        lookups = r.report()["client"]["dns_lookups"]
        servers = {ENV.get("ZC_SIMNET_DNS4"), ENV.get("ZC_SIMNET_DNS6")} - {None, ""}
        direct = [l for l in lookups if l["server"] in servers]
        self.assertTrue(direct, lookups)
        for l in lookups:
            for forged in FORGED:
                self.assertNotIn(forged, l.get("answers", []), l)  # nothing hostile taken for truth
        self.assertEqual({l["rcode"] for l in direct}, statuses, direct)
        if answered:
            self.assertTrue(all(l["ok"] and not l.get("answers") for l in direct), direct)
            return
        self.assertFalse(any(l["ok"] for l in direct), direct)
        self.assertNotIn("resolving normally", r.steps["DNS"][1])

    def test_control_case_takes_the_answer(self):
        # The same resolver answering well: its (forged) address is what the client records,
        # so the checks below would see hostile data if it got through.
        write_json(self.faults, {"mode": "good"})
        r = self.whole_run("--quick")
        direct = [l for l in r.report()["client"]["dns_lookups"] if l["server"] != "system"]
        self.assertTrue(any(set(l.get("answers", [])) & set(FORGED) for l in direct), direct)


def _dns_case(mode, statuses):
    return lambda self: self.check_mode(mode, statuses)


for _mode, _statuses in DNS_CASES.items():
    setattr(HostileResolverTests, "test_" + _mode.replace("-", "_"), _dns_case(_mode, _statuses))
for _mode in DNS_EMPTY_ANSWER_CASES:
    setattr(HostileResolverTests, "test_" + _mode.replace("-", "_"),
            lambda self, mode=_mode: self.check_mode(mode, {"NOERROR"}, answered=True))


# ---------------------------------------------------------------- a hostile router
UPNP_CASES = {
    # mode: whether a router record may come out of it
    "bomb": False,
    "external": False,
    "huge": False,
    "huge-chunked": False,
    "raw-escapes": False,
    "escapes": True,
}


class HostileRouterTests(FaultCase):
    """fake_upnp.py on the router in place of miniupnpd (the run starts with --no-upnp)."""

    @classmethod
    def setUpClass(cls):
        if not SIMNET:
            return
        cls.faults = os.path.join(ENV["ZC_SIMNET_DIR"], "upnp.json")
        cls.log = os.path.join(ENV["ZC_SIMNET_DIR"], "upnp.log")
        write_json(cls.faults, {})
        cls.peer = start_peer("router", "fake_upnp.py", os.path.join(ENV["ZC_SIMNET_DIR"], "upnp.ready"),
                              "--lan", ENV["ZC_SIMNET_GATEWAY4"], "--port", "5000", "--faults", cls.faults,
                              "--log", cls.log)

    @classmethod
    def tearDownClass(cls):
        stop_peer(getattr(cls, "peer", None))

    def check_mode(self, mode, usable):
        write_json(self.faults, {"mode": mode})
        r = self.whole_run("--quick")
        self.assertStepRan(r, "Router (UPnP)")
        upnp = r.report()["client"].get("upnp")
        if not usable:
            self.assertIsNone(upnp, upnp)
            self.assertEqual(r.steps["Router (UPnP)"][0], "skipped")
            return
        self.assertIsNotNone(upnp)
        # The router's texts reach the report as valid UTF-8 (checked by the strict decode) and
        # the terminal cleaned; what they say is kept, not trusted as numbers.
        self.assertIn("Zelvra Test Labs", upnp["manufacturer"])
        self.assertIn("Zelvra Test Labs", r.steps["Router (UPnP)"][1])
        self.assertNotIn("wan_uptime_seconds", upnp)

    def test_normal_router_control_case(self):
        write_json(self.faults, {"mode": "full"})
        r = self.whole_run("--quick")
        self.assertEqual(r.report()["client"]["upnp"]["manufacturer"], "Zelvra Test Labs")


def _upnp_case(mode, usable):
    return lambda self: self.check_mode(mode, usable)


for _mode, _usable in UPNP_CASES.items():
    setattr(HostileRouterTests, "test_" + _mode.replace("-", "_"), _upnp_case(_mode, _usable))


# ---------------------------------------------------------------- a SIP peer that floods
SIP_CASES = {
    # name: (faults of the SIP peer, whether every probe is answered)
    # Junk keeps coming through every wait, so each wait must end by its own clock.
    "flood": ({"mode": "flood", "count": 3000, "seconds": 2.5}, False),
    "flood_then_answer": ({"mode": "flood", "count": 2000, "then": "ok"}, True),
}


class SipFloodTests(FaultCase):
    def check_case(self, sip, answered):
        whole.set_faults({"sip": sip})
        r = self.whole_run("--quick")
        self.assertStepRan(r, "Phone calls (SIP)")
        probes = r.report()["client"]["sip"]
        self.assertEqual(sorted((p["ip_version"], p["server_port"]) for p in probes),
                         [(4, 5060), (4, 5062), (6, 5060), (6, 5062)])
        for p in probes:
            self.assertEqual(p["answered"], answered, p)
            if answered:
                # The real answer, not one of the datagrams around it.
                self.assertTrue(p["response"].startswith("SIP/2.0 200 OK\r\n"), p)
                self.assertIn(p["request"].split("branch=")[1].split(";")[0], p["response"])
                self.assertIn("X-Note:", p["response"])
                self.assertLessEqual(len(p["response"]), 4096)
            else:
                self.assertNotIn("response", p)

    def test_flood(self):
        self.check_case(*SIP_CASES["flood"])

    def test_flood_then_answer(self):
        self.check_case(*SIP_CASES["flood_then_answer"])


# ---------------------------------------------------------------- a path that goes dark
# ---------------------------------------------------------------- websites that flood
# Two hostile sites on the web host's side, beside nginx, which serves every other name
# (the built-in sites among them). Their names are on the test leaf (*.zelvra.test).
FLOOD_SITES = {"interim-flood": ("interim.zelvra.test", "203.0.113.81", "2001:db8:113::81"),
               "hello-flood": ("hello.zelvra.test", "203.0.113.82", "2001:db8:113::82")}


class HostileSiteTests(FaultCase):
    """A site that answers the request with interim answers without end (1,000 empty fields
    each, never a final answer), and one that sends HelloRequests without end before any
    ServerHello, both over both families. Each must end its own check with a failure of its own
    at once; the healthy sites must stay reachable; Ctrl+C must end the run while they flood."""

    @classmethod
    def setUpClass(cls):
        if not SIMNET:
            return
        certs = os.path.join(ENV["ZC_SIMNET_DIR"], "certs")
        cls.peers, cls.flooding = [], {}
        for mode, (name, addr4, addr6) in FLOOD_SITES.items():
            ctl("exec", "web", "ip", "addr", "add", addr4 + "/24", "dev", "eth0")
            ctl("exec", "web", "ip", "addr", "add", addr6 + "/64", "dev", "eth0", "nodad")
            ctl("name", "add", name, addr4, addr6)
            cls.flooding[mode] = os.path.join(ENV["ZC_SIMNET_DIR"], mode + ".flooding")
            cls.peers.append(start_peer(
                "web", "hostile_site.py", os.path.join(ENV["ZC_SIMNET_DIR"], mode + ".ready"), "--bind", addr4,
                "--bind", addr6, "--mode", mode, "--cert", os.path.join(certs, "server.pem"),
                "--key", os.path.join(certs, "server.key"), "--flooding-file", cls.flooding[mode]))

    @classmethod
    def tearDownClass(cls):
        for peer in getattr(cls, "peers", []):
            stop_peer(peer)

    def check_sites(self, r, mode, error):
        name = FLOOD_SITES[mode][0]
        self.assertStepRan(r, "Websites")
        sites = r.report()["client"]["sites"]
        hostile = [s for s in sites if s["host"] == name]
        self.assertEqual(sorted(s.get("ip_version") for s in hostile), [4, 6], hostile)
        for s in hostile:
            self.assertFalse(s["ok"], s)
            self.assertEqual(s.get("error"), error, s)
            self.assertNotIn("http_status", s)  # an interim answer is no answer
        healthy = [s for s in sites if s["common"]]
        self.assertTrue(healthy, sites)
        # The flood takes nothing from the others: every built-in site is reached, none times out.
        self.assertEqual([s for s in healthy if not s["ok"]], [], r.steps["Websites"])
        return hostile

    def test_interim_answers_without_end(self):
        r = self.whole_run("--quick", "--sites", FLOOD_SITES["interim-flood"][0])
        for s in self.check_sites(r, "interim-flood", "http:ConfigurationLimitExceeded"):
            self.assertEqual(s["stage_reached"], "tls", s)

    def test_hello_requests_without_end(self):
        r = self.whole_run("--quick", "--sites", FLOOD_SITES["hello-flood"][0])
        for s in self.check_sites(r, "hello-flood", "tls:SecureConnectionError"):
            self.assertEqual(s["stage_reached"], "tcp", s)
            self.assertNotIn("certificate_subject", s)  # the server never sent one

    def test_ctrl_c_while_both_flood(self):
        for path in self.flooding.values():
            if os.path.exists(path):
                os.remove(path)
        e = whole.env(TMPDIR=self.tmp_dir)
        e.pop("DISPLAY", None)
        t = Terminal(self.program, ["--quick", "--no-upload", "--sites",
                                    ",".join(site[0] for site in FLOOD_SITES.values())], self.cwd, e)
        deadline = time.monotonic() + 90
        while not all(os.path.exists(p) for p in self.flooding.values()):
            self.assertLess(time.monotonic(), deadline, "the sites were never asked:\n" + t.text)
            t.pump(0.05)
        t.send("\x03")
        pressed = time.monotonic()
        code = t.finish(30)
        self.assertLess(time.monotonic() - pressed, 3.0, t.text)
        self.assertEqual(code, 2, t.text)
        self.assertIn("Cancelled.", t.text)
        self.assertNotIn("Something went wrong", t.text)


class BlackholeTests(FaultCase):
    def test_the_provider_drops_everything_after_the_sessions(self):
        switched = []

        def during(seconds, text):
            if not switched and "Zelvra test server" in text:
                ctl("fault", "blackhole", "isp1", "on")
                switched.append(seconds)

        try:
            # The size probes and the websites wait for answers that never come: those steps
            # may run into their limits, which the runner words as a failure.
            r = self.whole_run("--no-speed", during=during, timeout=280,
                               overrun=("Packet size (TCP)", "Websites"))
        finally:
            ctl("fault", "blackhole", "isp1", "off")
        self.assertTrue(switched)
        report = r.report()
        self.assertFalse(analysed(r), r.terminal)  # the analysis request went nowhere
        for name in ("Ping", "DNS", "Traceroute", "Packet size (ICMP)", "Packet size (TCP)", "Websites"):
            self.assertStepRan(r, name)
        # The first rounds may race the switch (one each 200 ms); the rest are lost beyond
        # the home router.
        for p in report["client"]["pings"]:
            if p["label"] in ("public", "zelvra-edge"):
                self.assertLessEqual(p["received"], 5, p)
            else:
                self.assertEqual(p["received"], 10, p)
        for t in report["client"]["traceroutes"]:
            self.assertFalse(t["reached"], t)
            beyond = [h["address"] for h in t["hops"] if h.get("address") and h["ttl"] > 1]
            self.assertEqual(beyond, [], t)


# ---------------------------------------------------------------- ICMP errors about other packets
class IcmpForgerTests(FaultCase):
    @classmethod
    def setUpClass(cls):
        if not SIMNET:
            return
        cls.log = os.path.join(ENV["ZC_SIMNET_DIR"], "forger.log")
        cls.peer = start_peer("router", "icmp_forger.py", os.path.join(ENV["ZC_SIMNET_DIR"], "forger.ready"),
                              "--dev", "lan0", "--client-mac", "02:5a:63:00:00:0b", "--log", cls.log)

    @classmethod
    def tearDownClass(cls):
        stop_peer(getattr(cls, "peer", None))

    def test_raw_sockets_see_only_the_real_path(self):
        self.check_real_path(self.whole_run("--no-speed"))

    def test_datagram_sockets_see_only_the_real_path(self):
        # Without CAP_NET_RAW the engine sends through ICMP datagram sockets, whose kernel
        # matches errors by identifier only.
        with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:  # this network's own setting
            f.write("0 2147483647")
        self.check_real_path(self.whole_run("--no-speed", wrapper=("/usr/bin/setpriv", "--bounding-set=-net_raw")))

    def check_real_path(self, r):
        with open(self.log) as f:
            lines = f.read().split()
        self.assertTrue(lines, "the forger saw no echo request")
        client = r.report()["client"]
        forged = {"10.66.66.66", "2001:db8:666::1"}
        for p in client["pings"]:
            self.assertEqual((p["sent"], p["received"]), (10, 10), p)
        for t in client["traceroutes"]:
            v6 = t["ip_version"] == 6
            hops = ENV["ZC_SIMNET_HOPS6" if v6 else "ZC_SIMNET_HOPS4"].split() + [t["target_address"]]
            if t["target"] == "check.zelvra.example":
                self.assertEqual([h.get("address") for h in t["hops"]], hops, t)
                self.assertTrue(t["reached"], t)
            self.assertFalse(forged & {h.get("address") for h in t["hops"]}, t)
        sweeps = {s["ip_version"]: s for s in client["mtu_sweeps"]}
        mtu = int(ENV["ZC_SIMNET_MTU"])
        self.assertEqual({v: (s["status"], s["path_mtu"]) for v, s in sweeps.items()}, {4: ("ok", mtu), 6: ("ok", mtu)})


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    whole.PROGRAM_SOURCE = sys.argv.pop(1)
    whole.TEST_DIR = ENV.get("ZC_TEST_DIR", "")
    if not SIMNET or not whole.TEST_DIR:
        print("run this inside tests/e2e/zc-simnet", file=sys.stderr)
        return 2
    prog = unittest.main(exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
