#!/usr/bin/env python3
"""Real watches of the program inside zc-netns-run (a namespace with only loopback).

usage: test_monitor_watch.py ZELVRACHECK [unittest arguments, e.g. a TestCase name]

The namespace gets 1.1.1.1 on its loopback, so the public target answers here and nowhere
else; the check server's IPv4 name points at 127.0.0.1. A target is silenced halfway by an
nftables rule of the namespace that drops its echo requests.
"""
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "e2e"))
from whole_run_support import env as whole_run_env  # noqa: E402

PROGRAM = None
TEST_DIR = os.environ.get("ZC_TEST_DIR", "")


def env():
    return whole_run_env(TMPDIR=TEST_DIR)


def sh(*args):
    subprocess.run(args, check=True)


def instant(text):
    return datetime.datetime.fromisoformat(re.sub(r"\.(\d{6})\d*", r".\1", text))


def silence(address):
    rule = ("table inet zc_monitor {\n"
            "  chain input {\n"
            "    type filter hook input priority 0; policy accept;\n"
            f"    ip daddr {address} icmp type echo-request drop\n"
            "  }\n"
            "}\n")
    subprocess.run(["nft", "-f", "-"], input=rule.encode(), check=True)


def unsilence():
    subprocess.run(["nft", "delete", "table", "inet", "zc_monitor"], stderr=subprocess.DEVNULL)


class Watch:
    def __init__(self, *args):
        self.proc = subprocess.Popen([PROGRAM, "--json", "--quick", "--no-speed", "--yes", "--no-upload", *args],
                                     cwd=TEST_DIR, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env())
        self.started = time.monotonic()

    def at(self, seconds):
        """Sleeps until `seconds` after the program started."""
        time.sleep(max(0.0, self.started + seconds - time.monotonic()))

    def finish(self, timeout=150):
        out, err = self.proc.communicate(timeout=timeout)
        self.code = self.proc.returncode
        self.out = out.decode("utf-8", "replace")
        self.err = err.decode("utf-8", "replace")
        self.report = json.loads(self.out)  # standard output holds the report and nothing else
        self.monitor = self.report["client"]["monitor"]
        return self


class MonitorCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "addr", "add", "1.1.1.1/32", "dev", "lo"], stderr=subprocess.DEVNULL)

    def setUp(self):
        unsilence()

    def tearDown(self):
        unsilence()

    def targets(self, monitor):
        return [(t["label"], t["address"], t["ip_version"]) for t in monitor["targets"]]

    def index_of(self, monitor, label, version=4):
        for i, t in enumerate(monitor["targets"]):
            if t["label"] == label and t["ip_version"] == version:
                return i
        self.fail(f"no {label} target in {monitor['targets']}")

    def column(self, monitor, i, key):
        return [b["cells"][i][key] for b in monitor["buckets"]]


class SilencedTests(MonitorCase):
    def test_a_target_silenced_halfway_is_an_outage_with_its_scope(self):
        w = Watch("--monitor", "15s")
        w.at(8.0)
        silence("1.1.1.1")
        w.finish()
        self.assertIn(w.code, (0, 1), w.err)
        m = w.monitor
        self.assertIn(("zelvra-edge", "127.0.0.1", 4), self.targets(m))
        self.assertIn(("public", "1.1.1.1", 4), self.targets(m))
        self.assertEqual(m["interval_ms"], 1000)
        self.assertEqual(m["bucket_seconds"], 10)
        self.assertEqual(len(m["buckets"]), 2)
        self.assertFalse(m["stopped_early"])
        start, end = instant(m["started_utc"]), instant(m["ended_utc"])
        self.assertGreaterEqual((end - start).total_seconds(), 15.0)
        self.assertLess((end - start).total_seconds(), 20.0)

        server = self.index_of(m, "zelvra-edge")
        public = self.index_of(m, "public")
        # The server answered throughout; the public address until it was silenced.
        self.assertEqual(self.column(m, server, "received"), self.column(m, server, "sent"))
        self.assertEqual(sum(self.column(m, server, "sent")), 15)
        self.assertEqual(sum(self.column(m, public, "sent")), 15)
        received = sum(self.column(m, public, "received"))
        self.assertGreaterEqual(received, 6)
        self.assertLessEqual(received, 9)

        self.assertEqual(len(m["outages"]), 1, m["outages"])
        o = m["outages"][0]
        self.assertEqual(o["targets"], ["public"])
        self.assertEqual(o["scope"], "partial")
        began = (instant(o["start_utc"]) - start).total_seconds()
        self.assertGreaterEqual(began, 6.0)
        self.assertLessEqual(began, 9.5)
        # Lost to the end: the run closes at the end of the series.
        self.assertEqual(instant(o["end_utc"]), start + datetime.timedelta(seconds=15))

        # The console (on standard error with --json): the opening line and a warning line.
        self.assertRegex(w.err, r"\n  Monitoring \d targets for 0:15\. Press Ctrl\+C to stop early and carry on "
                                r"with the checks\.\n")
        self.assertRegex(w.err, r"\n  ! Monitor {15}0:1[5-9], 1 outage\n")
        self.assertNotIn("\r", w.err)

    def test_the_server_and_the_public_address_together_are_upstream(self):
        w = Watch("--monitor", "12s")
        w.at(4.0)
        silence("1.1.1.1")
        subprocess.run(["nft", "add", "rule", "inet", "zc_monitor", "input", "ip", "daddr", "127.0.0.1",
                        "icmp", "type", "echo-request", "drop"], check=True)
        w.at(8.0)
        unsilence()
        w.finish()
        outages = w.monitor["outages"]
        self.assertEqual(len(outages), 1, outages)
        self.assertEqual(sorted(outages[0]["targets"]), ["public", "zelvra-edge"])
        self.assertEqual(outages[0]["scope"], "upstream")
        length = (instant(outages[0]["end_utc"]) - instant(outages[0]["start_utc"])).total_seconds()
        self.assertGreaterEqual(length, 3.0)
        self.assertLessEqual(length, 5.0)


class JsonTests(MonitorCase):
    def test_json_monitor_10s_puts_the_record_in_the_report_and_status_on_stderr(self):
        w = Watch("--monitor", "10s").finish()
        self.assertIn(w.code, (0, 1), w.err)
        m = w.monitor
        self.assertEqual(m["interval_ms"], 1000)
        self.assertEqual(m["bucket_seconds"], 10)
        # The watch ends a moment after its 10 s, so a second, empty bucket begins.
        self.assertIn(len(m["buckets"]), (1, 2))
        self.assertEqual(m["outages"], [])
        self.assertFalse(m["stopped_early"])
        self.assertGreaterEqual(len(m["targets"]), 2)
        for i, _ in enumerate(m["targets"]):
            cell = m["buckets"][0]["cells"][i]
            self.assertEqual(cell["sent"], 10)
            self.assertEqual(cell["received"], 10)
            self.assertIn("rtt_avg_ms", cell)
            self.assertEqual(sum(self.column(m, i, "sent")), 10)
        self.assertEqual(list(m.keys()), ["started_utc", "ended_utc", "interval_ms", "bucket_seconds", "targets",
                                          "buckets", "outages", "stopped_early"])
        self.assertIn("  Monitoring ", w.err)
        self.assertRegex(w.err, r"\n  ✓ Monitor {15}0:1[0-4], 0 outages\n")
        self.assertNotIn("Monitoring", w.out)
        # Redirected: no live line, and no full line within the first minute.
        self.assertNotIn("loss:", w.err)
        # The checks ran after the watch.
        self.assertIn("Running the quick checks.", w.err)
        self.assertLess(w.err.index("Monitor "), w.err.index("Running the quick checks."))

    def test_ctrl_c_ends_only_the_watch(self):
        w = Watch("--monitor", "1m")
        w.at(5.0)
        w.proc.send_signal(signal.SIGINT)
        w.finish()
        self.assertIn(w.code, (0, 1), w.err)
        m = w.monitor
        self.assertTrue(m["stopped_early"])
        length = (instant(m["ended_utc"]) - instant(m["started_utc"])).total_seconds()
        self.assertLess(length, 15.0)
        self.assertRegex(w.err, r"\n  [✓!] Monitor {15}0:0\d \(stopped early\), \d+ outages?\n")
        self.assertIn("Running the quick checks.", w.err)
        self.assertNotIn("Cancelled.", w.err)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0 or not TEST_DIR:
        print("needs root inside zc-netns-run; skipped", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
