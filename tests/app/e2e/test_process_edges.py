#!/usr/bin/env python3
"""How the program starts and ends at the edges of the process: SIGTERM and SIGHUP while a tool of
its own runs, and a start with closed standard descriptors. Inside zc-netns-run.

usage: test_process_edges.py ZELVRACHECK [unittest arguments]

The computer gets a wireless interface and, in this run's mount namespace only, a stand-in `iw`
that records where its parent's standard descriptors point, leaves two grandchildren running (one
in a session of its own, out of the tool's process group; one plain background child) and holds
the Wi-Fi step for as long as the case asks.

A signal must end the program by that same signal (the caller sees the usual status) and leave no
tool process and no report file; a run with standard descriptors closed must still write its output
where it belongs, never into the program's own event descriptors, and leave nothing running.
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

from whole_run_support import (TEST_DIR, become_subreaper, env, install_wireless_stand_in, kill_all, left_behind,
                               process_table, reap_adopted)

PROGRAM_SOURCE = None
HOLD_FILE = os.path.join(TEST_DIR, "iw-hold")
RUNS_DIR = os.path.join(TEST_DIR, "iw-runs")

STAND_IN_IW = r"""#!/bin/sh
# Stand-in iw: records its parent's standard descriptors and its grandchildren, holds, finds no link.
d="$ZC_TEST_DIR/iw-runs/$$"
mkdir -p "$d"
for n in 0 1 2; do readlink "/proc/$PPID/fd/$n" > "$d/parent-fd$n"; done
setsid sh -c 'echo $$ > "$0/setsid"; exec sleep 601' "$d" </dev/null >/dev/null 2>&1 &
sh -c 'echo $$ > "$0/plain"; exec sleep 602' "$d" </dev/null >/dev/null 2>&1 &
i=0
while [ ! -s "$d/setsid" ] || [ ! -s "$d/plain" ]; do
  i=$((i + 1)); [ $i -gt 1000 ] && exit 9
  sleep 0.01
done
echo $$ > "$d/tool"
sleep "$(cat "$ZC_TEST_DIR/iw-hold" 2>/dev/null || echo 0)"
echo 'Not connected.'
"""


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read().strip()


def tool_runs():
    """The stand-in's runs that have set themselves up: one folder each."""
    return sorted(os.path.dirname(p) for p in glob.glob(os.path.join(RUNS_DIR, "*", "tool")))


def alive(pids, seconds=2.0):
    """Those of `pids` still running (not zombies) after a moment for a kill to take effect."""
    deadline = time.monotonic() + seconds
    while True:
        reap_adopted()
        table = process_table()
        left = [p for p in pids if p in table and table[p][0] not in "ZX"]
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.05)


class Case(unittest.TestCase):
    """A folder of its own per case, with a link to one copy of the program (the default report
    lands beside it), a temporary folder and a working folder."""

    def setUp(self):
        self.dir = os.path.join(TEST_DIR, "case-" + self.id().rsplit(".", 1)[-1])
        self.bin_dir = os.path.join(self.dir, "bin")
        self.tmp_dir = os.path.join(self.dir, "tmp")
        self.cwd = os.path.join(self.dir, "cwd")
        self.logs = os.path.join(self.dir, "logs")
        for d in (self.bin_dir, self.tmp_dir, self.cwd, self.logs):
            os.makedirs(d, exist_ok=True)
        shared = os.path.join(TEST_DIR, "program", "zelvracheck")
        if not os.path.exists(shared):
            os.makedirs(os.path.dirname(shared))
            shutil.copy2(PROGRAM_SOURCE, shared)
        self.program = os.path.join(self.bin_dir, "zelvracheck")
        if not os.path.exists(self.program):
            os.link(shared, self.program)
        self.fresh_runs()

    def fresh_runs(self):
        shutil.rmtree(RUNS_DIR, ignore_errors=True)
        os.makedirs(RUNS_DIR)

    def hold(self, seconds):
        with open(HOLD_FILE, "w") as f:
            f.write("%d\n" % seconds)

    def environment(self):
        e = env(TMPDIR=self.tmp_dir)
        e.pop("DISPLAY", None)
        return e

    def saved_files(self):
        """Every file the run could have written: in the program's, temporary and working folders."""
        out = []
        for folder in (self.bin_dir, self.tmp_dir, self.cwd):
            for root, _, names in os.walk(folder):
                out.extend(os.path.join(root, n) for n in names)
        return sorted(p for p in out if p != self.program)

    def assert_tool_tree_gone(self, run, leader):
        pids = [int(read(os.path.join(run, name))) for name in ("tool", "setsid", "plain")]
        left = alive(pids)
        kill_all(left)
        self.assertEqual(left, [], "processes of the stand-in tool left running")
        rest = left_behind(leader)
        kill_all(rest)
        self.assertEqual(rest, {}, "processes left behind")


class Termination(Case):
    def test_sigterm_and_sighup_end_the_tools_and_then_the_program_by_the_same_signal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.fresh_runs()
                self.hold(30)  # far beyond the moment of the signal; the step's own limit is 5 s
                with open(os.path.join(self.logs, sig.name + ".out"), "wb") as out:
                    proc = subprocess.Popen([self.program, "--no-upload", "--no-speed"], cwd=self.cwd,
                                            env=self.environment(), stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT)
                    deadline = time.monotonic() + 30
                    while not tool_runs() and proc.poll() is None and time.monotonic() < deadline:
                        time.sleep(0.01)
                    self.assertIsNone(proc.poll(), "the program ended before its Wi-Fi tool ran")
                    runs = tool_runs()
                    self.assertEqual(len(runs), 1, "the Wi-Fi tool never ran")
                    proc.send_signal(sig)
                    try:
                        code = proc.wait(15)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()
                        code = "still running 15 s after the signal"
                text = read(os.path.join(self.logs, sig.name + ".out"))
                self.assertEqual(code, -sig, text)
                self.assert_tool_tree_gone(runs[0], proc.pid)
                self.assertEqual(self.saved_files(), [], text)


class ClosedDescriptors(Case):
    def run_closed(self, closing, args, seconds=60):
        """The program started by a shell that closes the descriptors in `closing` (e.g.
        "0<&- 2>&-"); standard output and error, where they are left open, are pipes. Returns the
        program's pid, exit code, standard output and standard error."""
        script = 'exec "$0" "$@" ' + closing
        proc = subprocess.Popen(["/bin/sh", "-c", script, self.program] + args, cwd=self.cwd,
                                env=self.environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        return proc.pid, proc.returncode, out, err

    def test_version_and_help_reach_a_pipe_with_standard_input_and_error_closed(self):
        for args in (["--version"], ["--help"]):
            with self.subTest(args=args):
                expected = subprocess.run([self.program] + args, stdout=subprocess.PIPE, env=self.environment(),
                                          check=True).stdout
                _, code, out, _ = self.run_closed("0<&- 2>&-", args)
                self.assertEqual(code, 0)
                self.assertEqual(out, expected)

    def test_a_run_never_writes_into_its_own_event_descriptors(self):
        # With all three closed, the event loop's eventfd, epoll and timer would take 0 to 2 and
        # the console would write into them; with 1 a pipe the report JSON must reach it whole.
        self.hold(0)
        out = os.path.join(self.cwd, "r.json")
        cases = (
            ("0<&- 1>&- 2>&-", ["--no-upload", "--no-speed", "--quick", "--out", out], False),
            ("0<&- 2>&-", ["--json", "--no-speed", "--quick"], True),
        )
        for closing, args, json_on_stdout in cases:
            with self.subTest(closed=closing):
                self.fresh_runs()
                if os.path.exists(out):
                    os.unlink(out)
                pid, code, stdout, stderr = self.run_closed(closing, args)
                self.assertIn(code, (0, 1), stderr)
                if json_on_stdout:
                    report = json.loads(stdout)
                else:
                    with open(out, encoding="utf-8") as f:
                        report = json.load(f)
                self.assertEqual(report["schema_version"], 1)
                runs = tool_runs()
                self.assertEqual(len(runs), 1, "the Wi-Fi tool never ran")
                closed = [int(token[0]) for token in closing.split()]
                seen = {n: read(os.path.join(runs[0], "parent-fd%d" % n)) for n in closed}
                self.assertEqual(seen, {n: "/dev/null" for n in closed})
                # The tool's grandchildren outlived it; the run ended them all the same.
                self.assert_tool_tree_gone(runs[0], pid)


def main():
    global PROGRAM_SOURCE
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    PROGRAM_SOURCE = sys.argv.pop(1)
    if not TEST_DIR:
        print("run this inside tests/e2e/zc-netns-run", file=sys.stderr)
        return 2
    become_subreaper()
    install_wireless_stand_in(STAND_IN_IW)
    prog = unittest.main(exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
