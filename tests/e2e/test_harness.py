#!/usr/bin/env python3
"""Self-tests of zc-netns-run itself: exit codes, environment, and teardown.

Runs inside a harness namespace started with --no-server and starts nested
harness runs, whose processes it can see (its own /proc shows its PID
namespace and every namespace below it).
"""
import os
import secrets
import signal
import stat
import subprocess
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "zc-netns-run")
SLEEPER = "sleep\x00300\x00"   # the command line of "sleep 300" as /proc shows it


def processes_with(marker):
    """PIDs whose command line holds marker (as one argument or inside one)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if marker.encode() in cmd:
            found.append(int(pid))
    return found


def net_namespaces():
    seen = set()
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                seen.add(os.readlink("/proc/%s/ns/net" % pid))
            except OSError:
                pass
    return seen


def wait_until(cond, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def harness(*args, **kw):
    return subprocess.run(["bash", RUNNER, *args], capture_output=True, text=True, timeout=60, **kw)


class HarnessTests(unittest.TestCase):
    def test_exit_code_is_the_command_s(self):
        for code in (0, 1, 7):
            with self.subTest(code=code):
                self.assertEqual(harness("--no-server", "--", "sh", "-c", "exit %d" % code).returncode, code)

    def test_usage_errors(self):
        self.assertEqual(harness("--").returncode, 2)
        self.assertEqual(harness("--bogus", "--", "true").returncode, 2)

    def test_stdin_reaches_the_command(self):
        r = harness("--no-server", "--", "sh", "-c", "read line; echo got:$line", input="hello\n")
        self.assertEqual(r.stdout.strip(), "got:hello")

    def test_closed_stdin_becomes_dev_null(self):
        r = subprocess.run(["sh", "-c", 'exec bash "$0" --no-server -- readlink /proc/self/fd/0 0<&-', RUNNER],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.stdout.strip(), "/dev/null")

    def test_environment(self):
        r = harness("--", "sh", "-c", "env", env=dict(os.environ, https_proxy="http://192.0.2.9:3128"))
        env = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
        self.assertEqual(env["ZC_TEST_SERVER"], "https://zelvra.test:8445")
        self.assertEqual(env["ZC_TEST_SERVER4"], "https://v4.zelvra.test:8445")
        self.assertEqual(env["ZC_TEST_SERVER6"], "https://v6.zelvra.test:8445")
        self.assertEqual(env["ZC_TEST_PROBE_PORT"], "8446")
        self.assertTrue(env["ZC_TEST_UNTRUSTED_SERVER"].startswith("https://zelvra.test:"))
        for key in ("SSL_CERT_FILE", "ZC_FAKE_FAULTS", "ZC_FAKE_LOG", "ZC_TEST_DNS_ZONE"):
            self.assertTrue(env.get(key), key)
        self.assertFalse([k for k in env if k.startswith("ZELVRACHECK_")])
        self.assertNotIn("https_proxy", env)

    def test_server_args_reach_the_server(self):
        r = harness("--server-arg", "--zone=args.zelvra.test", "--", "sh", "-c",
                    'tok=$(curl -sS --cacert "$ZC_TEST_CA" -X POST "$ZC_TEST_SERVER/v1/start" |'
                    ' sed -E \'s/.*"token":"([^"]*)".*/\\1/\');'
                    ' curl -sS --cacert "$ZC_TEST_CA" "$ZC_TEST_SERVER/v1/dns/$tok"')
        self.assertIn('"zone":"args.zelvra.test"', r.stdout)

    def test_no_server_means_nothing_listens(self):
        r = harness("--no-server", "--", "sh", "-c",
                    'curl -sS --cacert "$ZC_TEST_CA" "$ZC_TEST_SERVER/v1/ping"; echo rc=$?')
        self.assertIn("rc=7", r.stdout)   # connection refused

    def test_each_run_has_its_own_dev(self):
        # Destructive steps run only once the command has checked that its /dev is not ours.
        script = ('[ "$(stat -c %d /dev)" != "$CALLER_DEV" ] || exit 99; '
                  'for n in null zero full random urandom tty; do [ -c /dev/$n ] || exit 98; done; '
                  '[ "$(readlink /dev/ptmx)" = pts/ptmx ] || exit 97; '
                  'python3 -c "import os; m, s = os.openpty(); print(os.ttyname(s))"; '
                  'echo x > /dev/full && exit 96; '
                  'rm /dev/null && : > /dev/null && : > /dev/zc-marker')
        caller_dev = str(os.stat("/dev").st_dev)
        r = harness("--no-server", "--", "sh", "-c", script, env=dict(os.environ, CALLER_DEV=caller_dev))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^/dev/pts/\d+\n$")   # a pseudo-terminal of its own devpts
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        self.assertFalse(os.path.exists("/dev/zc-marker"))

    def test_private_dev_refuses_the_callers_own_namespace(self):
        # This test runs as the only command of a harness namespace: no new mount namespace here.
        before = os.stat("/dev").st_dev
        env = {k: v for k, v in os.environ.items() if k != "ZC_OUTER_MNT_NS"}
        r = subprocess.run(["bash", os.path.join(HERE, "private-dev.sh")], capture_output=True, text=True,
                           timeout=30, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("refusing", r.stderr)
        self.assertEqual(os.stat("/dev").st_dev, before)

    def test_each_run_has_its_own_namespace(self):
        cmd = ["--no-server", "--", "readlink", "/proc/self/ns/net"]
        first, second = harness(*cmd).stdout.strip(), harness(*cmd).stdout.strip()
        self.assertNotEqual(first, second)
        self.assertNotEqual(first, os.readlink("/proc/self/ns/net"))


class TeardownTests(unittest.TestCase):
    def test_teardown_after_a_normal_end(self):
        marker = "teardown-%s.test" % secrets.token_hex(6)
        r = harness("--server-arg", "--zone=" + marker, "--", "sh", "-c",
                    'readlink /proc/self/ns/net; echo "$ZC_TEST_DIR"; sleep 300 & exit 3')
        self.assertEqual(r.returncode, 3)
        netns, test_dir = r.stdout.split()
        self.assertEqual(processes_with(marker), [])          # server gone
        self.assertNotIn(netns, net_namespaces())             # namespace gone
        self.assertFalse(os.path.exists(test_dir))            # files gone
        self.assertEqual(processes_with(SLEEPER), [])         # leftovers of the command too

    def test_teardown_on_a_signal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                marker = "signal-%s.test" % secrets.token_hex(6)
                p = subprocess.Popen(["bash", RUNNER, "--server-arg", "--zone=" + marker, "--",
                                      "sleep", "300"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(wait_until(lambda: processes_with(marker)), "server never started")
                    self.assertTrue(wait_until(lambda: processes_with(SLEEPER)), "command never started")
                    p.send_signal(sig)
                    p.wait(timeout=10)
                    self.assertNotEqual(p.returncode, 0)
                    self.assertTrue(wait_until(lambda: not processes_with(marker), 5))
                    self.assertTrue(wait_until(lambda: not processes_with(SLEEPER), 5))
                finally:
                    if p.poll() is None:
                        p.kill()

    def test_teardown_when_the_runner_is_killed(self):
        marker = "kill-%s.test" % secrets.token_hex(6)
        p = subprocess.Popen(["bash", RUNNER, "--server-arg", "--zone=" + marker, "--", "sleep", "300"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            self.assertTrue(wait_until(lambda: processes_with(marker)))
            self.assertTrue(wait_until(lambda: processes_with(SLEEPER)))
            # A test driver's time-out kills the whole process group.
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=10)
            self.assertTrue(wait_until(lambda: not processes_with(marker), 5))
            self.assertTrue(wait_until(lambda: not processes_with(SLEEPER), 5))
        finally:
            if p.poll() is None:
                p.kill()


if __name__ == "__main__":
    unittest.main()
