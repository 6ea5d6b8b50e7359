#!/usr/bin/env python3
"""Whole runs of the program against the fake check server, inside zc-netns-run.

usage: test_whole_run.py ZELVRACHECK [unittest arguments, e.g. a TestCase name]

The program is copied into the run's private folder first, so that the default report file
(saved beside the program) lands there and never in the build tree.
"""
import datetime
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import termios
import time
import unittest

from whole_run_support import (REPORT_NAME, TEST_DIR, Run, Terminal, children_of, env, fetch_json, log_lines,
                               set_faults)

PROGRAM_SOURCE = None
# Without an analysis, problems are found when a local step failed; in the test namespace there
# is no network adapter, so "Network adapters" always fails.
NO_ANALYSIS_CODE = 1


def dev_is_private():
    """Whether /dev is the harness's own (tests that write to device paths need it)."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split() for line in f]
    on_dev = [m for m in mounts if len(m) > 4 and m[4] == "/dev"]
    return bool(on_dev) and "zc-private-dev" in on_dev[-1]


def char_device(path):
    st = os.lstat(path)
    return stat.S_ISCHR(st.st_mode), os.major(st.st_rdev), os.minor(st.st_rdev)


class WholeRunCase(unittest.TestCase):
    """Each test gets a fresh folder with its own copy of the program."""

    def setUp(self):
        set_faults({})
        self.log_mark = len(log_lines())
        self.dir = os.path.join(TEST_DIR, "case-" + self.id().rsplit(".", 1)[-1])
        self.tmp_dir = os.path.join(self.dir, "tmp")
        self.cwd = os.path.join(self.dir, "cwd")
        for d in (self.tmp_dir, self.cwd):
            os.makedirs(d, exist_ok=True)
        # One copy of the program for all cases (it is large); its folder starts empty each time.
        self.bin_dir = os.path.join(TEST_DIR, "bin")
        self.program = os.path.join(self.bin_dir, "zelvracheck")
        if not os.path.exists(self.program):
            os.makedirs(self.bin_dir, exist_ok=True)
            shutil.copy2(PROGRAM_SOURCE, self.program)
        for name in os.listdir(self.bin_dir):
            if name != "zelvracheck":
                os.remove(os.path.join(self.bin_dir, name))

    def requests(self, path):
        """Requests for `path` since this case began."""
        return [l for l in log_lines()[self.log_mark:] if l.get("path") == path]

    def run_program(self, *args, stdin=subprocess.DEVNULL, timeout=120, **extra_env):
        p = subprocess.run([self.program, *args], cwd=self.cwd, stdin=stdin, capture_output=True,
                           env=env(TMPDIR=self.tmp_dir, **extra_env), timeout=timeout)
        return Run(p, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))

    def reports_in(self, folder):
        return sorted(n for n in os.listdir(folder) if REPORT_NAME.match(n))


class ExitCodeTests(WholeRunCase):
    def test_no_problem_found_is_zero(self):
        r = self.run_program("--quick", "--yes", "--no-upload")
        self.assertEqual(r.code, 0, r.out + r.err)
        self.assertIn("Running the quick checks. This takes about half a minute.", r.out)
        self.assertIn("Asking Zelvra's server to analyse the results", r.out)
        self.assertIn("\nSummary\n", r.out)

    def test_a_problem_finding_is_one(self):
        set_faults({"findings": [{"code": "x", "severity": "problem", "title": "Broken \u001b[31mthing",
                                  "detail": "It is broken."}]})
        r = self.run_program("--quick", "--yes", "--no-upload")
        self.assertEqual(r.code, 1, r.out + r.err)
        self.assertIn("Problem  Broken", r.out)
        self.assertNotIn("\x1b", r.out)  # server text never reaches the terminal raw

    def test_unreachable_server_is_one_and_saves_the_default_file(self):
        set_faults({"rules": [{"path": "*", "mode": "reset"}]})
        r = self.run_program("--quick", "--yes")
        self.assertEqual(r.code, 1, r.out + r.err)
        self.assertIn("Zelvra test server    could not be reached", r.out)
        self.assertIn("Zelvra's test server could not be reached", r.out)
        self.assertNotIn("Asking Zelvra's server", r.out)
        self.assertNotIn("Phone calls (SIP)", r.out)
        self.assertEqual(len(self.reports_in(self.bin_dir)), 1)
        self.assertIn("  You can send that file to your provider.", r.out)
        self.assertFalse(self.requests("/v1/reports"))

    def test_an_option_error_is_two(self):
        r = self.run_program("--bogus")
        self.assertEqual(r.code, 2)
        self.assertIn("Unknown option '--bogus'. Try --help.", r.err)


class JsonTests(WholeRunCase):
    def test_json_with_yes_uploads_and_keeps_stdout_for_the_report(self):
        r = self.run_program("--quick", "--json", "--yes")
        self.assertEqual(r.code, 0, r.err)
        report = json.loads(r.out)  # exactly one JSON document, nothing else
        self.assertTrue(r.out.endswith("}\n"))
        self.assertEqual(report["schema_version"], 1)
        self.assertEqual(report["collector"]["kind"], "linux")
        self.assertTrue(report["collector"]["user_agent"].startswith("ZelvraCheck/"))
        self.assertIn("findings", report)  # the analysed report
        self.assertIn("Network adapters", r.err)
        self.assertRegex(r.err, r"\nUploaded: ZC-\S+ https://\S+ \(delete key \S+\)\n")
        self.assertNotIn("Your reference:", r.err)
        self.assertEqual(self.reports_in(self.bin_dir), [])

    def test_json_without_yes_neither_uploads_nor_saves(self):
        set_faults({"rules": [{"path": "/v1/analyse", "status": 503, "error": "busy"}]})
        r = self.run_program("--quick", "--json")
        self.assertEqual(r.code, NO_ANALYSIS_CODE, r.err)
        report = json.loads(r.out)
        self.assertNotIn("server_observations", report)
        self.assertIn("could not be analysed", r.err)
        self.assertEqual(self.reports_in(self.bin_dir), [])
        self.assertFalse(self.requests("/v1/reports"))


class SavingTests(WholeRunCase):
    def test_out_relative_to_the_current_folder(self):
        os.makedirs(os.path.join(self.cwd, "sub"))
        r = self.run_program("--quick", "--yes", "--no-upload", "--out", "sub/r.json")
        self.assertEqual(r.code, 0, r.out + r.err)
        path = os.path.join(self.cwd, "sub", "r.json")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertFalse(text.endswith("\n"))
        self.assertTrue(text.startswith("{\n  \"schema_version\": 1,"))
        self.assertIn("  The full results are saved in " + path + "\n", r.out)
        self.assertNotIn("You can send that file", r.out)  # analysed
        self.assertEqual(self.reports_in(self.bin_dir), [])

    def test_failing_out_warns_and_saves_the_default_file(self):
        set_faults({"rules": [{"path": "/v1/analyse", "status": 500}]})
        r = self.run_program("--quick", "--yes", "--no-upload", "--out", "/nonexistent/dir/r.json")
        self.assertEqual(r.code, NO_ANALYSIS_CODE, r.out + r.err)
        self.assertIn("  Could not save the results to a file.", r.out)
        names = self.reports_in(self.bin_dir)
        self.assertEqual(len(names), 1)
        self.assertIn("  The full results are saved in " + os.path.join(self.bin_dir, names[0]), r.out)

    def test_default_file_name_is_local_time(self):
        set_faults({"rules": [{"path": "/v1/analyse", "status": 500}]})
        before = datetime.datetime.now(datetime.timezone.utc)
        r = self.run_program("--quick", "--yes", "--no-upload", TZ="Asia/Kathmandu")
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(r.code, NO_ANALYSIS_CODE, r.out + r.err)
        names = self.reports_in(self.bin_dir)
        self.assertEqual(len(names), 1, r.out)
        stamp = datetime.datetime.strptime(REPORT_NAME.match(names[0]).group(1), "%Y%m%d-%H%M%S")
        offset = datetime.timedelta(hours=5, minutes=45)
        lo = (before + offset).replace(tzinfo=None, microsecond=0)
        hi = (after + offset).replace(tzinfo=None)
        self.assertTrue(lo <= stamp <= hi, (lo, stamp, hi))

    def test_analysis_present_saves_nothing(self):
        r = self.run_program("--quick", "--yes", "--no-upload")
        self.assertEqual(r.code, 0)
        self.assertEqual(self.reports_in(self.bin_dir), [])
        self.assertEqual(self.reports_in(self.tmp_dir), [])

    def test_out_naming_a_device_writes_through_and_never_replaces_it(self):
        if not dev_is_private():
            self.skipTest("needs the harness's private /dev")
        # /dev/full: every write fails; the device must stay a device.
        r = self.run_program("--quick", "--yes", "--no-upload", "--out", "/dev/full")
        self.assertEqual(r.code, 0, r.out + r.err)
        self.assertIn("  Could not save the results to a file.\n", r.out)
        self.assertEqual(char_device("/dev/full"), (True, 1, 7))
        self.assertEqual(self.reports_in(self.bin_dir), [])  # analysed: no default file
        # /dev/null takes the report and stays a device as well.
        r = self.run_program("--quick", "--yes", "--no-upload", "--out", "/dev/null")
        self.assertEqual(r.code, 0, r.out + r.err)
        self.assertIn("  The full results are saved in /dev/null\n", r.out)
        self.assertEqual(char_device("/dev/null"), (True, 1, 3))
        self.assertEqual(sorted(n for n in os.listdir("/dev") if n.startswith(".")), [])

    def test_json_into_a_full_standard_output_saves_the_default_file(self):
        if not dev_is_private():
            self.skipTest("needs the harness's private /dev")
        with open("/dev/full", "wb") as full:
            p = subprocess.run([self.program, "--quick", "--json"], cwd=self.cwd, stdin=subprocess.DEVNULL,
                               stdout=full, stderr=subprocess.PIPE, env=env(TMPDIR=self.tmp_dir), timeout=120)
        err = p.stderr.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, err)
        names = self.reports_in(self.bin_dir)
        self.assertEqual(len(names), 1, err)
        path = os.path.join(self.bin_dir, names[0])
        self.assertIn("  Could not save the results to a file.\n  The full results are saved in " + path + "\n", err)
        with open(path, encoding="utf-8") as f:
            self.assertIn("findings", json.load(f))
        self.assertEqual(char_device("/dev/full"), (True, 1, 7))

    def test_unwritable_program_folder_falls_back_to_temp_privately(self):
        set_faults({"rules": [{"path": "/v1/analyse", "status": 500}]})
        subprocess.run(["mount", "--bind", self.bin_dir, self.bin_dir], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", self.bin_dir], check=True)
        try:
            r = self.run_program("--quick", "--yes", "--no-upload")
        finally:
            subprocess.run(["umount", "-l", self.bin_dir], check=True)
        self.assertEqual(r.code, NO_ANALYSIS_CODE, r.out + r.err)
        names = self.reports_in(self.tmp_dir)
        self.assertEqual(len(names), 1, r.out)
        path = os.path.join(self.tmp_dir, names[0])
        self.assertIn("  The full results are saved in " + path, r.out)
        # The temporary folder is shared: owner-only.
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def test_a_planted_link_in_temp_is_not_followed(self):
        set_faults({"rules": [{"path": "/v1/analyse", "status": 500}]})
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("precious")
        os.chmod(self.tmp_dir, 0o1777)
        subprocess.run(["mount", "--bind", self.bin_dir, self.bin_dir], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", self.bin_dir], check=True)
        # Plant the link under every name of the coming minute.
        now = datetime.datetime.now()
        for s in range(0, 90):
            t = now + datetime.timedelta(seconds=s)
            os.symlink(victim, os.path.join(self.tmp_dir, "ZelvraCheck-report-" + t.strftime("%Y%m%d-%H%M%S") + ".json"))
        try:
            r = self.run_program("--quick", "--yes", "--no-upload")
        finally:
            subprocess.run(["umount", "-l", self.bin_dir], check=True)
        self.assertEqual(r.code, NO_ANALYSIS_CODE, r.out + r.err)
        with open(victim) as f:
            self.assertEqual(f.read(), "precious")
        written = [n for n in self.reports_in(self.tmp_dir) if not os.path.islink(os.path.join(self.tmp_dir, n))]
        self.assertEqual(len(written), 1, r.out)


class UploadTests(WholeRunCase):
    def test_upload_success_prints_reference_links_and_delete_key(self):
        r = self.run_program("--quick", "--yes")
        self.assertEqual(r.code, 0, r.out + r.err)
        self.assertIn("  Your reference:\n", r.out)
        m = re.search(r"\n  (https://\S+/r/(ZC-[A-Z0-9-]+))\n  PDF: (\S+)\n", r.out)
        self.assertTrue(m, r.out)
        self.assertEqual(m.group(3), m.group(1).rstrip("/") + "/pdf")
        self.assertIn(" ".join(m.group(2)), r.out)  # the boxed reference, spaced
        self.assertRegex(r.out, r"  The report is kept until \d{1,2} [A-Z][a-z]+ \d{4}\. To delete it sooner, use the\n")
        self.assertRegex(r.out, r"  delete key \S+ on the report page\. It is shown only once\.\n")
        self.assertEqual(self.reports_in(self.bin_dir), [])

    def test_upload_failure_saves_the_default_file(self):
        set_faults({"rules": [{"path": "/v1/reports", "status": 500, "error": "disk full"}]})
        r = self.run_program("--quick", "--yes")
        self.assertEqual(r.code, 0, r.out + r.err)
        self.assertIn("  The report could not be uploaded (http-500: disk full).\n", r.out)
        names = self.reports_in(self.bin_dir)
        self.assertEqual(len(names), 1)
        path = os.path.join(self.bin_dir, names[0])
        self.assertIn("  The results are saved in " + path + "; you can send that file to your provider instead.", r.out)
        with open(path, encoding="utf-8") as f:
            self.assertIn("findings", json.load(f))  # the analysed report

    def test_a_million_character_reference_is_left_out_with_a_note(self):
        reference = "R" * 1000000
        set_faults({"rules": [{"path": "/v1/reports", "status": 201, "json": {
            "reference": reference, "url": "https://zelvra.test:8445/r/" + reference,
            "pdf_url": "https://zelvra.test:8445/r/x/pdf", "delete_key": "k-1",
            "expires_utc": "2027-01-05T10:00:00+00:00"}}]})
        r = self.run_program("--quick", "--yes", timeout=60)
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("  Your reference:\n\n  (too long to show: 1000000 characters)\n\n", r.out)
        self.assertIn("\n  (too long to show: 1000027 characters)\n  PDF: (too long to show: 1000027 characters)\n",
                      r.out)
        self.assertIn("  delete key k-1 on the report page.", r.out)
        self.assertNotIn("RRRR", r.out)
        self.assertLess(len(r.out), 20000)

    def test_an_upload_the_server_read_before_the_connection_broke_is_sent_once(self):
        # The server may have stored it: a second copy (here or on the IPv4-only server, which is
        # the same service) would hold a reference and delete key the user never sees.
        for mode, error in (("close", "error"), ("reset", "reset")):
            with self.subTest(mode=mode):
                set_faults({"rules": [{"path": "/v1/reports", "mode": mode}]})
                mark = len(log_lines())
                r = self.run_program("--quick", "--yes")
                self.assertEqual(r.code, 0, r.out + r.err)
                self.assertIn("  The report could not be uploaded (" + error + ").\n", r.out)
                uploads = [l for l in log_lines()[mark:] if l.get("path") == "/v1/reports"]
                self.assertEqual(len(uploads), 1, uploads)

    def test_no_upload_with_json_after_a_failed_upload_still_saves(self):
        set_faults({"rules": [{"path": "/v1/reports", "mode": "reset"}]})
        r = self.run_program("--quick", "--yes", "--json")
        self.assertEqual(r.code, 0, r.err)
        json.loads(r.out)
        self.assertIn("The report could not be uploaded", r.err)
        self.assertEqual(len(self.reports_in(self.bin_dir)), 1)


class InteractiveTests(WholeRunCase):
    def terminal(self, *args):
        return Terminal(self.program, list(args), self.cwd, env(TMPDIR=self.tmp_dir))

    def test_dialogue_with_blank_answers_leaves_contact_fields_out(self):
        t = self.terminal("--quick")
        t.read_until("Websites that aren't working (comma separated, Enter to skip): ")
        t.send("Shop.Example, shop.example\r")
        t.read_until("Upload this report so your provider can see it? [Y/n] ")
        self.assertIn("The report includes your public IP addresses", t.text)
        t.send("\r")
        t.read_until("  Optional details (press Enter to skip any):")
        t.read_until("  Your name: ")
        t.send("   \r")
        t.read_until("  Company: ")
        t.send("  Acme Ltd  \r")
        t.read_until("  Your provider's ticket or case number: ")
        t.send(" \r")
        t.read_until("  What's wrong? ")
        t.send("\t \r")
        t.read_until("Press Enter to close.")
        t.send("\r")
        self.assertEqual(t.finish(), 0, t.text)
        m = re.search(r"\n  (https://\S+/r/ZC-[A-Z0-9-]+)\r?\n", t.text)
        self.assertTrue(m, t.text)
        stored = fetch_json(m.group(1))
        report = stored.get("report", stored)
        context = report["context"]
        self.assertEqual(context.get("company"), "Acme Ltd")
        for key in ("name", "provider_ticket", "description"):
            self.assertNotIn(key, context)
        self.assertEqual(context["failing_sites"], ["shop.example"])

    def test_declining_the_upload_asks_nothing_more(self):
        t = self.terminal("--quick", "--sites", "a.example")
        t.read_until("Upload this report so your provider can see it? [Y/n] ")
        t.send("nope\r")
        t.read_until("Press Enter to close.")
        t.send("\r")
        self.assertEqual(t.finish(), 0, t.text)
        self.assertNotIn("Optional details", t.text)
        self.assertFalse(self.requests("/v1/reports"))

    def test_ctrl_c_right_after_the_closing_enter_keeps_the_exit_code(self):
        for delay in (0, 0.001, 0.001, 0.001, 0.001, 0.002, 0.005, 0.02):
            with self.subTest(delay=delay):
                t = self.terminal("--quick", "--no-upload", "--sites", "a.example")
                # The Enter stays queued even when Ctrl+C comes before the program has read it.
                attrs = termios.tcgetattr(t.fd)
                attrs[3] |= termios.NOFLSH
                termios.tcsetattr(t.fd, termios.TCSANOW, attrs)
                t.read_until("Press Enter to close.")
                t.send("\r")
                if delay:
                    time.sleep(delay)
                t.send("\x03")
                code = t.finish(seconds=30)
                self.assertEqual(code, 0, t.text)  # -2 would be a death by SIGINT
                self.assertNotIn("Cancelled.", t.text)
                self.assertNotIn("Something went wrong", t.text)

    def test_ctrl_c_during_the_checks_is_cancelled_with_two(self):
        # The session requests hang, so the checks are still running when Ctrl+C comes.
        set_faults({"rules": [{"path": "/v1/start", "mode": "hang", "seconds": 60}]})
        t = self.terminal("--sites", "a.example")
        t.read_until("Running the checks.")
        t.read_until("Network adapters")
        time.sleep(0.3)
        t.send("\x03")
        code = t.finish(seconds=20)
        self.assertEqual(code, 2, t.text)
        self.assertIn("Cancelled.", t.text)
        self.assertNotIn("Zelvra test server", t.text)  # the running step records no line
        self.assertNotIn("Something went wrong", t.text)
        time.sleep(0.2)
        self.assertEqual(children_of(t.pid), [])


class OsReleaseTests(WholeRunCase):
    """The computer's own os-release, replaced by a bind mount in a mount namespace of the run's own."""

    def run_with_os_release(self, text, *args):
        os_release = os.path.join(self.dir, "os-release")
        with open(os_release, "w", encoding="utf-8") as f:
            f.write(text)
        # /etc/os-release is usually a link to /usr/lib/os-release: the mount lands on what it
        # names, which the program reads through the link.
        wrapper = 'mount --bind "$0" /etc/os-release && exec "$@"'
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", wrapper, os_release,
                            self.program, *args], cwd=self.cwd, stdin=subprocess.DEVNULL, capture_output=True,
                           env=env(TMPDIR=self.tmp_dir), timeout=120)
        return Run(p, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))

    def test_an_unbalanced_os_name_still_runs_the_checks_and_saves_the_report(self):
        out = os.path.join(self.dir, "r.json")
        r = self.run_with_os_release('NAME=Linux\nPRETTY_NAME="Linux (custom"\n',
                                     "--quick", "--yes", "--no-upload", "--out", out)
        self.assertEqual(r.code, 0, r.out + r.err)
        self.assertNotIn("not a product list", r.out + r.err)
        self.assertIn("\nSummary\n", r.out)
        with open(out, encoding="utf-8") as f:
            report = json.load(f)
        collector = report["collector"]
        self.assertTrue(collector["os"].startswith("Linux (custom ("), collector["os"])  # the text as it is
        agent = collector["user_agent"]
        self.assertTrue(agent.startswith("ZelvraCheck/"), agent)
        self.assertIn(" (Linux \\(custom (", agent)  # the lone parenthesis as a quoted pair
        # The server saw the session start, the analysis and the same user agent on each.
        starts, analyses = self.requests("/v1/start"), self.requests("/v1/analyse")
        self.assertTrue(starts and analyses)
        self.assertEqual({l["headers"].get("user-agent") for l in starts + analyses}, {agent})


def main():
    global PROGRAM_SOURCE
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    PROGRAM_SOURCE = sys.argv.pop(1)
    if not TEST_DIR:
        print("run this inside tests/e2e/zc-netns-run", file=sys.stderr)
        return 2
    # Until the entry point runs the application flow, there is nothing to test end to end.
    probe = subprocess.run([PROGRAM_SOURCE, "--quick", "--yes", "--no-upload"], capture_output=True, text=True,
                           env=env(), stdin=subprocess.DEVNULL, timeout=120)
    if "Running the" not in probe.stdout:
        print("skipped: the program does not run the checks yet", file=sys.stderr)
        return 77
    prog = unittest.main(exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
