#!/usr/bin/env python3
"""Self-tests of the namespace harness and the fake check server (run inside zc-netns-run)."""
import json
import os
import subprocess
import unittest

SERVER = os.environ.get("ZC_TEST_SERVER", "")
CA = os.environ.get("ZC_TEST_CA", "")


def curl(*args):
    out = subprocess.run(["curl", "-sS", "--noproxy", "*", "--cacert", CA, "-w", "\n%{http_code}", *args],
                         capture_output=True, text=True, timeout=30)
    body, _, code = out.stdout.rpartition("\n")
    return int(code or 0), body, out


class StartTest(unittest.TestCase):
    def test_start(self):
        code, body, _ = curl("-X", "POST", SERVER + "/v1/start")
        self.assertEqual(code, 200)
        doc = json.loads(body)
        self.assertIn(doc["ip_version"], (4, 6))


if __name__ == "__main__":
    unittest.main()
