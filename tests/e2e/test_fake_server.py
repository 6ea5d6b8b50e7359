#!/usr/bin/env python3
"""Self-tests of the fake check server and of the namespace it runs in.

Runs inside zc-netns-run (registered as the CTest test e2e_fake_server). Every
request goes through Debian's curl with the test CA, as an independent client.
"""
import errno
import http.client
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import time
import unittest

SERVER = os.environ["ZC_TEST_SERVER"]
SERVER4 = os.environ["ZC_TEST_SERVER4"]
SERVER6 = os.environ["ZC_TEST_SERVER6"]
PROBE_PORT = int(os.environ["ZC_TEST_PROBE_PORT"])
UNTRUSTED = os.environ["ZC_TEST_UNTRUSTED_SERVER"]
HTTP_SERVER = os.environ["ZC_TEST_HTTP_SERVER"]
STALL = os.environ["ZC_TEST_STALL_SERVER"]
CA = os.environ["ZC_TEST_CA"]
FAULTS = os.environ["ZC_FAKE_FAULTS"]
LOG = os.environ["ZC_FAKE_LOG"]
ZONE = os.environ["ZC_TEST_DNS_ZONE"]

PROBE = "https://zelvra.test:%d" % PROBE_PORT
TOKEN_RE = re.compile(r"^[A-Za-z0-9_-]{16,64}$")
SEVERITIES = {"problem", "warn", "info", "ok"}


class Reply:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.stderr = proc.stderr
        out = proc.stdout
        body, sep, meta = out.rpartition(b"\n@@")
        if not sep:
            body, meta = out, b"0 0"
        code, _, rest = meta.decode().partition(" ")
        self.status = int(code)
        self.redirect_url = rest.strip()
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))


def curl(url, method="GET", data=None, headers=(), extra=(), cacert=True, timeout=30):
    cmd = ["curl", "-sS", "--noproxy", "*", "-X", method, "-w", "\n@@%{http_code} %{redirect_url}"]
    if cacert:
        cmd += ["--cacert", CA]
    for h in headers:
        cmd += ["-H", h]
    if data is not None:
        cmd += ["--data-binary", "@-"]
    cmd += list(extra) + [url]
    proc = subprocess.run(cmd, input=data if isinstance(data, bytes) else (data or "").encode(),
                          capture_output=True, timeout=timeout)
    return Reply(proc)


def set_faults(doc):
    """Writes the faults file atomically, so the server never reads half of it."""
    tmp = FAULTS + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(doc if isinstance(doc, str) else json.dumps(doc))
    os.replace(tmp, FAULTS)


def log_entries():
    with open(LOG, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def start(server=SERVER):
    r = curl(server + "/v1/start", "POST")
    assert r.status == 200, (r.status, r.body, r.stderr)
    return r.json()


class FakeServerCase(unittest.TestCase):
    def setUp(self):
        set_faults("")
        self.log_mark = len(log_entries())

    def tearDown(self):
        set_faults("")

    def new_log(self):
        return log_entries()[self.log_mark:]


class EndpointTests(FakeServerCase):
    def test_start_reports_the_client_as_the_server_saw_it(self):
        for server, family, address in ((SERVER4, 4, "127.0.0.1"), (SERVER6, 6, "::1")):
            with self.subTest(server=server):
                info = start(server)
                self.assertRegex(info["token"], TOKEN_RE)
                self.assertEqual(info["ip_version"], family)
                self.assertEqual(info["address"], address)
                self.assertEqual(info["probe_port"], PROBE_PORT)
                self.assertTrue(info["probe_sizes"])
                self.assertTrue(all(isinstance(s, int) and s > 0 for s in info["probe_sizes"]))

    def test_tokens_are_fresh_per_session(self):
        self.assertNotEqual(start()["token"], start()["token"])

    def test_probes_run_on_the_probe_port_and_feed_the_result(self):
        info = start(SERVER4)
        token, sizes = info["token"], info["probe_sizes"]
        for size in sizes:
            r = curl("%s/v1/probe/%s/%d" % (PROBE, token, size), headers=["Connection: close"])
            self.assertEqual((r.status, len(r.body)), (200, size))
        result = curl(SERVER4 + "/v1/result/" + token).json()
        self.assertEqual(result["ip_version"], 4)
        self.assertEqual([p["size"] for p in result["probes"]], sizes)
        self.assertTrue(all(p["complete"] for p in result["probes"]))
        self.assertEqual([f["severity"] for f in result["findings"]], ["ok"])

    def test_a_probe_is_noted_complete_before_its_last_byte_leaves(self):
        # The client asks for the result the moment the last probe byte is in; a note made only
        # after that byte left can still be missing then, and "Packet size (TCP)" warns about a
        # probe that arrived. With the last byte held back, the note must already be there.
        set_faults({"rules": [{"path": "/v1/probe/*", "last_byte_delay": 1.5}]})
        context = ssl.create_default_context(cafile=CA)
        main = http.client.HTTPSConnection("zelvra.test", int(SERVER.rsplit(":", 1)[1]), context=context, timeout=10)
        probe = http.client.HTTPSConnection("zelvra.test", PROBE_PORT, context=context, timeout=10)
        try:
            main.request("POST", "/v1/start")
            info = json.loads(main.getresponse().read())
            token, size = info["token"], info["probe_sizes"][0]
            probe.request("GET", "/v1/probe/%s/%d" % (token, size), headers={"Connection": "close"})
            answer = probe.getresponse()
            started = time.monotonic()
            self.assertEqual(len(answer.read(size - 1)), size - 1)
            main.request("GET", "/v1/result/" + token)
            seen = json.loads(main.getresponse().read())["probes"][0]
            self.assertLess(time.monotonic() - started, 1.5, "the result waited for the last byte")
            self.assertEqual((seen["size"], seen["bytes_sent"], seen["complete"]), (size, size, True))
            self.assertEqual(answer.read(), b"p")
        finally:
            probe.close()
            main.close()

    def test_missing_probes_make_a_warning_in_the_result(self):
        token = start()["token"]
        result = curl(SERVER + "/v1/result/" + token).json()
        self.assertEqual(result["findings"][0]["severity"], "warn")

    def test_probe_refusals(self):
        token = start()["token"]
        cases = [("%s/v1/probe/%s/1200" % (SERVER, token), 404),          # main port
                 ("%s/v1/probe/unknowntoken/1200" % PROBE, 404),
                 ("%s/v1/probe/%s/abc" % (PROBE, token), 400),
                 ("%s/v1/probe/%s/0" % (PROBE, token), 400),
                 ("%s/v1/result/unknowntoken" % SERVER, 404),
                 ("%s/v1/start" % SERVER, 405)]                             # GET
        for url, status in cases:
            with self.subTest(url=url):
                r = curl(url)
                self.assertEqual(r.status, status)
                self.assertIsInstance(r.json()["error"], str)

    def test_dns_observation(self):
        token = start()["token"]
        doc = curl(SERVER + "/v1/dns/" + token).json()
        self.assertEqual((doc["token"], doc["zone"]), (token, ZONE))
        self.assertTrue(doc["resolvers"])
        for q in doc["queries"]:
            self.assertTrue(q["name"].endswith("." + token + "." + ZONE))
            self.assertIn(q["transport"], ("udp", "tcp"))
            self.assertRegex(q["at_utc"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$")

    def test_sites(self):
        token = start()["token"]
        r = curl(SERVER + "/v1/sites/" + token, "POST", json.dumps({"hosts": ["shop.example", "gone.invalid"]}),
                 headers=["Content-Type: application/json; charset=utf-8"])
        sites = r.json()["sites"]
        self.assertEqual({s["host"] for s in sites}, {"shop.example", "gone.invalid"})
        self.assertTrue(all(s["observed_by"] == "server" for s in sites))
        self.assertEqual([s["ok"] for s in sites if s["host"] == "gone.invalid"], [False])
        for body in ('{"hosts":"x"}', "not json", json.dumps({"hosts": ["h%d" % i for i in range(11)]})):
            with self.subTest(body=body):
                self.assertEqual(curl(SERVER + "/v1/sites/" + token, "POST", body).status, 400)

    def test_analyse_echoes_the_report_with_server_observations_and_findings(self):
        info = start(SERVER6)
        report = {"schema_version": 1, "collector": {"kind": "linux", "version": "1.0.0"},
                  "context": {"failing_sites": ["shop.example"]},
                  "server": {"addresses": [], "mtu": [], "sites": [], "sip": []},
                  "client": {"ipv4_reachable": True, "ipv6_reachable": False, "tokens": [info["token"]],
                             "dns_token": info["token"], "unknown_key": [1, 2]},
                  "findings": []}
        r = curl(SERVER + "/v1/analyse", "POST", json.dumps(report), headers=["Content-Type: application/json"])
        self.assertEqual(r.status, 200)
        doc = r.json()
        self.assertEqual(doc["collector"], report["collector"])
        self.assertEqual(doc["client"], report["client"])
        self.assertEqual(doc["server"]["addresses"][0]["address"], "::1")
        self.assertEqual(doc["server"]["dns"]["token"], info["token"])
        self.assertEqual(doc["server"]["mtu"][0]["token"], info["token"])
        self.assertEqual({s["host"] for s in doc["server"]["sites"]}, {"shop.example"})
        severities = [f["severity"] for f in doc["findings"]]
        self.assertIn("warn", severities)          # no IPv6
        self.assertNotIn("problem", severities)
        self.assertTrue(set(severities) <= SEVERITIES)
        for f in doc["findings"]:
            self.assertTrue(f["title"])

    def test_scripted_findings_replace_the_computed_ones(self):
        findings = [{"code": "x", "severity": "problem", "title": "T", "values": {"b": "1", "a": "2"}}]
        set_faults({"findings": findings})
        doc = curl(SERVER + "/v1/analyse", "POST", '{"schema_version":1}').json()
        self.assertEqual(doc["findings"], findings)

    def test_analyse_refuses_a_body_that_is_no_report(self):
        for body in ("", "[1]", "{bad"):
            with self.subTest(body=body):
                r = curl(SERVER + "/v1/analyse", "POST", body)
                self.assertEqual(r.status, 400)
                self.assertTrue(r.json()["error"])

    def test_upload_stores_the_report(self):
        body = json.dumps({"schema_version": 1, "context": {"name": "Ada"}})
        r = curl(SERVER + "/v1/reports", "POST", body)
        self.assertEqual(r.status, 201)
        share = r.json()
        self.assertRegex(share["reference"], r"^ZC-[A-Z0-9]{4}-[A-Z0-9]{4}$")
        self.assertTrue(share["url"].startswith("https://zelvra.test:8445/r/"))
        self.assertEqual(share["pdf_url"], share["url"] + "/pdf")
        self.assertTrue(share["delete_key"])
        self.assertRegex(share["expires_utc"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$")
        self.assertEqual(share["report"]["reference"], share["reference"])
        stored = curl(share["url"]).json()
        self.assertEqual(stored["context"], {"name": "Ada"})
        pdf = curl(share["url"] + "/pdf")
        self.assertTrue(pdf.body.startswith(b"%PDF-"))
        self.assertEqual(self.new_log()[0]["body_length"], len(body))

    def test_ping(self):
        r = curl(SERVER + "/v1/ping")
        self.assertEqual(r.status, 200)
        self.assertIs(r.json()["pong"], True)

    def test_load_download_and_upload(self):
        token = start()["token"]
        r = curl("%s/v1/load/%s/download" % (PROBE, token))
        self.assertEqual((r.status, len(r.body)), (200, 8 * 1024 * 1024))
        payload = os.urandom(262144)
        r = curl("%s/v1/load/%s/upload" % (PROBE, token), "POST", payload,
                 headers=["Content-Type: application/octet-stream"])
        self.assertEqual((r.status, r.json()), (200, {"bytes": 262144}))
        r = curl("%s/v1/load/%s/upload" % (PROBE, token), "POST", payload,
                 headers=["Content-Type: application/octet-stream", "Transfer-Encoding: chunked"])
        self.assertEqual(r.json(), {"bytes": 262144})
        self.assertEqual(curl("%s/v1/load/nope/download" % PROBE).status, 404)
        self.assertEqual(curl("%s/v1/load/%s/download" % (SERVER, token)).status, 404)

    def test_download_can_be_paced(self):
        token = start()["token"]
        set_faults({"download_bytes": 1 << 20, "rules": [{"path": "/v1/load/*/download", "rate": 2 << 20}]})
        t0 = time.monotonic()
        r = curl("%s/v1/load/%s/download" % (PROBE, token))
        self.assertEqual(len(r.body), 1 << 20)
        self.assertGreaterEqual(time.monotonic() - t0, 0.45)   # 1 MiB at 2 MiB/s

    def test_download_size_can_be_scripted(self):
        token = start()["token"]
        set_faults({"download_bytes": 5 * 1024 * 1024})
        r = curl("%s/v1/load/%s/download" % (PROBE, token))
        self.assertEqual(len(r.body), 5 * 1024 * 1024)


class FaultTests(FakeServerCase):
    def test_error_statuses_with_and_without_an_error_body(self):
        cases = [({"path": "/v1/start", "status": 500, "error": "database down"}, 500, b'{"error":"database down"}'),
                 ({"path": "/v1/start", "status": 503}, 503, b""),
                 ({"path": "/v1/start", "status": 502, "error": ""}, 502, b'{"error":""}'),
                 ({"path": "/v1/start", "mode": "status"}, 500, b"")]
        for rule, status, body in cases:
            with self.subTest(rule=rule):
                set_faults({"rules": [rule]})
                r = curl(SERVER + "/v1/start", "POST")
                self.assertEqual((r.status, r.body), (status, body))

    def test_fixed_bodies(self):
        cases = [({"path": "/v1/start", "body": "<html>oops</html>"}, b"<html>oops</html>"),
                 ({"path": "/v1/start", "json": None}, b"null"),
                 ({"path": "/v1/start", "json": {"token": 5, "ip_version": "six"}}, b'{"token":5,"ip_version":"six"}'),
                 ({"path": "/v1/start", "mode": "raw", "body": ""}, b"")]
        for rule, body in cases:
            with self.subTest(rule=rule):
                set_faults([rule])      # a bare list of rules is accepted too
                r = curl(SERVER + "/v1/start", "POST")
                self.assertEqual((r.status, r.body), (200, body))

    def test_delay_before_headers(self):
        set_faults({"rules": [{"path": "/v1/ping", "delay": 1.0}]})
        t0 = time.monotonic()
        r = curl(SERVER + "/v1/ping")
        self.assertGreaterEqual(time.monotonic() - t0, 1.0)
        self.assertEqual(r.status, 200)
        # A client that gives up first sees a time-out, not an answer.
        set_faults({"rules": [{"path": "/v1/ping", "delay": 5}]})
        r = curl(SERVER + "/v1/ping", extra=["--max-time", "0.5"])
        self.assertEqual(r.rc, 28)

    def test_reset_close_and_short_body(self):
        cases = [({"path": "/v1/start", "mode": "reset"}, 56, "reset"),
                 ({"path": "/v1/start", "mode": "close"}, 52, ""),
                 ({"path": "/v1/start", "mode": "short"}, 18, ""),
                 ({"path": "/v1/start", "mode": "short", "body": '{"token":"abc"}', "send": 5}, 18, "")]
        for rule, rc, text in cases:
            with self.subTest(rule=rule):
                set_faults({"rules": [rule]})
                r = curl(SERVER + "/v1/start", "POST")
                self.assertEqual(r.rc, rc, r.stderr)
                self.assertIn(text, r.stderr.decode().lower())

    def test_short_download(self):
        token = start()["token"]
        set_faults({"rules": [{"path": "/v1/load/*/download", "mode": "short", "declared": 8388608}]})
        r = curl("%s/v1/load/%s/download" % (PROBE, token))
        self.assertEqual(r.rc, 18)
        self.assertEqual(len(r.body), 65536)

    def test_download_cut_after_announces_the_whole_length(self):
        token = start()["token"]
        set_faults({"rules": [{"path": "/v1/load/*/download", "count": 1, "cut_after": 5242880}]})
        r = curl("%s/v1/load/%s/download" % (PROBE, token))
        self.assertEqual(r.rc, 18)               # curl: transfer closed with bytes remaining
        self.assertEqual(len(r.body), 5242880)
        r = curl("%s/v1/load/%s/download" % (PROBE, token))   # the count is used up
        self.assertEqual((r.rc, len(r.body)), (0, 8388608))

    def test_upload_count_bent_by_bytes_delta(self):
        token = start()["token"]
        payload = os.urandom(262144)
        set_faults({"rules": [{"path": "/v1/load/*/upload", "count": 1, "bytes_delta": -1}]})
        url = "%s/v1/load/%s/upload" % (PROBE, token)
        r = curl(url, "POST", payload, headers=["Content-Type: application/octet-stream"])
        self.assertEqual((r.status, r.json()), (200, {"bytes": 262143}))
        r = curl(url, "POST", payload, headers=["Content-Type: application/octet-stream"])
        self.assertEqual((r.status, r.json()), (200, {"bytes": 262144}))

    def test_refusals_of_ping_and_load(self):
        token = start()["token"]
        urls = [SERVER + "/v1/ping", "%s/v1/load/%s/download" % (PROBE, token),
                "%s/v1/load/%s/upload" % (PROBE, token)]
        for status in (429, 503, 403):
            set_faults({"rules": [{"path": "/v1/ping", "status": status, "retry_after": 2},
                                  {"path": "/v1/load/*", "status": status}]})
            for url in urls:
                with self.subTest(status=status, url=url):
                    r = curl(url, "POST" if url.endswith("upload") else "GET",
                             b"x" * 1000 if url.endswith("upload") else None)
                    self.assertEqual(r.status, status)

    def test_redirects(self):
        set_faults({"rules": [{"path": "/v1/start", "port": "main", "host": "zelvra.test", "count": 1,
                               "mode": "redirect", "status": 307,
                               "location": "https://v4.zelvra.test:{port}/v1/start"}]})
        r = curl(SERVER + "/v1/start", "POST", extra=["-L"])
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json()["ip_version"], 4)
        self.assertEqual([(e["host"], e["status"]) for e in self.new_log()],
                         [("zelvra.test", 307), ("v4.zelvra.test", 200)])

        mark = len(log_entries())
        set_faults({"rules": [{"path": "/v1/ping", "port": "main", "mode": "redirect",
                               "location": "http://{host}:{http_port}{path}"}]})
        r = curl(SERVER + "/v1/ping")
        self.assertEqual((r.status, r.redirect_url), (302, "http://zelvra.test:8080/v1/ping"))
        # A client that refuses https->http never reaches the plain port ...
        r = curl(SERVER + "/v1/ping", extra=["-L", "--proto-redir", "=https"])
        self.assertNotEqual(r.rc, 0)
        self.assertEqual({e["port_role"] for e in log_entries()[mark:]}, {"main"})
        # ... and one that follows it is logged there.
        r = curl(SERVER + "/v1/ping", extra=["-L"])
        self.assertEqual(r.status, 200)
        self.assertEqual(log_entries()[-1]["port_role"], "http")
        self.assertIs(log_entries()[-1]["tls"], False)

    def test_untrusted_certificate(self):
        r = curl(UNTRUSTED + "/v1/ping")
        self.assertEqual(r.rc, 60)
        last = log_entries()[-1]
        self.assertEqual((last["event"], last["port_role"]), ("tls-handshake-failed", "untrusted"))
        # The certificate is fine in every other way: names and dates match.
        r = curl(UNTRUSTED + "/v1/ping", cacert=False, extra=["--cacert", os.path.join(os.path.dirname(CA), "untrusted.pem")])
        self.assertEqual(r.status, 200)

    def test_stall_port_never_answers_the_handshake(self):
        r = curl(STALL + "/v1/ping", extra=["--max-time", "0.5"])
        self.assertEqual(r.rc, 28)
        self.assertEqual(log_entries()[-1]["event"], "stalled-connection")

    def test_matchers_and_count(self):
        set_faults({"rules": [{"path": "/v1/start", "family": 6, "status": 503},
                              {"path": "/v1/st*", "method": "POST", "host": "v4.zelvra.test", "count": 2,
                               "status": 500, "error": "twice"}]})
        self.assertEqual(curl(SERVER6 + "/v1/start", "POST").status, 503)
        self.assertEqual([curl(SERVER4 + "/v1/start", "POST").status for _ in range(3)], [500, 500, 200])
        self.assertEqual(curl(SERVER + "/v1/start", "POST", extra=["-4"]).status, 200)

    def test_counts_start_afresh_when_the_file_is_written_again(self):
        rules = {"rules": [{"path": "/v1/ping", "status": 503, "count": 1}]}
        for _ in range(2):
            set_faults(rules)
            self.assertEqual([curl(SERVER + "/v1/ping").status for _ in range(2)], [503, 200])

    def test_faults_file_is_read_per_request(self):
        set_faults({"rules": [{"path": "/v1/ping", "status": 418}]})
        self.assertEqual(curl(SERVER + "/v1/ping").status, 418)
        set_faults("   \n")
        self.assertEqual(curl(SERVER + "/v1/ping").status, 200)
        os.remove(FAULTS)
        self.assertEqual(curl(SERVER + "/v1/ping").status, 200)
        set_faults("{not json")
        r = curl(SERVER + "/v1/ping")
        self.assertEqual(r.status, 500)
        self.assertIn("faults file", r.json()["error"])

    def test_body_delay(self):
        set_faults({"rules": [{"path": "/v1/ping", "json": {"pong": True}, "body_delay": 2}]})
        r = curl(SERVER + "/v1/ping", extra=["--max-time", "0.8"])
        self.assertEqual(r.rc, 28)

    # --- misbehaving answers

    def test_stall_sends_the_headers_and_then_no_body_byte(self):
        set_faults({"rules": [{"path": "/v1/ping", "mode": "stall"}]})
        r = curl(SERVER + "/v1/ping", extra=["--max-time", "1", "-D", "-"])
        self.assertEqual(r.rc, 28)                       # timed out waiting for the body
        head, _, body = r.body.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), r.body)
        self.assertRegex(head, rb"Content-Length: [1-9]")
        self.assertEqual(body, b"")
        self.assertEqual(self.new_log()[-1]["fault"], "stall")

    def test_reset_mid_body_sends_part_of_the_answer_then_a_reset(self):
        set_faults({"rules": [{"path": "/v1/start", "mode": "reset_mid", "send": 10}]})
        r = curl(SERVER + "/v1/start", "POST")
        self.assertEqual(r.rc, 56, r.stderr)             # connection reset
        self.assertIn(b"reset", r.stderr.lower())
        self.assertEqual(r.body, b'{"token":"')
        self.assertEqual(self.new_log()[-1]["status"], 200)

    def test_trickle_writes_every_byte_on_its_own(self):
        import ssl
        set_faults({"rules": [{"path": "/v1/ping", "mode": "trickle", "interval": 0.002}]})
        ctx = ssl.create_default_context(cafile=CA)
        with socket.create_connection(("127.0.0.1", 8445), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="zelvra.test") as s:
                s.sendall(b"GET /v1/ping HTTP/1.1\r\nHost: zelvra.test\r\nConnection: close\r\n\r\n")
                pieces = []
                while True:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    pieces.append(piece)
        whole = b"".join(pieces)
        self.assertTrue(whole.startswith(b"HTTP/1.1 200 OK\r\n"), whole)
        self.assertEqual(json.loads(whole.partition(b"\r\n\r\n")[2])["pong"], True)
        self.assertEqual({len(p) for p in pieces}, {1})  # one TLS record per byte

    def test_huge_body_is_white_space_then_the_answer(self):
        cases = [({"bytes": 3 << 20}, 3 << 20), ({"bytes": 3 << 20, "chunked": True}, 3 << 20),
                 ({}, 100 * 1024 * 1024)]
        for extra, size in cases:
            with self.subTest(extra=extra):
                set_faults({"rules": [dict({"path": "/v1/ping", "mode": "huge"}, **extra)]})
                if size > 16 << 20:
                    r = curl(SERVER + "/v1/ping", extra=["-o", "/dev/null", "-w", "%{size_download}\n"])
                    self.assertEqual(int(r.body.split()[-1]), size)
                    continue
                r = curl(SERVER + "/v1/ping", extra=["-D", "-"])
                self.assertEqual(r.rc, 0, r.stderr)
                head, _, body = r.body.partition(b"\r\n\r\n")
                self.assertEqual(len(body), size)
                self.assertIn(b"Transfer-Encoding: chunked" if extra.get("chunked") else b"Content-Length: %d" % size,
                              head)
                self.assertIs(json.loads(body)["pong"], True)

    def test_hostile_fills_every_string_value(self):
        set_faults({"rules": [{"path": "/v1/start", "mode": "hostile", "keep": ["token"]}]})
        r = curl(SERVER + "/v1/start", "POST", extra=["-D", "-"])
        head, _, body = r.body.partition(b"\r\n\r\n")
        info = json.loads(body.decode("utf-8"))
        self.assertRegex(info["token"], TOKEN_RE)        # kept
        self.assertEqual(info["probe_port"], PROBE_PORT)  # numbers stay
        sample = info["address"]
        for needle in ("\x00", "\x1b[2J", "\x1b]0;", "\x1bP", "\u009b", "\u202e", "\u2028", "\n"):
            self.assertIn(needle, sample)
        self.assertIn(b"X-Zelvra-Note: Zelvra \x9b31m", head)   # raw bytes in header values
        self.assertRegex(head.split(b"\r\n")[0], rb"^HTTP/1.1 200 Zelvra \x9b")

    def test_hostile_text_kinds(self):
        def answer(rule):
            set_faults({"rules": [dict({"path": "/v1/ping", "mode": "hostile"}, **rule)]})
            return curl(SERVER + "/v1/ping")
        r = answer({"text": "raw"})
        with self.assertRaises(UnicodeDecodeError):
            r.body.decode("utf-8")
        self.assertIn(b"\xed\xa0\x80", r.body)
        r = answer({"text": "surrogates"})
        self.assertIn(b"\\ud800", r.body)
        self.assertIn("\ud800", json.loads(r.body)["time_utc"])
        r = answer({"text": "long", "length": 1 << 20, "long_keys": ["time_utc"]})
        self.assertEqual(len(json.loads(r.body.decode("utf-8"))["time_utc"]), 1 << 20)
        r = answer({"status": 500})
        self.assertEqual(r.status, 500)
        self.assertIn("\x1b]0;", json.loads(r.body)["error"])
        r = answer({"headers": "controls"})
        self.assertEqual(r.rc, 0)                        # curl takes what a strict parser refuses



class LogTests(FakeServerCase):
    def test_log_records_the_request(self):
        curl(SERVER4 + "/v1/sites/nosuch?x=1&y=2", "POST", '{"hosts":[]}',
             headers=["User-Agent: ZelvraCheck/1.0.0 (Test OS 1)", "Origin: https://portal.example",
                      "Content-Type: application/json; charset=utf-8"])
        entry = self.new_log()[-1]
        self.assertEqual((entry["method"], entry["path"], entry["query"]), ("POST", "/v1/sites/nosuch", "x=1&y=2"))
        self.assertEqual(entry["headers"]["user-agent"], "ZelvraCheck/1.0.0 (Test OS 1)")
        self.assertEqual(entry["headers"]["origin"], "https://portal.example")
        self.assertIn(["Origin", "https://portal.example"], entry["header_list"])
        self.assertEqual(entry["body_length"], 12)
        self.assertEqual((entry["family"], entry["client_address"]), (4, "127.0.0.1"))
        self.assertTrue(0 < entry["client_port"] < 65536)
        self.assertEqual((entry["server_port"], entry["port_role"], entry["tls"]), (8445, "main", True))
        self.assertEqual((entry["status"], entry["fault"]), (404, None))

    def test_log_names_the_fault(self):
        set_faults({"rules": [{"path": "/v1/ping", "status": 429}]})
        curl(SERVER6 + "/v1/ping")
        entry = self.new_log()[-1]
        self.assertEqual((entry["family"], entry["status"], entry["fault"]), (6, 429, "fixed"))


def dns_query(name, qtype, edns_size=1232, dnssec_ok=True, tcp=False, address="127.0.0.1", ecs=None, raw=None):
    """Sends one query to the zone's responder; returns (rcode, truncated, answer count, message)."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    msg = raw
    if msg is None:
        msg = struct.pack("!HHHHHH", 0x2b2b, 0x0100, 1, 0, 0, 1 if edns_size else 0)
        msg += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0" + struct.pack("!HH", qtype, 1)
        if edns_size:
            options = b""
            if ecs:
                options = struct.pack("!HHHBB", 8, 4 + len(ecs[2]), ecs[0], ecs[1], 0) + ecs[2]
            msg += b"\0" + struct.pack("!HHIH", 41, edns_size, 0x8000 if dnssec_ok else 0, len(options)) + options
    if tcp:
        with socket.create_connection((address, 53), timeout=3) as s:
            s.sendall(struct.pack("!H", len(msg)) + msg)
            head = s.recv(2, socket.MSG_WAITALL)
            data = s.recv(struct.unpack("!H", head)[0], socket.MSG_WAITALL)
    else:
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            s.settimeout(3)
            s.sendto(msg, (address, 53))
            data = s.recv(65535)
    flags = struct.unpack("!H", data[2:4])[0]
    return flags & 0xF, bool(flags & 0x200), struct.unpack("!H", data[6:8])[0], data


class DnsTests(unittest.TestCase):
    """Needs the responder: zc-netns-run --server-arg --dns."""

    @classmethod
    def setUpClass(cls):
        try:
            socket.create_connection(("127.0.0.1", 53), timeout=1).close()
        except OSError:
            raise unittest.SkipTest("the fake server runs without --dns")

    def test_answers_in_the_zone(self):
        token = start()["token"]
        cases = [("a", 1, "127.0.0.1", False, (0, False, 1)),
                 ("v6", 28, "::1", False, (0, False, 1)),
                 ("big", 16, "127.0.0.1", False, (0, True, 0)),     # too big for 1232 bytes
                 ("big", 16, "127.0.0.1", True, (0, False, 1))]
        for label, qtype, address, tcp, want in cases:
            with self.subTest(label=label, tcp=tcp):
                rcode, tc, count, _ = dns_query("%s.%s.%s" % (label, token, ZONE), qtype, address=address, tcp=tcp)
                self.assertEqual((rcode, tc, count), want)

    def test_refuses_names_outside_the_zone_and_junk(self):
        self.assertEqual(dns_query("example.com", 1)[0], 5)
        self.assertEqual(dns_query("", 0, raw=b"\x12\x34\x01\x00\x00\x01")[0], 1)   # FORMERR

    def test_the_system_resolver_reaches_the_zone(self):
        token = start()["token"]
        addrs = {ai[4][0] for ai in socket.getaddrinfo("a.%s.%s" % (token, ZONE), 443, 0, socket.SOCK_STREAM)}
        self.assertEqual(addrs, {"198.51.100.53", "2001:db8::53"})

    def test_dns_endpoint_reports_what_arrived(self):
        token = start()["token"]
        mixed = "".join(c.upper() if i % 2 else c.lower() for i, c in enumerate(token))   # 0x20 style
        dns_query("a.%s.%s" % (mixed, ZONE), 1, ecs=(1, 24, bytes([203, 0, 113])))
        dns_query("big.%s.%s" % (token, ZONE), 16, address="::1", tcp=True, edns_size=0)
        doc = curl(SERVER + "/v1/dns/" + token).json()
        self.assertEqual([(q["type"], q["resolver"], q["transport"]) for q in doc["queries"]],
                         [("A", "127.0.0.1", "udp"), ("TXT", "::1", "tcp")])
        first, second = doc["queries"]
        self.assertEqual((first["edns_size"], first["dnssec_ok"], first["ecs"]), (1232, True, "203.0.113.0/24"))
        self.assertNotIn("edns_size", second)
        self.assertFalse(second["dnssec_ok"])
        self.assertEqual([(r["address"], r["ip_version"]) for r in doc["resolvers"]], [("127.0.0.1", 4), ("::1", 6)])
        self.assertEqual(curl(SERVER + "/v1/dns/" + start()["token"]).json()["queries"], [])

    def test_log_shows_the_zone_queries(self):
        token = start()["token"]
        mark = len(log_entries())
        dns_query("big.%s.%s" % (token, ZONE), 16)
        dns_query("big.%s.%s" % (token, ZONE), 16, tcp=True)
        seen = [e for e in log_entries()[mark:] if e.get("event") == "dns-query"]
        self.assertEqual([(e["token"], e["type"], e["transport"], e["edns_size"], e["truncated"]) for e in seen],
                         [(token.lower(), "TXT", "udp", 1232, True), (token.lower(), "TXT", "tcp", 1232, False)])


class NamespaceTests(unittest.TestCase):
    def connect_error(self, family, address):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            t0 = time.monotonic()
            with self.assertRaises(OSError) as ctx:
                s.connect((address, 80))
            return ctx.exception.errno, time.monotonic() - t0
        finally:
            s.close()

    def test_no_route_out(self):
        # Documentation addresses: even with a route they would go nowhere real.
        for family, address in ((socket.AF_INET, "192.0.2.1"), (socket.AF_INET6, "2001:db8::1")):
            with self.subTest(address=address):
                err, elapsed = self.connect_error(family, address)
                self.assertEqual(err, errno.ENETUNREACH)
                self.assertLess(elapsed, 3.0)   # at once: a missing route is no time-out

    def test_only_loopback(self):
        self.assertEqual(sorted(os.listdir("/sys/class/net")), ["lo"])
        with open("/proc/net/route") as f:
            self.assertEqual(len(f.read().splitlines()), 1)   # header only: no default route

    def test_names_resolve_from_the_namespace_hosts_file(self):
        def lookup(name, flags):
            return sorted({ai[4][0] for ai in socket.getaddrinfo(name, 443, 0, socket.SOCK_STREAM, 0, flags)})
        for flags in (0, socket.AI_ADDRCONFIG):
            with self.subTest(flags=flags):
                self.assertEqual(lookup("zelvra.test", flags), ["127.0.0.1", "::1"])
                self.assertEqual(lookup("v4.zelvra.test", flags), ["127.0.0.1"])
                self.assertEqual(lookup("v6.zelvra.test", flags), ["::1"])
                self.assertIn("127.0.0.1", lookup("localhost", flags))

    def test_resolver_and_trust_are_the_namespace_own(self):
        with open("/etc/resolv.conf") as f:
            servers = [l.split()[1] for l in f if l.startswith("nameserver")]
        self.assertEqual(servers, ["127.0.0.1"])
        self.assertEqual(os.environ["SSL_CERT_FILE"], CA)
        self.assertEqual(os.listdir(os.environ["SSL_CERT_DIR"]), [])
        with open(CA) as f:
            self.assertEqual(f.read().count("BEGIN CERTIFICATE"), 1)

    def test_listens_on_both_loopback_addresses(self):
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            for port in (8445, PROBE_PORT, 8447, 8080, 8448):
                with self.subTest(address=address, port=port):
                    socket.create_connection((address, port), timeout=2).close()


if __name__ == "__main__":
    unittest.main()
