#!/usr/bin/env python3
"""Whole runs on the simulated network's computer while the fake check server misbehaves.

usage: test_server_faults.py ZELVRACHECK [GROUP...]      (inside tests/e2e/zc-simnet; the speed
       group on a shaped path: zc-simnet --down 50mbit --up 20mbit)
       test_server_faults.py --overrun ZELVRACHECK [GROUP...]

GROUP names a fault (stall, reset, trickle, huge, hostile, speed), or a slice of one ("stall:1/2"
is every second case from the first); without one every case runs.
Each case runs the program twice side by side: on a pseudo-terminal as a user sees it (no
--out, so the default file shows when the program saves one) and with --json --out, as a script
uses it. Both must end with the exit code the summary gives, the affected exchange must end
within its limit (plus a margin), the report must be valid JSON in valid UTF-8 wherever it
lands, and nothing but the presenter's own colour codes may reach the terminal.

--overrun prints, per case, how far past its own limit the affected exchange ended (the
benchmark bench/fault_overrun.sh runs this).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_whole_run as whole  # noqa: E402  (its helpers: env, faults file, request log)
from whole_run_support import OWN_SGR, Terminal, foreign_controls  # noqa: E402

PROGRAM_SOURCE = None
TEST_DIR = os.environ.get("ZC_TEST_DIR", "")
RUN_SECONDS = 170          # one run, whatever happens
MARGIN = 10.0              # seconds beyond a limit that the bound of a test allows

SAVED_PATH = re.compile(r"  (?:The full results|The results) are saved in (/\S+?)(?:;|$)", re.M)

# The exchanges: the console line that ends each, the client's own limit for one call and, for
# the calls that fall back to the server of one family, how many attempts a fault on every
# server costs. A step's own limit (seconds) cuts a longer chain of calls.
START = {"path": "/v1/start", "end": r"^  . Zelvra test server ", "call": 8, "step": 20}
PROBE = {"path": "/v1/probe/*", "end": r"^  . Packet size \(TCP\) ", "call": 17, "step": 50}
RESULT = {"path": "/v1/result/*", "end": r"^  . Packet size \(TCP\) ", "call": 20, "step": 50}
DNS = {"path": "/v1/dns/*", "end": r"^  Asking Zelvra's server to analyse", "call": 10, "tries": 2}
SITES = {"path": "/v1/sites/*", "end": r"^  Asking Zelvra's server to analyse", "call": 30, "tries": 2,
         "args": ["--sites", "shop.example"]}
ANALYSE = {"path": "/v1/analyse", "end": r"^Summary$", "call": 20, "tries": 2}
# An upload that left is never sent again, to the IPv4-only server either: one attempt.
UPLOAD = {"path": "/v1/reports", "end": r"Your reference:|could not be uploaded", "call": 20}
PING = {"path": "/v1/ping", "end": r"^  . Speed & bufferbloat ", "call": 2.5, "step": 45, "speed": True}
LOAD_UPLOAD = {"path": "/v1/load/*/upload", "end": r"^  . Speed & bufferbloat ", "call": 45, "step": 45,
               "speed": True}
DOWNLOAD = {"path": "/v1/load/*/download", "end": r"^  . Speed & bufferbloat ", "call": 45, "step": 45,
            "speed": True}


def case(group, name, exchange, rule, code, saved, expect=(), host=None, colour=True, faults=None):
    """One row: `rule` (without its path) bends the answers of `exchange` (on every server, or
    only on `host`); the run ends with `code`, saves the default file or not (`saved`), and
    shows each text of `expect`."""
    rule = dict(rule, path=exchange["path"])
    if host:
        rule["host"] = host
    doc = dict(faults or {}, rules=[rule])
    return {"group": group, "name": name, "exchange": exchange, "faults": doc, "mode": rule["mode"],
            "code": code, "saved": saved, "expect": list(expect), "colour": colour,
            "tries": 1 if host else exchange.get("tries", 1)}


STALL = {"mode": "stall"}
RESET = {"mode": "reset_mid"}
TRICKLE = {"mode": "trickle", "interval": 0.002}
HUGE = {"mode": "huge"}
HUGE_CHUNKED = {"mode": "huge", "chunked": True}
# Times stay readable, so that the texts around them reach the program; the "every field" cases
# make the times hostile too.
HOSTILE = {"mode": "hostile", "keep": ["*_utc"]}
HOSTILE_ALL = {"mode": "hostile"}
HOSTILE_RAW = {"mode": "hostile", "text": "raw"}
NOT_ANALYSED = "The results could not be analysed by Zelvra's server"
NOT_REACHED = "Zelvra's test server could not be reached"
# Texts a hostile analysis puts everywhere (findings included) and the summary must show tamed.
HOSTILE_FINDINGS = {"findings": [{"code": "x", "severity": "warn", "title": "Title", "detail": "Detail"}]}

CASES = [
    # stalls after the headers: every call ends at its own limit
    case("stall", "start", START, STALL, 1, True, ["could not be reached (timeout)", NOT_REACHED]),
    case("stall", "probe", PROBE, STALL, 0, False, ["did not finish within 50 s"]),
    case("stall", "result", RESULT, STALL, 0, False, ["Packet size (TCP)     no result"]),
    case("stall", "dns", DNS, STALL, 0, False),
    case("stall", "sites on the main server", SITES, STALL, 0, False,
         ["The websites you named, tested from Zelvra's network"], host="zelvra.test"),
    case("stall", "analyse", ANALYSE, STALL, 0, True, [NOT_ANALYSED, "(timeout, then timeout)"]),
    case("stall", "upload", UPLOAD, STALL, 0, True, ["The report could not be uploaded (timeout)."]),
    # resets mid-body: the call fails at once
    case("reset", "start", START, RESET, 1, True, [NOT_REACHED]),
    case("reset", "probe", PROBE, RESET, 0, False),
    case("reset", "result", RESULT, RESET, 0, False),
    case("reset", "dns", DNS, RESET, 0, False),
    case("reset", "sites", SITES, RESET, 0, False),
    case("reset", "analyse", ANALYSE, RESET, 0, True, [NOT_ANALYSED]),
    case("reset", "upload", UPLOAD, RESET, 0, True, ["The report could not be uploaded"]),
    # byte by byte: small answers arrive whole, large ones run out of time
    case("trickle", "start", START, TRICKLE, 0, False, ["reached over IPv4 and IPv6"]),
    case("trickle", "probe", PROBE, TRICKLE, 0, False),
    case("trickle", "result", RESULT, TRICKLE, 0, False, ["full-size packets arrive normally"]),
    case("trickle", "dns", DNS, TRICKLE, 0, False),
    case("trickle", "sites", SITES, TRICKLE, 0, False, ["shop.example: IPv4 works, IPv6 works"]),
    case("trickle", "analyse", ANALYSE, TRICKLE, 0, True, [NOT_ANALYSED]),
    # The report left and the answer ran out of time: the healthy IPv4-only server gets no second copy.
    case("trickle", "upload on the main server", UPLOAD, TRICKLE, 0, True, ["The report could not be uploaded (timeout)."],
         host="zelvra.test"),
    # 100 MB where a small answer is expected
    case("huge", "start", START, HUGE, 1, True, [NOT_REACHED]),
    case("huge", "probe", PROBE, HUGE, 0, False),
    case("huge", "result", RESULT, HUGE_CHUNKED, 0, False),
    case("huge", "dns", DNS, HUGE_CHUNKED, 0, False),
    case("huge", "sites", SITES, HUGE, 0, False),
    case("huge", "analyse", ANALYSE, HUGE, 0, True, [NOT_ANALYSED]),
    case("huge", "analyse, chunked", ANALYSE, HUGE_CHUNKED, 0, True, [NOT_ANALYSED]),
    case("huge", "upload", UPLOAD, HUGE_CHUNKED, 0, True, ["The report could not be uploaded"]),
    # hostile texts in every string of the answer, its header values and its error text
    case("hostile", "start", START, dict(HOSTILE, keep=["token"]), 0, False),
    case("hostile", "start, every field", START, HOSTILE_ALL, 0, False, colour=False),
    case("hostile", "start error", START, dict(HOSTILE, status=503), 0, False,
         ["reached over IPv4 and IPv6, but it refused to start a test (http-503: Zelvra"], colour=False),
    case("hostile", "probe headers", PROBE, HOSTILE, 0, False),
    case("hostile", "result", RESULT, HOSTILE, 0, False),
    case("hostile", "dns", DNS, HOSTILE, 0, False),
    case("hostile", "sites", SITES, HOSTILE, 0, False, ["The websites you named, tested from Zelvra's network"],
         colour=False),
    case("hostile", "analyse", ANALYSE, HOSTILE, 0, False, faults=HOSTILE_FINDINGS),
    case("hostile", "analyse, plain terminal", ANALYSE, HOSTILE, 0, False, faults=HOSTILE_FINDINGS, colour=False),
    case("hostile", "analyse, megabyte texts", ANALYSE,
         dict(HOSTILE, text="long", long_keys=["title", "detail"]),
         0, False, ["(too long to show: 1048576 characters)"], faults=HOSTILE_FINDINGS),
    case("hostile", "analyse, invalid UTF-8", ANALYSE, HOSTILE_RAW, 0, True, [NOT_ANALYSED]),
    case("hostile", "analyse, lone surrogates", ANALYSE, dict(HOSTILE, text="surrogates"), 0, True, [NOT_ANALYSED]),
    case("hostile", "analyse error", ANALYSE, dict(HOSTILE, status=500), 0, True, [NOT_ANALYSED], colour=False),
    case("hostile", "upload", UPLOAD, HOSTILE, 0, False, ["Your reference:"]),
    case("hostile", "upload, plain terminal", UPLOAD, HOSTILE, 0, False, ["Your reference:"], colour=False),
    case("hostile", "upload, every field", UPLOAD, HOSTILE_ALL, 0, True, ["The report could not be uploaded (bad-json)."]),
    case("hostile", "upload, megabyte texts", UPLOAD,
         dict(HOSTILE, text="long", long_keys=["reference", "url", "pdf_url", "delete_key"]), 0, False,
         ["(too long to show: 1048576 characters)"]),
    case("hostile", "upload error", UPLOAD, dict(HOSTILE, status=500), 0, True,
         ["The report could not be uploaded (http-500: Zelvra"], colour=False),
    case("hostile", "upload, control characters in the headers", UPLOAD, dict(HOSTILE, headers="controls"), 0, True,
         ["The report could not be uploaded"]),
    case("hostile", "upload redirected to a hostile location", UPLOAD,
         {"mode": "redirect", "status": 307, "location": "https://zelvra.test:{port}/v1/reports\u009b\u00ff\u00c0?x"},
         0, True, ["The report could not be uploaded"]),
    case("hostile", "upload redirected to a location with controls", UPLOAD,
         {"mode": "redirect", "status": 307, "location": "https://zelvra.test:{port}/v1/\u001b[31mreports\u0007"},
         0, True, ["The report could not be uploaded"], colour=False),
    # the speed test
    # the speed test (on a shaped path: unshaped, the download budget is spent before the
    # first ping under load, and no test grades)
    case("speed", "download stalls", DOWNLOAD, STALL, 0, False, ["no grade: too few latency samples under load"]),
    case("speed", "ping answers 100 MB", PING, HUGE, 0, False,
         ["no grade: the connection to the test server failed (timeout)"]),
    case("speed", "upload answers with hostile headers", LOAD_UPLOAD, HOSTILE, 0, False, ["Mbps down"]),
]


# ---------------------------------------------------------------- checks


def strict_json(data, where):
    """The document in `data` (bytes), read as strict UTF-8 and strict JSON, with no lone
    surrogate in any text."""
    doc = json.loads(data.decode("utf-8", "strict"))

    def walk(v):
        if isinstance(v, dict):
            for k, x in v.items():
                walk(k)
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)
        elif isinstance(v, str):
            v.encode("utf-8", "strict")
    walk(doc)
    if not isinstance(doc, dict):
        raise AssertionError("%s: not a report object" % where)
    return doc


def requests_of(origin, since):
    return [e for e in whole.log_lines() if e.get("time_unix", 0) >= since
            and e.get("headers", {}).get("origin") == origin]


class FaultRun:
    """One case: the terminal run and the --json run side by side."""

    def __init__(self, row):
        self.row = row
        slug = re.sub(r"[^a-z0-9]+", "-", (row["group"] + "-" + row["name"]).lower()).strip("-")
        self.dir = os.path.join(TEST_DIR, "faults", slug)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.folders = {}
        for run in ("tty", "json"):
            d = os.path.join(self.dir, run)
            for sub in ("bin", "tmp", "cwd"):
                os.makedirs(os.path.join(d, sub))
            place_program(os.path.join(d, "bin", "zelvracheck"))
            self.folders[run] = d

    def environment(self, run):
        e = whole.env(TMPDIR=os.path.join(self.folders[run], "tmp"), ZELVRACHECK_ORIGIN="https://%s.zc.test" % run,
                      TERM="xterm-256color")
        if run == "tty" and self.row["colour"]:
            e.pop("NO_COLOR", None)
        return e

    def args(self):
        extra = list(self.row["exchange"].get("args", []))
        if not self.row["exchange"].get("speed"):
            extra.append("--no-speed")
        return ["--yes", *extra]

    def run(self):
        whole.set_faults(self.row["faults"])
        self.since = time.time() - 0.001
        j = self.folders["json"]
        self.json_out = os.path.join(j, "cwd", "report.json")
        with open(os.path.join(j, "stdout"), "wb") as out, open(os.path.join(j, "stderr"), "wb") as err:
            json_proc = subprocess.Popen([os.path.join(j, "bin", "zelvracheck"), *self.args(), "--json", "--out",
                                          self.json_out], cwd=os.path.join(j, "cwd"), stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, env=self.environment("json"))
            t = self.folders["tty"]
            self.tty = Terminal(os.path.join(t, "bin", "zelvracheck"), self.args(), os.path.join(t, "cwd"),
                                self.environment("tty"))
            self.tty_code = self.tty.finish(RUN_SECONDS)
            try:
                self.json_code = json_proc.wait(RUN_SECONDS)
            except subprocess.TimeoutExpired:
                json_proc.kill()
                json_proc.wait()
                raise AssertionError("the --json run did not end within %d s" % RUN_SECONDS)
        with open(os.path.join(j, "stdout"), "rb") as f:
            self.json_stdout = f.read()
        with open(os.path.join(j, "stderr"), "rb") as f:
            self.json_stderr = f.read()
        whole.set_faults({})
        return self

    def faulted(self, run):
        """Times of the requests that the case's rule bent, for one of the two runs."""
        origin = "https://%s.zc.test" % run
        return sorted(e["time_unix"] for e in requests_of(origin, self.since) if e.get("fault") == self.row["mode"])

    def elapsed(self):
        """(seconds from the first bent request to the console line that ends the exchange; the
        limit of the test: the step's own limit, else the call's limit times its attempts;
        seconds past the moment the chain of bent calls was due to end)."""
        ex = self.row["exchange"]
        times = self.faulted("tty")
        end = self.tty.line_time(ex["end"], OWN_SGR if self.row["colour"] else None)
        if not times or end is None:
            return None
        first, last = times[0], times[-1]
        # The chain of calls ends at the last call's limit, or earlier at its step's own limit.
        due = last + ex["call"]
        if "step" in ex:
            due = min(due, first + ex["step"])
        return end - first, ex.get("step", ex["call"] * self.row["tries"]), end - due


def place_program(path):
    """The program at `path`, so that the default report lands beside it in the run's folder. A
    bind mount rather than a copy: the sanitizer build alone is larger than the run's tmpfs (the
    mount lives in the run's own mount namespace and goes with it)."""
    open(path, "w").close()
    subprocess.run(["mount", "--bind", os.path.realpath(PROGRAM_SOURCE), path], check=True)


# ---------------------------------------------------------------- the table


def selected(specs):
    """The cases of the named groups; "stall:2/3" is the second of three slices of a group (every
    third case), so that one long group can run as several CTest tests side by side."""
    if not specs:
        return list(CASES)
    rows = []
    for spec in specs:
        group, _, part = spec.partition(":")
        of_group = [r for r in CASES if r["group"] == group]
        if part:
            n, m = (int(x) for x in part.split("/"))
            of_group = of_group[n - 1::m]
        if not of_group:
            raise SystemExit("no cases for " + spec)
        rows += of_group
    return rows


class ServerFaultTests(unittest.TestCase):
    ROWS = ()

    def test_cases(self):
        for row in self.ROWS:
            with self.subTest(case=row["group"] + ": " + row["name"]):
                self.check(FaultRun(row).run())

    def check(self, r):
        row, tty = r.row, r.tty
        raw = tty.raw
        text = raw.decode("utf-8", "replace").replace("\r\n", "\n")
        plain = OWN_SGR.sub("", text)
        # Nothing crashed, and the exit code is the summary's: 1 exactly when it shows a problem.
        self.assertIn(r.tty_code, (0, 1), text)
        self.assertNotIn("Something went wrong", plain)
        summary = plain.rpartition("\nSummary\n")[2]
        self.assertTrue(summary, plain)
        self.assertEqual(r.tty_code, 1 if "\u2717 Problem " in summary else 0, plain)
        self.assertEqual(r.tty_code, row["code"], plain)
        flowing = " ".join(plain.split())   # wrapped lines read as one
        for needle in row["expect"]:
            self.assertIn(" ".join(needle.split()), flowing)
        # Only the presenter's own codes reach the terminal (none at all without colour).
        raw.decode("utf-8", "strict")
        self.assertEqual(foreign_controls(text, row["colour"]), [], plain)
        if not row["colour"]:
            self.assertNotIn("\x1b", text)
        # The bent exchange ended within its limit.
        timing = r.elapsed()
        self.assertIsNotNone(timing, "no request was bent, or no end line:\n" + plain)
        elapsed, limit, _ = timing
        self.assertLessEqual(elapsed, limit + MARGIN, plain)
        # The default file, where one is saved, holds the report.
        saved = SAVED_PATH.findall(plain)
        self.assertEqual(bool(saved), row["saved"], plain)
        names = os.listdir(os.path.join(r.folders["tty"], "bin"))
        self.assertEqual(len(names), 2 if row["saved"] else 1, names)
        for path in saved:
            with open(path, "rb") as f:
                strict_json(f.read(), path)
        # The --json run: the same exit code, one report on standard output, the same in --out,
        # and a console on standard error without a single control.
        err = r.json_stderr.decode("utf-8", "strict")
        self.assertEqual(r.json_code, r.tty_code, err)
        report = strict_json(r.json_stdout, "standard output")
        self.assertTrue(r.json_stdout.endswith(b"}\n"))
        with open(r.json_out, "rb") as f:
            self.assertEqual(strict_json(f.read(), "--out"), report)
        self.assertEqual(foreign_controls(err, False), [], err)
        self.assertNotIn("\x1b", err)
        for path in SAVED_PATH.findall(err):
            with open(path, "rb") as f:
                strict_json(f.read(), path)


def overrun(rows):
    """The benchmark: each case once; how far past its limit the bent exchange ended."""
    print("%-54s %10s %8s %10s" % ("case", "elapsed s", "limit s", "past ms"))
    worst = None
    for row in rows:
        r = FaultRun(row).run()
        timing = r.elapsed()
        label = row["group"] + ": " + row["name"]
        if timing is None:
            print("%-54s %10s" % (label, "no data"), flush=True)
            continue
        elapsed, _, past = timing
        limit = elapsed - past
        if past < -1.0:   # answered (or failed) long before any limit: nothing ran into one
            print("%-54s %10.3f %8.1f %10s" % (label, elapsed, limit, "within"), flush=True)
            continue
        print("%-54s %10.3f %8.1f %10.1f" % (label, elapsed, limit, past * 1000), flush=True)
        worst = past if worst is None else max(worst, past)
    if worst is not None:
        print("worst: %.1f ms past the limit (target under 100 ms)" % (worst * 1000))


def main():
    global PROGRAM_SOURCE
    args = sys.argv[1:]
    bench = bool(args) and args[0] == "--overrun"
    if bench:
        args = args[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    PROGRAM_SOURCE = args[0]
    groups = tuple(args[1:])
    if not TEST_DIR or not os.environ.get("ZC_SIMNET"):
        print("run this inside tests/e2e/zc-simnet", file=sys.stderr)
        return 2
    whole.PROGRAM_SOURCE = PROGRAM_SOURCE
    if bench:
        overrun(selected(groups))
        return 0
    ServerFaultTests.ROWS = selected(groups)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(ServerFaultTests)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
