"""Teardown of the simulated home network (zc-simnet) on every exit path.

Runs zc-simnet as a child and checks that after a normal end, a SIGTERM and a
SIGKILL of its whole process group (what CTest does at a time-out) no process,
network namespace, mount or file of the run is left. Meant to run inside
zc-netns-run (so the runs it starts are nested in a namespace of their own).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIMNET = os.path.join(HERE, "zc-simnet")


def net_namespaces():
    """netns of every process: {pid: inode text}."""
    out = {}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                out[int(pid)] = os.readlink("/proc/%s/ns/net" % pid)
            except OSError:
                pass
    return out


def mounts():
    with open("/proc/self/mountinfo") as f:
        return sorted(l.split()[4] for l in f)


def wait_until(pred, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


class TeardownTests(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        self.before_ns = net_namespaces()
        self.before_mounts = mounts()
        self.folder = tempfile.mkdtemp(prefix="zc-simnet-teardown.")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start(self, *command):
        self.log = open(os.path.join(self.folder, "simnet.out"), "w+")
        self.addCleanup(self.log.close)
        return subprocess.Popen(["bash", SIMNET, "--", *command], stdout=self.log,
                                stderr=subprocess.STDOUT, start_new_session=True)

    def run_snapshot(self):
        """Processes and namespaces that the run added."""
        now = net_namespaces()
        pids = [p for p in now if p not in self.before_ns]
        spaces = set(now.values()) - set(self.before_ns.values())
        return pids, spaces

    def assert_all_gone(self, pids, spaces):
        self.assertGreaterEqual(len(spaces), 8, "a topology of at least eight namespaces ran")
        self.assertTrue(wait_until(lambda: not [p for p in pids if os.path.exists("/proc/%d" % p)]),
                        "processes of the run are left")
        self.assertTrue(wait_until(lambda: not (set(net_namespaces().values()) & spaces)),
                        "network namespaces of the run are left")
        self.assertEqual(mounts(), self.before_mounts)
        self.assertEqual(os.listdir("/tmp/zc-simnet"), [])

    def wait_ready(self, p):
        ready = os.path.join(self.folder, "ready")
        self.assertTrue(wait_until(lambda: os.path.exists(ready) or p.poll() is not None, 30),
                        "the command never started")
        if p.poll() is not None:
            self.log.seek(0)
            self.fail("zc-simnet ended early: " + self.log.read())

    def test_normal_end(self):
        p = self.start("sh", "-c", 'sleep 300 & touch "$0/ready"; sleep 0.5; exit 3', self.folder)
        self.wait_ready(p)
        pids, spaces = self.run_snapshot()
        p.wait(timeout=30)
        self.assertEqual(p.returncode, 3)
        self.assert_all_gone(pids, spaces)

    def test_sigterm(self):
        p = self.start("sh", "-c", 'touch "$0/ready"; exec sleep 300', self.folder)
        self.wait_ready(p)
        pids, spaces = self.run_snapshot()
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=10)
        self.assertNotEqual(p.returncode, 0)
        self.assert_all_gone(pids, spaces)

    def test_killed_with_its_process_group(self):
        p = self.start("sh", "-c", 'touch "$0/ready"; exec sleep 300', self.folder)
        self.wait_ready(p)
        pids, spaces = self.run_snapshot()
        os.killpg(p.pid, signal.SIGKILL)
        p.wait(timeout=10)
        self.assert_all_gone(pids, spaces)

    def test_ten_runs_side_by_side(self):
        procs = [subprocess.Popen(
            ["bash", SIMNET, "--", "sh", "-c",
             'ip -br addr show eth0 && curl -sS --cacert "$ZC_TEST_CA" "$ZC_TEST_SERVER/v1/ping"'],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for _ in range(10)]
        outs = [p.communicate(timeout=90)[0] for p in procs]
        for p, out in zip(procs, outs):
            self.assertEqual(p.returncode, 0, out)
            self.assertIn("192.168.1.100/24", out)
            self.assertIn('"pong":true', out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
