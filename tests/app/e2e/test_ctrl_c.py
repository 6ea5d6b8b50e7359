#!/usr/bin/env python3
"""Ctrl+C at seeded random points of whole runs, on a pseudo-terminal in the simulated network.

usage: test_ctrl_c.py ZELVRACHECK trials GROUP COUNT
       test_ctrl_c.py ZELVRACHECK watch
       test_ctrl_c.py ZELVRACHECK storm COUNT

Runs inside zc-simnet. Each trial starts the program on a terminal of its own and types the
terminal's interrupt character (a real SIGINT to the terminal's foreground group) at a point that a
seeded generator draws: during the checks, while the fake server holds the analysis or the upload,
or during the speed test. Every trial must end with exit code 2 and "Cancelled.", leave no process
behind and no partial or temporary report file.

The seed is printed first; ZC_CTRLC_SEED=N replays it. GROUP is mixed into it, so the groups that
run side by side draw different points.

`watch`: Ctrl+C during a monitor watch ends only the watch, and at the closing prompt it ends
nothing.

`storm`: COUNT runs, eight side by side, each sent SIGINT (once, or twice in quick succession) at
a seeded point anywhere in the checks. The trials above look closely at a few points; this looks
briefly at many, for the rare interleaving where a step's cancellation crosses its own completion
on another thread. Every run must end by itself within 30 s with 0, 1 or 2, never by a signal, and
nothing may be left running.

So that a trial can also land while the program waits for a tool of its own, the computer gets a
wireless interface and, in this run's mount namespace only, an `iw` that holds the Wi-Fi step for
three seconds through a child of its own.
"""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from whole_run_support import (TEST_DIR, Terminal, become_subreaper, env, install_wireless_stand_in, kill_all,
                               left_behind, live_descendants, log_lines, reap_adopted, set_faults)

PROGRAM_SOURCE = None
GROUP = 0
COUNT = 0
SEED = 0

CTRL_C = "\x03"
# How long the fake server holds the analysis and the upload, so that a trial can land there.
HOLD_SECONDS = 3.0
# Trials land within this share of a hold, never at its very end.
HOLD_SHARE = 0.8
# The speed test: some 5 s of idle round trips from its first /v1/ping on, then the load (its
# downloads paced so that it lasts a few seconds here too).
SPEED_WINDOW = 8.0
SPEED_PACE = {"path": "/v1/load/*/download", "rate": 2000000}
# The fake tool's own wait, and the part of it a trial aims at.
TOOL_SECONDS = 3
TOOL_WINDOW = 1.5
TOOL_PATH = "/usr/sbin/iw"


def hold_faults(analysis_fails, closing_requests):
    """The analysis and the upload held, the speed test's downloads paced; with `analysis_fails`
    the analysis answers 500 after its hold, so the default report file is saved before the
    upload; with `closing_requests` the runner's closing requests (what the server saw of the DNS
    queries and the sites) are held too."""
    analyse = {"path": "/v1/analyse", "delay": HOLD_SECONDS}
    if analysis_fails:
        analyse.update({"status": 500, "error": "analysis down"})
    rules = [analyse, {"path": "/v1/reports", "delay": HOLD_SECONDS}, SPEED_PACE]
    if closing_requests:
        rules += [{"path": "/v1/dns/*", "delay": HOLD_SECONDS}, {"path": "/v1/sites/*", "delay": HOLD_SECONDS}]
    return {"rules": rules}


# Where a trial is aimed, with weights; the first trial of a group always aims at the tool.
ZONES = (("checks", 40), ("closing requests", 8), ("analysis", 16), ("upload", 20), ("speed", 10),
         ("question", 6))
# The websites question: Ctrl+C while it waits, Enter a moment later.
QUESTION_WINDOW = 1.0
SAVED_LINE = re.compile(r"saved in (/\S+?)(?:;|\r|\n)")
CONTACT_PROMPTS = ("  Your name: ", "  Company: ", "  Your provider's ticket or case number: ", "  What's wrong? ")
UPLOAD_QUESTION = "Upload this report so your provider can see it? [Y/n] "
SITES_QUESTION = "Websites that aren't working (comma separated, Enter to skip): "


# ---------------------------------------------------------------- the test bed

def install_wireless_tool():
    """A wireless interface for the Wi-Fi step to ask about, and an `iw` that answers slowly."""
    # Its child would outlive it by far if only the tool itself were stopped.
    install_wireless_stand_in("#!/bin/sh\n"
                              "# Holds the Wi-Fi step for a moment with a child of its own, then finds no link.\n"
                              "sleep 600 &\n"
                              "child=$!\n"
                              "sleep %d\n"
                              "kill $child\n"
                              "echo 'Not connected.'\n" % TOOL_SECONDS)


def tool_running(pid):
    return any(TOOL_PATH in cmd for cmd in live_descendants(pid).values())


class Trial:
    """One run of the program in a folder of its own: its program folder (a link to the shared
    copy), its temporary folder, its working folder and a folder for --out."""

    made = 0

    def __init__(self, name):
        Trial.made += 1
        self.dir = os.path.join(TEST_DIR, "%02d-%s" % (Trial.made, name))
        self.bin_dir = os.path.join(self.dir, "bin")
        self.tmp_dir = os.path.join(self.dir, "tmp")
        self.cwd = os.path.join(self.dir, "cwd")
        self.out_dir = os.path.join(self.dir, "out")
        for d in (self.bin_dir, self.tmp_dir, self.cwd, os.path.join(self.cwd, "reports"), self.out_dir):
            os.makedirs(d)
        self.program = os.path.join(self.bin_dir, "zelvracheck")
        os.link(shared_program(), self.program)
        self.log_mark = len(log_lines())

    def start(self, args):
        e = env(TMPDIR=self.tmp_dir)
        e.pop("DISPLAY", None)  # no browser for the report link
        return Terminal(self.program, list(args), self.cwd, e)

    def requested(self, prefix):
        """Whether the server has seen a request for a path with this prefix since the start."""
        return any(r.get("path", "").startswith(prefix) for r in log_lines()[self.log_mark:])

    def files(self):
        out = []
        for root, _, names in os.walk(self.dir):
            out.extend(os.path.join(root, n) for n in names)
        return sorted(out)


def shared_program():
    path = os.path.join(TEST_DIR, "program", "zelvracheck")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path))
        shutil.copy2(PROGRAM_SOURCE, path)
    return path


def check_nothing_left(case, trial, t, also=()):
    """No process of the run alive, and no report file but those the run said it saved and those
    of `also` (saved without a word: --out with --json), each one whole."""
    left = left_behind(t.pid)
    if left:
        kill_all(left)
    case.assertEqual(left, {}, "processes left behind:\n" + t.text)
    announced = set(SAVED_LINE.findall(t.text)) | set(also)
    for path in announced:
        case.assertTrue(path.startswith(trial.dir + "/"), path)
        with open(path, encoding="utf-8") as f:
            case.assertEqual(json.load(f)["schema_version"], 1, path)
    stray = [p for p in trial.files() if p != trial.program and p not in announced]
    case.assertEqual(stray, [], "files left behind:\n" + t.text)
    return announced


def check_cancelled(case, t, code):
    case.assertEqual(code, 2, t.text)
    case.assertIn("Cancelled.", t.text)
    # Nothing after it: the flow prints nothing more once it has been cancelled.
    # (A second press may still be echoed by the terminal.)
    case.assertEqual(t.text.rsplit("Cancelled.", 1)[1].replace("^C", "").strip(), "", t.text)
    case.assertNotIn("Something went wrong", t.text)
    case.assertNotIn("could not be uploaded", t.text)  # a cancelled upload is no failed one


def calibrate(case):
    """One whole run without Ctrl+C: how long the checks take here, and the run's usual exit code."""
    set_faults({})
    trial = Trial("calibration")
    t = trial.start(["--no-speed", "--yes", "--no-upload"])
    t.read_until("Running the checks.")
    started = time.monotonic()
    t.read_until("Asking Zelvra's server to analyse")
    checks = time.monotonic() - started
    code = t.finish(seconds=60)
    case.assertIn(code, (0, 1), t.text)
    case.assertIn("Wi-Fi                 not connected by Wi-Fi", t.text)
    check_nothing_left(case, trial, t)
    return checks, code


# ---------------------------------------------------------------- the trials

def plan_trial(rng, index):
    """The trial's options and the point it aims at, all drawn from `rng`."""
    names, weights = zip(*ZONES)
    zone = "tool" if index == 0 else rng.choices(names, weights)[0]
    p = {"zone": zone, "fraction": rng.random()}
    p["json"] = zone not in ("tool", "question") and rng.random() < 0.15
    p["interactive"] = zone == "question" or (not p["json"] and rng.random() < 0.4)
    p["yes"] = not p["interactive"] and (not p["json"] or zone == "upload" or rng.random() < 0.5)
    p["sites"] = None
    if zone == "question":
        p["sites"] = ""
    elif p["interactive"]:
        p["sites"] = rng.choice([None, "", "shop.example", "a.example, b.example"])
    p["out"] = rng.choice([None, None, "reports/r.json", "absolute"])
    p["no_upload"] = zone != "upload" and rng.random() < 0.25
    p["no_speed"] = zone != "speed"
    p["analysis_fails"] = rng.random() < 0.25
    # Now and then a second press soon after the first.
    p["second_press"] = rng.uniform(0.01, 0.3) if rng.random() < 0.2 else None
    return p


def out_path(p, trial):
    if p["out"] == "absolute":
        return os.path.join(trial.out_dir, "r.json")
    return os.path.join(trial.cwd, p["out"]) if p["out"] else None


def trial_args(p, trial):
    args = []
    if p["no_speed"]:
        args.append("--no-speed")
    if p["yes"]:
        args.append("--yes")
    if p["json"]:
        args.append("--json")
    if p["interactive"] and p["sites"] is None:
        args += ["--sites", "a.example"]
    if p["out"]:
        args += ["--out", out_path(p, trial) if p["out"] == "absolute" else p["out"]]
    if p["no_upload"]:
        args.append("--no-upload")
    return args


def pump_until(t, condition, what, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(what + ":\n" + t.text)
        t.pump(0.02)


def accept_the_upload(t):
    """Yes to the upload, Enter to each contact question."""
    t.read_until(UPLOAD_QUESTION)
    t.send("\r")
    for prompt in CONTACT_PROMPTS:
        t.read_until(prompt)
        t.send("\r")


def drive_to_the_point(t, p, trial, checks_seconds):
    """Takes the run to the trial's point; returns a short description of the aim."""
    zone, fraction = p["zone"], p["fraction"]
    if zone == "question":
        t.read_until(SITES_QUESTION)
        wait = fraction * QUESTION_WINDOW
        t.pump(wait)
        return "%.2f s into the websites question" % wait
    if p["interactive"] and p["sites"] is not None:
        t.read_until(SITES_QUESTION)
        t.send(p["sites"] + "\r")
    t.read_until("Running the checks.")
    if zone == "tool":
        pump_until(t, lambda: tool_running(t.pid), "the Wi-Fi tool never ran", 20)
        wait, what = fraction * TOOL_WINDOW, "the Wi-Fi tool"
    elif zone == "checks":
        wait, what = fraction * checks_seconds, "the checks"
    elif zone == "analysis":
        t.read_until("Asking Zelvra's server to analyse")
        wait, what = fraction * HOLD_SECONDS * HOLD_SHARE, "the analysis"
    elif zone == "upload":
        t.read_until("\nSummary")
        if p["interactive"]:
            accept_the_upload(t)
        wait, what = fraction * HOLD_SECONDS * HOLD_SHARE, "the upload"
    elif zone == "closing requests":
        pump_until(t, lambda: trial.requested("/v1/dns/"), "no closing requests", 60)
        wait, what = fraction * HOLD_SECONDS * HOLD_SHARE, "the closing requests"
    else:  # the speed test, from its first round trip on
        pump_until(t, lambda: trial.requested("/v1/ping"), "the speed test never started", 60)
        wait, what = fraction * SPEED_WINDOW, "the speed test"
    t.pump(wait)
    return "%.2f s into %s" % (wait, what)


def send_unless_ended(t, data):
    try:
        t.send(data)
    except OSError:
        pass  # the program has ended and its terminal with it


def landed(t, trial):
    """Where the Ctrl+C was taken, as the output and the server's log tell it."""
    if "Press Enter to close." in t.text:
        return "closing"
    if "Running the" not in t.text:
        return "question"
    if "\nSummary" in t.text:
        return "upload"
    if "Asking Zelvra's server to analyse" in t.text:
        return "analysis"
    if trial.requested("/v1/dns/"):
        return "closing requests"
    if trial.requested("/v1/ping"):
        return "speed"
    return "checks"


class CtrlCTrials(unittest.TestCase):
    def test_ctrl_c_at_random_points(self):
        checks_seconds, _ = calibrate(self)
        print("checks take %.2f s here" % checks_seconds, flush=True)
        rng = random.Random("%d:%d" % (SEED, GROUP))
        seen = {}
        for index in range(COUNT):
            p = plan_trial(rng, index)
            with self.subTest(trial=index, plan=p):
                set_faults(hold_faults(p["analysis_fails"], p["zone"] == "closing requests"))
                trial = Trial("trial-%d" % index)
                args = trial_args(p, trial)
                t = trial.start(args)
                try:
                    aim = drive_to_the_point(t, p, trial, checks_seconds)
                    children = live_descendants(t.pid)
                    t.send(CTRL_C)
                    if p["second_press"] is not None:
                        t.pump(p["second_press"])
                        send_unless_ended(t, CTRL_C)
                    if p["zone"] == "question":
                        # The answer comes after the Ctrl+C.
                        t.pump(0.3)
                        send_unless_ended(t, "\r")
                    code = t.finish(seconds=30)
                except BaseException:
                    try:
                        t.finish(seconds=1)
                    except AssertionError:
                        pass
                    kill_all(left_behind(t.pid, seconds=0))
                    raise
                where = landed(t, trial)
                seen[where] = seen.get(where, 0) + 1
                notes = [n for n, on in (("analysis fails", p["analysis_fails"]),
                                         ("pressed twice", p["second_press"] is not None)) if on]
                print("trial %d.%d: [%s]%s %s -> landed in %s, exit %s, %d child process(es) at Ctrl+C"
                      % (GROUP, index, " ".join(args), "".join(" (%s)" % n for n in notes), aim, where, code,
                         len(children)), flush=True)
                if p["zone"] == "tool":
                    # The test bed itself: the program was waiting for its tool.
                    self.assertTrue(any(TOOL_PATH in c for c in children.values()), children)
                check_cancelled(self, t, code)
                # Past the summary the --out file is saved, with --json without a word.
                saved_quietly = [out_path(p, trial)] if where == "upload" and p["out"] and p["json"] else []
                announced = check_nothing_left(self, trial, t, saved_quietly)
                if where in ("question", "checks", "closing requests", "analysis", "speed"):
                    self.assertEqual(announced, set(), t.text)  # nothing is saved before the summary
        print("landed: %s" % ", ".join("%s %d" % kv for kv in sorted(seen.items())), flush=True)


# ---------------------------------------------------------------- the watch and the closing prompt

class WatchAndClosing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rng = random.Random("%d:watch" % SEED)
        cls.checks_seconds, cls.usual = calibrate(cls())

    def runTest(self):
        pass  # lets setUpClass make an instance for its assertions

    def setUp(self):
        set_faults({})

    def press_at_the_closing_prompt(self, t):
        """Ctrl+C (one to three times) while the program waits for Enter: nothing happens."""
        t.read_until("Press Enter to close.")
        t.pump(0.2)
        for _ in range(self.rng.randint(1, 3)):
            t.send(CTRL_C)
            t.pump(self.rng.uniform(0.05, 0.5))
        t.pump(0.5)
        self.assertTrue(t.alive())
        tail = t.text.rsplit("Press Enter to close.", 1)[1]
        self.assertNotIn("Cancelled.", tail)
        self.assertEqual(tail.replace("^C", "").strip(), "", t.text)  # only the terminal's echo
        t.send("\r")
        return t.finish(seconds=30)

    def stop_the_watch(self, t, earliest, latest):
        """Ctrl+C at a random point of the watch: the watch ends and the checks follow."""
        t.read_until("Press Ctrl+C to stop early and carry on with the checks.")
        wait = self.rng.uniform(earliest, latest)
        t.pump(wait)
        print("Ctrl+C %.2f s into the watch" % wait, flush=True)
        t.send(CTRL_C)
        t.read_until("(stopped early)")
        t.read_until("Running the checks.")

    def test_ctrl_c_in_the_watch_ends_only_the_watch_and_at_the_closing_prompt_nothing(self):
        trial = Trial("watch-then-closing")
        out = os.path.join(trial.out_dir, "r.json")
        t = trial.start(["--sites", "a.example", "--monitor", "10m", "--no-speed", "--no-upload", "--out", out])
        self.stop_the_watch(t, 0.2, 4.0)
        code = self.press_at_the_closing_prompt(t)
        self.assertEqual(code, self.usual, t.text)
        self.assertNotIn("Cancelled.", t.text)
        self.assertRegex(t.text, r"Monitor +\d+:\d\d \(stopped early\), \d+ outages?")
        self.assertIn("\nSummary", t.text)
        with open(out, encoding="utf-8") as f:
            monitor = json.load(f)["client"]["monitor"]
        self.assertIs(monitor["stopped_early"], True)
        self.assertEqual(check_nothing_left(self, trial, t), {out})

    def test_a_further_ctrl_c_after_the_watch_cancels_the_run(self):
        trial = Trial("watch-then-checks")
        t = trial.start(["--yes", "--no-speed", "--monitor", "10m"])
        self.stop_the_watch(t, 0.1, 2.0)
        wait = self.rng.uniform(0, self.checks_seconds)
        t.pump(wait)
        print("second Ctrl+C %.2f s into the checks" % wait, flush=True)
        t.send(CTRL_C)
        code = t.finish(seconds=30)
        check_cancelled(self, t, code)
        self.assertEqual(check_nothing_left(self, trial, t), set())

    def test_ctrl_c_at_the_closing_prompt_after_an_upload_ends_nothing(self):
        trial = Trial("upload-then-closing")
        t = trial.start(["--sites", "a.example", "--no-speed"])
        accept_the_upload(t)
        t.read_until("  Your reference:")
        code = self.press_at_the_closing_prompt(t)
        self.assertEqual(code, self.usual, t.text)
        self.assertNotIn("Cancelled.", t.text)
        self.assertEqual(check_nothing_left(self, trial, t), set())


# ---------------------------------------------------------------- the storm

STORM_SIDE_BY_SIDE = 8


def wait_for_text(folder, text, proc, seconds):
    """Polls the run's two output files until one shows `text`; False when the run ended or the
    time passed first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        for name in ("stdout", "stderr"):
            with open(os.path.join(folder, name), "rb") as f:
                if text.encode() in f.read():
                    return True
        time.sleep(0.01)
    return False


class Storm(unittest.TestCase):
    def test_sigint_anywhere_in_the_checks_ends_the_run_cleanly(self):
        checks_seconds, _ = calibrate(self)
        rng = random.Random("%d:storm" % SEED)
        plans = []
        for i in range(COUNT):
            trial = Trial("storm-%d" % i)
            args = ["--no-speed", "--yes"]
            if rng.random() < 0.5:
                args += ["--json", "--out", os.path.join(trial.out_dir, "r.json")]
            else:
                args += ["--no-upload"]
            second = rng.uniform(0.01, 0.3) if rng.random() < 0.2 else None
            plans.append((trial, args, rng.uniform(0.0, checks_seconds + 0.5), second))

        def run(plan):
            trial, args, at, second = plan
            e = env(TMPDIR=trial.tmp_dir)
            e.pop("DISPLAY", None)
            with open(os.path.join(trial.dir, "stdout"), "wb") as out, \
                    open(os.path.join(trial.dir, "stderr"), "wb") as err:
                proc = subprocess.Popen([trial.program] + args, cwd=trial.cwd, env=e, stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=err)
                # From the start of the checks on: before it, Ctrl+C simply ends the process.
                if not wait_for_text(trial.dir, "Running the checks.", proc, 30):
                    proc.kill()
                    proc.wait()
                    return at, "never started the checks", ""
                time.sleep(at)
                proc.send_signal(signal.SIGINT)
                if second is not None:
                    time.sleep(second)
                    proc.send_signal(signal.SIGINT)
                try:
                    code = proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    code = "still running after 30 s"
            text = ""
            for name in ("stdout", "stderr"):  # the console lines go to stderr only with --json
                with open(os.path.join(trial.dir, name), encoding="utf-8", errors="replace") as f:
                    text += f.read()
            return at, code, text

        with ThreadPoolExecutor(STORM_SIDE_BY_SIDE) as pool:
            outcomes = list(pool.map(run, plans))
        cancelled = 0
        for (trial, args, at, second), (_, code, text) in zip(plans, outcomes):
            with self.subTest(run=trial.dir, args=args, at=round(at, 2), pressed_twice=second is not None):
                self.assertIn(code, (0, 1, 2), text[-2000:])
                if code == 2:
                    cancelled += 1
                    self.assertIn("Cancelled.", text[-2000:])
        print("storm: %d runs, %d cancelled, SIGINT within %.1f s" % (COUNT, cancelled, checks_seconds + 0.5),
              flush=True)
        # Everything the runs started is below this (subreaper) process.
        deadline = time.monotonic() + 2.0
        while True:
            reap_adopted()
            left = live_descendants(os.getpid())
            if not left or time.monotonic() >= deadline:
                break
            time.sleep(0.05)
        kill_all(left)
        self.assertEqual(left, {})


def main():
    global PROGRAM_SOURCE, GROUP, COUNT, SEED
    args = sys.argv[1:]
    if (len(args) < 2 or args[1] not in ("trials", "watch", "storm") or (args[1] == "trials" and len(args) != 4)
            or (args[1] == "storm" and len(args) != 3)):
        print(__doc__, file=sys.stderr)
        return 2
    if not TEST_DIR or not os.environ.get("ZC_SIMNET"):
        print("run this inside tests/e2e/zc-simnet", file=sys.stderr)
        return 2
    PROGRAM_SOURCE = args[0]
    seed_text = os.environ.get("ZC_CTRLC_SEED", "").strip()
    SEED = int(seed_text) if seed_text else random.SystemRandom().randrange(1 << 32)
    print("seed %d (replay with ZC_CTRLC_SEED=%d)" % (SEED, SEED), flush=True)
    become_subreaper()
    install_wireless_tool()
    if args[1] == "trials":
        GROUP, COUNT = int(args[2]), int(args[3])
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(CtrlCTrials)
    elif args[1] == "storm":
        COUNT = int(args[2])
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Storm)
    else:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(WatchAndClosing)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
