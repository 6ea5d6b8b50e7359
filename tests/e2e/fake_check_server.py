#!/usr/bin/env python3
"""A stand-in for the check server, for the end-to-end tests.

Standard library only. It listens on 127.0.0.1 and ::1:
  main port (HTTPS)       /v1/start, /v1/result, /v1/dns, /v1/sites, /v1/analyse,
                          /v1/reports, /v1/ping, and the stored-report pages /r/...
  probe port (HTTPS)      /v1/probe/{token}/{size}, /v1/load/{token}/download|upload
  untrusted port (HTTPS)  the main routes behind a self-signed leaf
  plain port (HTTP)       the main routes without TLS (target of the https->http redirect)
  stall port (TCP)        accepts connections and never answers (handshake time-outs)
  DNS port (UDP, TCP)     with --dns: the DNS test zone (see fake_dns.py)
  SIP ports 5060, 5062    with --sip: answers OPTIONS and reports what arrived (see fake_sip.py)

Every request is appended to a JSON-lines log before it is answered. Before each
request the faults file is read again; its rules can replace or bend the answer
(see README.md in this folder for the format).
"""

import argparse
import datetime
import fnmatch
import hashlib
import http.server
import json
import os
import random
import re
import secrets
import select
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import traceback
import urllib.parse

import fake_dns
import fake_sip

MAX_JSON_BODY = 16 * 1024 * 1024
DOWNLOAD_BYTES = 8 * 1024 * 1024
PROBE_SIZES = [1200, 1400, 1452, 1480]
MAX_PROBE_SIZE = 1024 * 1024
TOKEN_RE = re.compile(r"^[A-Za-z0-9_-]{1,64}$")
CHUNK = os.urandom(65536)
STREAM_CHUNK = CHUNK * 8   # fewer, larger TLS writes for the download stream


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def iso(t):
    return t.replace(microsecond=0).isoformat()


class Config:
    def __init__(self, args):
        self.zone = args.zone
        self.faults_path = args.faults
        self.log_path = args.log
        self.main_port = args.port
        self.probe_port = args.probe_port
        self.untrusted_port = args.untrusted_port
        self.http_port = args.http_port
        self.public_host = args.public_host
        self.dns_enabled = args.dns
        self.sip_enabled = args.sip
        self.congestion = args.congestion


class State:
    """Sessions, stored reports and fault-rule use counts, shared by all handler threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sessions = {}
        self.reports = {}
        self.rule_uses = {}
        self.dns_seen = {}
        self.sip_seen = {}
        self.log_lock = threading.Lock()


CONFIG = None
STATE = State()


# ---------------------------------------------------------------- faults


def read_faults():
    """The faults document: {} when the file is absent or blank. A file that is not
    valid JSON raises ValueError, which the handler answers with a 500 naming it."""
    path = CONFIG.faults_path
    if not path:
        return {}
    try:
        with open(path, "r", encoding="utf-8") as f:
            st = os.fstat(f.fileno())
            text = f.read()
    except FileNotFoundError:
        return {}
    if not text.strip():
        return {}
    doc = json.loads(text)
    if isinstance(doc, list):
        doc = {"rules": doc}
    if not isinstance(doc, dict):
        raise ValueError("faults file root must be an object or a list of rules")
    # Rule counts belong to one version of the file: writing it again starts them afresh.
    doc["_version"] = (st.st_ino, st.st_mtime_ns, st.st_size,
                       hashlib.sha256(text.encode("utf-8")).hexdigest())
    return doc


def rule_matches(rule, method, path, host, family, role):
    pattern = rule.get("path", "*")
    if not fnmatch.fnmatchcase(path, pattern):
        return False
    if "method" in rule and str(rule["method"]).upper() != method:
        return False
    if "host" in rule and str(rule["host"]).lower() != host:
        return False
    if "family" in rule and int(rule["family"]) != family:
        return False
    if "port" in rule:
        want = rule["port"]
        if isinstance(want, int):
            if want != ROLE_PORTS.get(role):
                return False
        elif str(want) != role:
            return False
    return True


def pick_rule(doc, method, path, host, family, role):
    """First matching rule whose "count" is not used up; counts its use."""
    rules = doc.get("rules") or []
    for index, rule in enumerate(rules):
        if not isinstance(rule, dict):
            continue
        if not rule_matches(rule, method, path, host, family, role):
            continue
        if "count" in rule:
            key = (doc.get("_version"), index)
            with STATE.lock:
                used = STATE.rule_uses.get(key, 0)
                if used >= int(rule["count"]):
                    continue
                STATE.rule_uses[key] = used + 1
        return rule
    return None


ROLE_PORTS = {}


# ---------------------------------------------------------------- answers


def observed_address(address, family):
    if family == 6:
        return {"address": address, "ip_version": 6, "reverse_dns": "host-v6.customer.zelvra.test",
                "prefix": "::1/128", "asn": 64501, "holder": "Zelvra Test Access Network",
                "country": "NL", "city": "Utrecht"}
    return {"address": address, "ip_version": 4, "reverse_dns": "host-v4.customer.zelvra.test",
            "prefix": "127.0.0.0/8", "asn": 64501, "holder": "Zelvra Test Access Network",
            "country": "NL", "city": "Utrecht"}


MAX_DNS_QUERIES_PER_TOKEN = 1000


def record_dns_query(token, entry):
    with STATE.lock:
        seen = STATE.dns_seen.setdefault(token, [])
        if len(seen) < MAX_DNS_QUERIES_PER_TOKEN:
            seen.append(entry)
    # The request log shows the test-zone queries too (transport, EDNS size, truncation).
    write_log_line(dict(entry, time_utc=entry["at_utc"], event="dns-query", token=token))


def record_sip_probe(entry):
    with STATE.lock:
        STATE.sip_seen.setdefault(entry["probe_id"], []).append(entry)
    write_log_line(dict(entry, event="sip"))


def dns_observation(token):
    if CONFIG.dns_enabled:
        return dns_observation_seen(token)
    return dns_observation_made_up(token)


def dns_observation_seen(token):
    """What the zone's responder saw for this token (possibly nothing)."""
    with STATE.lock:
        seen = list(STATE.dns_seen.get(token.lower(), []))
    resolvers, known = [], set()
    for q in seen:
        if q["resolver"] in known:
            continue
        known.add(q["resolver"])
        v6 = ":" in q["resolver"]
        resolvers.append({"address": q["resolver"], "ip_version": 6 if v6 else 4, "asn": 64500,
                          "holder": "Zelvra Test Resolvers", "country": "NL",
                          "reverse_dns": "resolver%d%s.zelvra.test" % (len(resolvers) + 1, "-v6" if v6 else "")})
    queries = [{k: v for k, v in q.items() if v is not None} for q in seen]
    return {"token": token, "zone": CONFIG.zone, "resolvers": resolvers, "queries": queries}


def dns_observation_made_up(token):
    """Plausible observations for runs without the DNS responder."""
    zone = CONFIG.zone
    now = utc_now()
    resolvers = [{"address": "127.0.0.1", "ip_version": 4, "asn": 64500,
                  "holder": "Zelvra Test Resolvers", "country": "NL",
                  "reverse_dns": "resolver1.zelvra.test", "service": "Zelvra Test DNS"},
                 {"address": "fd00:53::1", "ip_version": 6, "asn": 64500,
                  "holder": "Zelvra Test Resolvers", "country": "NL",
                  "reverse_dns": "resolver1-v6.zelvra.test", "service": "Zelvra Test DNS"}]
    queries = []
    for i, (label, qtype, resolver, transport, edns) in enumerate([
            ("a", "A", "127.0.0.1", "udp", 1232),
            ("v6", "AAAA", "fd00:53::1", "udp", 1232),
            ("big", "TXT", "127.0.0.1", "udp", 1232),
            ("big", "TXT", "127.0.0.1", "tcp", None)]):
        q = {"name": f"{label}.{token}.{zone}", "type": qtype, "resolver": resolver,
             "transport": transport}
        if edns is not None:
            q["edns_size"] = edns
        q["dnssec_ok"] = True
        q["truncated"] = transport == "udp" and label == "big"
        q["at_utc"] = iso(now - datetime.timedelta(seconds=5 - i))
        queries.append(q)
    return {"token": token, "zone": zone, "resolvers": resolvers, "queries": queries}


def site_checks(hosts):
    out = []
    for n, host in enumerate(hosts):
        if host.endswith(".invalid"):
            out.append({"host": host, "observed_by": "server", "common": False, "ok": False,
                        "addresses": [], "total_ms": 12.4, "error": "nxdomain"})
            continue
        for fam in (4, 6):
            addr = f"198.51.100.{10 + n}" if fam == 4 else f"2001:db8::{10 + n:x}"
            out.append({
                "host": host, "ip_version": fam, "observed_by": "server", "common": False,
                "ok": True, "stage_reached": "http", "addresses": [addr],
                "connected_address": addr, "dns_ms": 3.2, "connect_ms": 8.7, "tls_ms": 21.5,
                "http_ms": 30.1, "total_ms": 63.5, "http_status": 200,
                "certificate_subject": f"CN={host}", "certificate_issuer": "CN=Zelvra Test Issuing CA, O=Zelvra",
                "certificate_expires_utc": iso(utc_now() + datetime.timedelta(days=60)),
                "certificate_private_root": False, "certificate_root": "CN=Zelvra Test Root, O=Zelvra",
                "server_header": "zelvra-fake/1.0"})
    return out


def probe_result(token, session):
    probes = []
    incomplete = []
    for size in session["probe_sizes"]:
        seen = session["probes"].get(size)
        probes.append({"size": size, "requested": seen is not None,
                       "bytes_sent": seen["bytes_sent"] if seen else 0,
                       "complete": bool(seen and seen["complete"])})
        if not (seen and seen["complete"]):
            incomplete.append(size)
    if not incomplete:
        findings = [{"code": "mtu-ok", "severity": "ok", "area": "mtu",
                     "title": "Full-size packets arrive normally",
                     "observed_by": "server", "values": {"largest": str(max(session["probe_sizes"]))}}]
    else:
        findings = [{"code": "mtu-incomplete", "severity": "warn", "area": "mtu",
                     "title": "Some size probes did not arrive",
                     "detail": "The server did not see these probe sizes complete: " + ", ".join(map(str, incomplete)) + ".",
                     "observed_by": "server", "values": {"missing": ",".join(map(str, incomplete))}}]
    return {"token": token, "ip_version": session["ip_version"], "address": session["address"],
            "probe_port": CONFIG.probe_port, "probes": probes, "findings": findings}


def analyse(report, client_address, family, faults):
    client = report.get("client") if isinstance(report.get("client"), dict) else {}
    context = report.get("context") if isinstance(report.get("context"), dict) else {}
    tokens = [t for t in (client.get("tokens") or []) if isinstance(t, str)]
    addresses = []
    mtu = []
    seen = set()
    with STATE.lock:
        sessions = [(t, dict(STATE.sessions[t])) for t in tokens if t in STATE.sessions]
    for token, session in sessions:
        key = (session["address"], session["ip_version"])
        if key not in seen:
            seen.add(key)
            addresses.append(observed_address(session["address"], session["ip_version"]))
        mtu.append(probe_result(token, session))
    if not addresses:
        addresses.append(observed_address(client_address, family))
    server = {"addresses": addresses, "mtu": mtu}
    dns_token = client.get("dns_token")
    if isinstance(dns_token, str) and dns_token:
        server["dns"] = dns_observation(dns_token)
    failing = [h for h in (context.get("failing_sites") or []) if isinstance(h, str)]
    server["sites"] = site_checks(failing[:10])
    server["sip"] = []
    for probe in client.get("sip") or []:
        if not (isinstance(probe, dict) and isinstance(probe.get("probe_id"), str)):
            continue
        if CONFIG.sip_enabled:
            # What really arrived on the SIP ports under this probe id.
            with STATE.lock:
                server["sip"].extend(STATE.sip_seen.get(probe["probe_id"], []))
        else:
            server["sip"].append({"probe_id": probe["probe_id"], "server_port": probe.get("server_port", 5060),
                                      "source_address": client_address, "source_port": 40000 + len(server["sip"]),
                                      "request": "OPTIONS sip:probe@" + CONFIG.public_host + " SIP/2.0",
                                      "at_utc": iso(utc_now())})

    if isinstance(faults.get("findings"), list):
        findings = faults["findings"]
    else:
        findings = default_findings(client, family)
    out = dict(report)
    out["server"] = server
    out["findings"] = findings
    return out


def default_findings(client, family):
    findings = []
    v4 = client.get("ipv4_reachable")
    v6 = client.get("ipv6_reachable")
    if v4 is False:
        findings.append({"code": "ipv4-missing", "severity": "problem", "area": "connectivity",
                         "title": "No IPv4 connection to the internet",
                         "detail": "The IPv4-only test server could not be reached. Most websites still need IPv4.",
                         "observed_by": "server", "values": {}})
    if v6 is False:
        findings.append({"code": "ipv6-missing", "severity": "warn", "area": "connectivity",
                         "title": "No IPv6 connection",
                         "detail": "The IPv6-only test server could not be reached. Everything works over IPv4, but your provider may offer IPv6.",
                         "observed_by": "server", "values": {}})
    bloat = client.get("bufferbloat")
    if isinstance(bloat, dict) and bloat.get("grade") in ("High Increase", "Very High Increase"):
        findings.append({"code": "bufferbloat", "severity": "warn", "area": "speed",
                         "title": "Latency rises sharply under load",
                         "detail": "Calls and games may stutter while someone downloads or uploads.",
                         "observed_by": "server", "values": {"grade": bloat["grade"]}})
    if client.get("dnssec_validating") is False:
        findings.append({"code": "dnssec-not-validating", "severity": "info", "area": "dns",
                         "title": "Your DNS resolver does not check DNSSEC signatures",
                         "observed_by": "server", "values": {}})
    findings.append({"code": "server-reached", "severity": "ok", "area": "connectivity",
                     "title": "The Zelvra test server was reached",
                     "detail": "The analysis request arrived over IPv" + str(family) + ".",
                     "observed_by": "server", "values": {"ip_version": str(family)}})
    return findings


def make_reference():
    alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
    body = "".join(secrets.choice(alphabet) for _ in range(8))
    return "ZC-" + body[:4] + "-" + body[4:]


# ---------------------------------------------------------------- hostile texts

HUGE_BYTES = 100 * 1024 * 1024
HOSTILE_LONG = 1024 * 1024
# Every C0 control and DEL, escape sequences (CSI, OSC with a title, a hyperlink and the clipboard,
# DCS), C1 controls written as UTF-8, the bidirectional controls and the line separators.
HOSTILE_SAMPLE = ("Zelvra " + "".join(chr(c) for c in range(0x20)) + "\x7f"
                  + "\x1b[2J\x1b[H\x1b[31mred\x1b[0m\x1b[35;1m\x1b[?1049h\x1b[6n\x1b[K"
                  + "\x1b]0;ZC title\x07\x1b]8;;https://evil.example/\x1b\\click\x1b]8;;\x1b\\\x1b]52;c;ZXZpbA==\x07"
                  + "\x1bP$q\"p\x1b\\\x1bPtmux;\x1b\x1b[31m\x1b\\"
                  + "\u0084\u0085\u008d\u0090\u009b31m\u009c\u009d0;t\u009c\u009e\u009f"
                  + "\u202e\u2066\u2067\u2068\u2069\u200e\u200f\u061c\u202a\u202b\u202c\u202d\u2028\u2029 end")
# Invalid UTF-8 as raw bytes: overlong forms, encoded surrogates, lone continuation bytes,
# truncated sequences, a value above U+10FFFF, raw C1 bytes and bytes that never occur.
HOSTILE_RAW = b"\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf\xed\xa0\x80\xed\xbf\xbf\x80\xbf\xe2\x82 \xf4\x90\x80\x80\x9b\x9d\xff\xfe\xc3"
HOSTILE_MARK = "@@zc-raw@@"
HOSTILE_TEXTS = ("controls", "raw", "surrogates", "long")
# Header values: what an HTTP parser must take (obs-text: raw C1, invalid UTF-8) ...
HOSTILE_HEADER_VALUE = b"Zelvra \x9b31m \xc2\x9b31m \xff\xfe \xc0\xaf \xed\xa0\x80 \xe2\x82 end"
# ... and controls, which a strict parser refuses.
HOSTILE_HEADER_CONTROLS = b"Zelvra \x1b[31mred\x1b[0m \x1b]0;title\x07 \x7f\x01 end"


def hostile_string(kind, key, long_keys, length):
    if kind == "raw":
        return HOSTILE_SAMPLE + HOSTILE_MARK
    if kind == "surrogates":
        return HOSTILE_SAMPLE + "\ud800 \udfff \udbff"
    if kind == "long" and (long_keys is None or key in long_keys):
        return (HOSTILE_SAMPLE * (length // len(HOSTILE_SAMPLE) + 1))[:length]
    return HOSTILE_SAMPLE


def hostile_json(doc, kind, keep, long_keys, length):
    """The document with every string value (not the keys) replaced by hostile text; the values of
    the keys that match a pattern of `keep` ("token", "*_utc") stay. "long" makes the strings of
    `long_keys` (all when None) `length` code points long. Returns the JSON bytes; "raw" puts
    invalid UTF-8 into them, "surrogates" lone surrogate escapes."""
    def walk(value, key):
        if isinstance(value, dict):
            return {k: (v if any(fnmatch.fnmatchcase(k, p) for p in keep) else walk(v, k)) for k, v in value.items()}
        if isinstance(value, list):
            return [walk(v, key) for v in value]
        if isinstance(value, str):
            return hostile_string(kind, key, long_keys, length)
        return value

    out = walk(doc, None)
    if kind == "surrogates":
        return json.dumps(out).encode("ascii")
    data = json.dumps(out, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    if kind == "raw":
        data = data.replace(HOSTILE_MARK.encode(), HOSTILE_RAW)
    return data


# ---------------------------------------------------------------- HTTP


class ResetConnection(Exception):
    """Raised by a handler to drop the connection with a TCP reset."""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZelvraFake/1.0"
    sys_version = ""
    timeout = 120

    def log_message(self, fmt, *args):  # the JSON log replaces the console log
        pass

    # --- plumbing

    def role(self):
        return self.server.role

    def family(self):
        return 6 if self.server.address_family == socket.AF_INET6 else 4

    def client_ip(self):
        return self.client_address[0]

    def host_name(self):
        host = self.headers.get("Host", "")
        if host.startswith("["):
            return host[1:host.find("]")].lower() if "]" in host else host.lower()
        return host.rsplit(":", 1)[0].lower() if ":" in host else host.lower()

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def read_body(self, keep):
        """Reads the request body (Content-Length or chunked). Returns (bytes or None, length)."""
        te = self.headers.get("Transfer-Encoding", "").lower()
        kept = bytearray() if keep else None
        total = 0
        if "chunked" in te:
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    break
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                remaining = size
                while remaining:
                    piece = self.rfile.read(min(remaining, 65536))
                    if not piece:
                        break
                    remaining -= len(piece)
                    total += len(piece)
                    if kept is not None and len(kept) <= MAX_JSON_BODY:
                        kept += piece
                self.rfile.readline(8)
        else:
            remaining = int(self.headers.get("Content-Length", "0") or "0")
            while remaining > 0:
                piece = self.rfile.read(min(remaining, 65536))
                if not piece:
                    break
                remaining -= len(piece)
                total += len(piece)
                if kept is not None and len(kept) <= MAX_JSON_BODY:
                    kept += piece
        return (bytes(kept) if kept is not None else None), total

    def write_log(self, body_length, status, fault):
        entry = {
            "time_utc": iso(utc_now()),
            "time_unix": round(time.time(), 6),
            "method": self.command,
            "path": self.parsed.path,
            "query": self.parsed.query,
            "headers": {},
            "header_list": [[k, v] for k, v in self.headers.items()],
            "body_length": body_length,
            "family": self.family(),
            "client_address": self.client_ip(),
            "client_port": self.client_address[1],
            "server_port": self.server.server_address[1],
            "port_role": self.role(),
            "tls": self.server.tls,
            "host": self.host_name(),
            "status": status,
            "fault": fault,
        }
        for k, v in self.headers.items():
            key = k.lower()
            entry["headers"][key] = entry["headers"][key] + ", " + v if key in entry["headers"] else v
        write_log_line(entry)

    def send_plain(self, status, body, content_type="application/json", extra=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value, extra=None):
        self.send_plain(status, json.dumps(value, separators=(",", ":")), "application/json; charset=utf-8", extra)

    def reset(self):
        raise ResetConnection()

    # --- request flow

    def dispatch(self):
        self.parsed = urllib.parse.urlsplit(self.path)
        path = self.parsed.path
        if self.headers.get("Connection", "").lower() == "close":
            self.close_connection = True
        try:
            faults = read_faults()
            faults_error = None
        except (ValueError, OSError) as e:
            faults, faults_error = {}, str(e)
        rule = None
        if faults_error is None:
            try:
                rule = pick_rule(faults, self.command, path, self.host_name(), self.family(), self.role())
                if rule is not None:
                    rule_mode(rule)
            except (ValueError, TypeError) as e:
                faults_error = "bad rule: " + str(e)

        is_upload = path.startswith("/v1/load/") and path.endswith("/upload")
        try:
            body, body_length = self.read_body(keep=not is_upload)
        except ValueError:
            self.close_connection = True
            self.write_log(0, 400, None)
            self.send_json(400, {"error": "bad Content-Length or chunk size"})
            return

        if faults_error is not None:
            self.write_log(body_length, 500, "faults-file-error")
            self.send_json(500, {"error": "fake server: faults file unreadable: " + faults_error})
            return

        mode = rule_mode(rule) if rule else None
        delay = float(rule.get("delay", 0)) if rule else 0.0

        if rule is None or mode == "normal":
            status, answer = self.route(path, body, body_length, faults)
            self.write_log(body_length, status, mode)
            if delay:
                time.sleep(delay)
            answer(rule or {})
            return

        if mode in MISBEHAVING_MODES:
            status, payload = self.misbehaving_payload(rule, path, body, body_length, faults)
            self.write_log(body_length, status, mode)
            if delay:
                time.sleep(delay)
            self.misbehave(rule, mode, status, payload)
            return

        self.write_log(body_length, rule_status(rule, mode), mode)
        if delay:
            time.sleep(delay)
        self.apply_fault(rule, mode, path, body, body_length, faults)

    def apply_fault(self, rule, mode, path, body, body_length, faults):
        if mode == "reset":
            self.reset()
        if mode == "close":
            self.close_connection = True
            self.wfile.flush()
            raise ConnectionAbortedError()
        if mode == "hang":
            time.sleep(float(rule.get("seconds", 3600)))
            raise ConnectionAbortedError()
        status = rule_status(rule, mode)
        if mode == "redirect":
            location = substitute(rule.get("location", "/"), self, path)
            self.send_plain(status, b"", None, {"Location": location})
            return
        if mode == "short":
            payload = fault_body(rule)
            if payload is None:
                _, answer = self.route(path, body, body_length, faults, capture=True)
                payload = answer
            declared = int(rule.get("declared", len(payload) + int(rule.get("missing", 1024))))
            cut = min(len(payload), int(rule.get("send", len(payload))))
            self.close_connection = True
            self.send_response(status)
            self.send_header("Content-Type", rule.get("content_type", "application/json"))
            self.send_header("Content-Length", str(declared))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload[:cut])
            self.wfile.flush()
            raise ConnectionAbortedError()
        # "status", "json", "raw": a fixed answer
        payload = fault_body(rule)
        ctype = rule.get("content_type")
        if payload is None:
            payload = b""
        elif ctype is None:
            ctype = "application/json; charset=utf-8" if ("json" in rule or "error" in rule) else "text/plain; charset=utf-8"
        extra = {}
        if "retry_after" in rule:
            extra["Retry-After"] = str(rule["retry_after"])
        body_delay = float(rule.get("body_delay", 0))
        if body_delay and payload:
            self.send_response(status)
            if ctype:
                self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(payload)))
            for k, v in extra.items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(payload[:1])
            self.wfile.flush()
            time.sleep(body_delay)
            self.wfile.write(payload[1:])
            return
        self.send_plain(status, payload, ctype, extra)

    # --- misbehaving answers: the normal answer, delivered badly

    def misbehaving_payload(self, rule, path, body, body_length, faults):
        """(status, body bytes) that a misbehaving mode starts from: the normal answer, or with a
        non-2xx "status" an ApiError body; a rule's "json"/"error"/"body" replaces the body."""
        status, payload = self.route(path, body, body_length, faults, capture=True)
        if "status" in rule:
            status = int(rule["status"])
            if not 200 <= status <= 299:
                payload = json.dumps({"error": "the fake server refuses this request"}).encode("utf-8")
        named = fault_body(rule)
        if named is not None:
            payload = named
        return status, payload

    def misbehave(self, rule, mode, status, payload):
        ctype = rule.get("content_type") or ("application/json; charset=utf-8" if parse_json(payload) is not None
                                             else "application/octet-stream")
        if mode == "stall":
            # Headers with the whole length, then not one body byte.
            self.raw_write(self.head_bytes(status, ctype, len(payload)))
            self.wait_for_close(float(rule.get("seconds", 3600)))
            raise ConnectionAbortedError()
        if mode == "reset_mid":
            cut = int(rule.get("send", len(payload) // 2))
            self.raw_write(self.head_bytes(status, ctype, len(payload)) + payload[:max(0, min(cut, len(payload)))])
            time.sleep(float(rule.get("pause", 0.2)))   # the part arrives before the reset
            self.reset()
        if mode == "trickle":
            whole = self.head_bytes(status, ctype, len(payload)) + payload
            interval = float(rule.get("interval", 0.001))
            for i in range(len(whole)):
                self.raw_write(whole[i:i + 1])
                if interval:
                    time.sleep(interval)
            return
        if mode == "huge":
            self.send_huge(status, ctype, payload, int(rule.get("bytes", HUGE_BYTES)), bool(rule.get("chunked")))
            return
        # hostile
        text = str(rule.get("text", "controls"))
        if text not in HOSTILE_TEXTS:
            raise ValueError("unknown hostile text " + text)
        doc = parse_json(payload)
        if doc is not None or payload.strip() == b"null":
            payload = hostile_json(doc, text, rule.get("keep") or [], rule.get("long_keys"),
                                   int(rule.get("length", HOSTILE_LONG)))
        value = HOSTILE_HEADER_CONTROLS if rule.get("headers") == "controls" else HOSTILE_HEADER_VALUE
        self.raw_write(self.head_bytes(status, ctype, len(payload), hostile=value) + payload)

    def head_bytes(self, status, ctype, length, hostile=None, chunked=False):
        """Status line and headers as bytes; `hostile` (bytes) goes into the reason phrase and
        several header values."""
        reason = http.server.BaseHTTPRequestHandler.responses.get(status, ("Unknown",))[0].encode("ascii")
        if hostile:
            reason = hostile
        lines = [b"HTTP/1.1 %d %s" % (status, reason), b"Server: " + (hostile or b"ZelvraFake/1.0"),
                 b"Content-Type: " + ctype.encode("latin-1")]
        lines.append(b"Transfer-Encoding: chunked" if chunked else b"Content-Length: %d" % length)
        if hostile:
            lines += [b"X-Zelvra-Note: " + hostile, b"Retry-After: " + hostile, b"Set-Cookie: zc=" + hostile,
                      b"X-Long: " + b"L" * 4000]
        if self.close_connection:
            lines.append(b"Connection: close")
        return b"\r\n".join(lines) + b"\r\n\r\n"

    def raw_write(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def wait_for_close(self, seconds):
        """Holds the connection open (sending nothing) until the client closes it or `seconds` pass."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.connection], [], [], min(left, 1.0))
            if ready:
                try:
                    if not self.connection.recv(4096):
                        return
                except (OSError, ssl.SSLError):
                    return

    def send_huge(self, status, ctype, payload, total, chunked):
        """`total` bytes: white space, then the normal answer (valid JSON if read to the end)."""
        self.raw_write(self.head_bytes(status, ctype, total, chunked=chunked))
        padding = max(0, total - len(payload))
        block = b" " * 65536
        while padding > 0:
            n = min(padding, len(block))
            piece = block[:n]
            self.wfile.write(b"%x\r\n%s\r\n" % (n, piece) if chunked else piece)
            padding -= n
        tail = payload if padding else payload[:total]
        if chunked:
            self.wfile.write((b"%x\r\n%s\r\n" % (len(tail), tail) if tail else b"") + b"0\r\n\r\n")
        else:
            self.wfile.write(tail)
        self.wfile.flush()

    # --- routes

    def route(self, path, body, body_length, faults, capture=False):
        """Returns (status, answer): answer(rule) writes the reply, or with capture the body bytes."""
        role = self.role()
        method = self.command

        def fixed(status, value):
            data = json.dumps(value, separators=(",", ":")).encode("utf-8")
            if capture:
                return status, data
            return status, (lambda rule: self.send_plain(status, data, "application/json; charset=utf-8",
                                                          {"Allow": allow} if status == 405 else None))

        allow = ""
        parts = [p for p in path.split("/") if p != ""]
        main_roles = ("main", "untrusted", "http")

        def want(m):
            nonlocal allow
            allow = m
            return method == m or (m == "GET" and method == "HEAD")

        if len(parts) >= 2 and parts[0] == "v1":
            name = parts[1]
            if name in ("probe", "load"):
                if role != "probe":
                    return fixed(404, {"error": "not found on this port; use the probe port"})
            elif role not in main_roles:
                return fixed(404, {"error": "not found on the probe port"})

            if name == "start" and len(parts) == 2:
                if not want("POST"):
                    return fixed(405, {"error": "method not allowed"})
                token = secrets.token_urlsafe(16)
                sizes = faults.get("probe_sizes", PROBE_SIZES)
                session = {"address": self.client_ip(), "ip_version": self.family(),
                           "probe_sizes": list(sizes), "probes": {}, "created": time.time()}
                with STATE.lock:
                    STATE.sessions[token] = session
                return fixed(200, {"token": token, "address": session["address"],
                                   "ip_version": session["ip_version"],
                                   "probe_port": int(faults.get("probe_port", CONFIG.probe_port)),
                                   "probe_sizes": list(sizes), "expires_in_seconds": 900})

            if name == "ping" and len(parts) == 2:
                if not want("GET"):
                    return fixed(405, {"error": "method not allowed"})
                return fixed(200, {"pong": True, "time_utc": iso(utc_now())})

            if name == "analyse" and len(parts) == 2:
                if not want("POST"):
                    return fixed(405, {"error": "method not allowed"})
                report = parse_json(body)
                if not isinstance(report, dict):
                    return fixed(400, {"error": "the report is not a JSON object"})
                return fixed(200, analyse(report, self.client_ip(), self.family(), faults))

            if name == "reports" and len(parts) == 2:
                if not want("POST"):
                    return fixed(405, {"error": "method not allowed"})
                report = parse_json(body)
                if not isinstance(report, dict):
                    return fixed(400, {"error": "the report is not a JSON object"})
                ref = make_reference()
                created = utc_now()
                expires = created + datetime.timedelta(days=30)
                stored = dict(report)
                stored["reference"] = ref
                stored["created_utc"] = iso(created)
                stored["expires_utc"] = iso(expires)
                delete_key = secrets.token_urlsafe(12)
                with STATE.lock:
                    STATE.reports[ref] = {"report": stored, "delete_key": delete_key,
                                          "body_length": body_length}
                base = "https://" + CONFIG.public_host + ":" + str(CONFIG.main_port)
                return fixed(201, {"reference": ref, "url": base + "/r/" + ref,
                                   "pdf_url": base + "/r/" + ref + "/pdf",
                                   "delete_key": delete_key, "expires_utc": iso(expires),
                                   "report": stored})

            if len(parts) >= 3:
                token = parts[2]
                with STATE.lock:
                    session = STATE.sessions.get(token)
                if name in ("result", "dns", "sites") and len(parts) == 3:
                    if not want("POST" if name == "sites" else "GET"):
                        return fixed(405, {"error": "method not allowed"})
                    if session is None:
                        return fixed(404, {"error": "unknown session"})
                    if name == "result":
                        with STATE.lock:
                            snapshot = dict(session, probes=dict(session["probes"]))
                        return fixed(200, probe_result(token, snapshot))
                    if name == "dns":
                        return fixed(200, dns_observation(token))
                    request = parse_json(body)
                    hosts = request.get("hosts") if isinstance(request, dict) else None
                    if not isinstance(hosts, list) or not all(isinstance(h, str) for h in hosts):
                        return fixed(400, {"error": "hosts must be a list of names"})
                    if len(hosts) > 10:
                        return fixed(400, {"error": "at most 10 hosts"})
                    return fixed(200, {"sites": site_checks(hosts)})

                if name == "probe" and len(parts) == 4:
                    if not want("GET"):
                        return fixed(405, {"error": "method not allowed"})
                    if session is None:
                        return fixed(404, {"error": "unknown session"})
                    if not parts[3].isdigit() or not (0 < int(parts[3]) <= MAX_PROBE_SIZE):
                        return fixed(400, {"error": "bad probe size"})
                    size = int(parts[3])
                    if capture:
                        return 200, b"p" * size
                    return 200, (lambda rule: self.send_probe(session, size,
                                                              float(rule.get("last_byte_delay", 0) or 0)))

                if name == "load" and len(parts) == 4 and parts[3] == "download":
                    if not want("GET"):
                        return fixed(405, {"error": "method not allowed"})
                    if session is None:
                        return fixed(404, {"error": "unknown session"})
                    total = int(faults.get("download_bytes", DOWNLOAD_BYTES))
                    if capture:
                        return 200, CHUNK[: min(total, len(CHUNK))]
                    return 200, (lambda rule: self.send_stream(total, float(rule.get("rate", 0) or 0),
                                                               rule.get("cut_after")))

                if name == "load" and len(parts) == 4 and parts[3] == "upload":
                    if not want("POST"):
                        return fixed(405, {"error": "method not allowed"})
                    if session is None:
                        return fixed(404, {"error": "unknown session"})
                    if capture:
                        return fixed(200, {"bytes": body_length})
                    # A "normal" rule may bend the count the server reports ("bytes_delta": -1).
                    return 200, (lambda rule: self.send_json(200, {"bytes": body_length + int(rule.get("bytes_delta", 0))}))

        if len(parts) in (2, 3) and parts[0] == "r" and role in main_roles:
            with STATE.lock:
                entry = STATE.reports.get(parts[1])
            if entry is None or not want("GET"):
                return fixed(404, {"error": "no such report"})
            if len(parts) == 3 and parts[2] == "pdf":
                pdf = b"%PDF-1.4\n% ZelvraCheck test report " + parts[1].encode() + b"\n%%EOF\n"
                if capture:
                    return 200, pdf
                return 200, (lambda rule: self.send_plain(200, pdf, "application/pdf"))
            if len(parts) == 2:
                return fixed(200, entry["report"])

        return fixed(404, {"error": "not found"})

    def send_octet_headers(self, length):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.send_header("Cache-Control", "no-store")
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()

    def send_probe(self, session, size, hold=0.0):
        """The probe's body. Its record says complete before the last byte leaves: a client that
        asks for the result the moment it has the whole body must find the probe there. `hold`
        (seconds) keeps the last byte back after the note (a self-test's window)."""
        def note(sent, complete):
            with STATE.lock:
                session["probes"][size] = {"bytes_sent": sent, "complete": complete}

        self.send_octet_headers(size)
        if self.command == "HEAD":
            note(size, True)
            return
        sent = 0
        try:
            self.wfile.write(b"p" * (size - 1))
            self.wfile.flush()
            sent = size - 1
            note(size, True)
            if hold > 0:
                time.sleep(hold)
            self.wfile.write(b"p")
            self.wfile.flush()
        except BaseException:
            note(sent, False)  # the last byte never left: not complete after all
            raise

    def send_stream(self, total, rate, cut_after=None):
        """Streams `total` bytes; with `cut_after`, announces `total` but closes the connection
        after that many bytes."""
        self.send_octet_headers(total)
        if self.command == "HEAD":
            return
        remaining = total if cut_after is None else min(total, max(0, int(cut_after)))
        start = time.monotonic()
        sent = 0
        block = CHUNK if rate > 0 else STREAM_CHUNK   # small blocks when pacing
        view = memoryview(block)
        while remaining > 0:
            n = min(remaining, len(block))
            self.wfile.write(view[:n])
            remaining -= n
            sent += n
            if rate > 0:
                ahead = sent / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
        self.wfile.flush()
        if cut_after is not None and remaining == 0 and sent < total:
            self.close_connection = True
            raise ConnectionAbortedError()


FIXED_MODES = ("fixed", "status", "json", "raw")
MISBEHAVING_MODES = ("stall", "reset_mid", "trickle", "huge", "hostile")
MODES = FIXED_MODES + ("normal", "reset", "close", "hang", "short", "redirect") + MISBEHAVING_MODES


def rule_mode(rule):
    """A rule's mode: the one it names, else "fixed" when it names an answer, else "normal"."""
    if "mode" in rule:
        mode = str(rule["mode"])
        if mode not in MODES:
            raise ValueError("unknown mode " + mode)
        return mode
    if any(k in rule for k in ("status", "json", "error", "body")):
        return "fixed"
    return "normal"


def rule_status(rule, mode):
    if "status" in rule:
        return int(rule["status"])
    if mode == "redirect":
        return 302
    if mode == "status":
        return 500
    return 200


def fault_body(rule):
    """The body bytes a rule names: "json" (any JSON value, null included), "error"
    (an ApiError text), or "body" (raw text); None when it names none."""
    if "json" in rule:
        return json.dumps(rule["json"], separators=(",", ":")).encode("utf-8")
    if "error" in rule:
        return json.dumps({"error": rule["error"]}, separators=(",", ":")).encode("utf-8")
    if "body" in rule:
        return str(rule["body"]).encode("utf-8")
    return None


def substitute(text, handler, path):
    values = {"{host}": handler.host_name() if ":" not in handler.host_name() else "[" + handler.host_name() + "]",
              "{port}": str(CONFIG.main_port), "{probe_port}": str(CONFIG.probe_port),
              "{http_port}": str(CONFIG.http_port), "{untrusted_port}": str(CONFIG.untrusted_port),
              "{path}": path}
    for k, v in values.items():
        text = text.replace(k, v)
    return text


def parse_json(body):
    try:
        return json.loads(body.decode("utf-8")) if body else None
    except (ValueError, UnicodeDecodeError):
        return None


def write_log_line(entry):
    if not CONFIG.log_path:
        return
    line = json.dumps(entry, separators=(",", ":")) + "\n"
    with STATE.log_lock:
        with open(CONFIG.log_path, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()


# ---------------------------------------------------------------- servers


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, family, role, ssl_ctx):
        self.address_family = family
        self.role = role
        self.ssl_ctx = ssl_ctx
        self.tls = ssl_ctx is not None
        super().__init__(address, Handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        socketserver.TCPServer.server_bind(self)
        self.server_name = "zelvra.test"
        self.server_port = self.server_address[1]

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so that a client
        # that stalls or refuses the certificate holds up nobody else.
        conn = request
        # Headers and body leave in separate writes (TLS records); with Nagle on, the second
        # waits for the client's delayed ACK and every small answer takes some 40 ms more.
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        if CONFIG.congestion:
            # Per socket, so the machine's default (bbr, which keeps queues short) stays as it is;
            # a loss-based sender fills a shaped link's queue the way a real bulk sender does.
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, CONFIG.congestion.encode())
        if self.ssl_ctx is not None:
            request.settimeout(10)
            try:
                conn = self.ssl_ctx.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                write_log_line({"time_utc": iso(utc_now()), "event": "tls-handshake-failed",
                                "error": str(e), "family": 6 if self.address_family == socket.AF_INET6 else 4,
                                "client_address": client_address[0], "client_port": client_address[1],
                                "server_port": self.server_address[1], "port_role": self.role})
                return
            conn.settimeout(None)
        try:
            self.RequestHandlerClass(conn, client_address, self)
        except ResetConnection:
            hard_reset(conn)
            return
        except (ConnectionError, ssl.SSLError, OSError, TimeoutError):
            pass
        if conn is not request:
            try:
                conn.settimeout(1)
                conn.unwrap()
            except (ssl.SSLError, OSError, ValueError):
                pass
            try:
                conn.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        # Expected connection trouble is caught in finish_request; anything reaching here is a
        # bug of this server, shown on stderr (the harness prints it when the run ends).
        print("fake_check_server: error while serving %s:%s on port %d" %
              (client_address[0], client_address[1], self.server_address[1]), file=sys.stderr)
        traceback.print_exc()
        sys.stderr.flush()


def hard_reset(conn):
    # With SO_LINGER at zero, close() sends a RST. Closing an SSLSocket frees the TLS
    # state without a close_notify, so the peer sees only the reset.
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        conn.close()
    except OSError:
        pass


def stall_listener(host, family, port):
    """Accepts TCP connections and never says a word: a TLS handshake there never ends."""
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    sock.bind((host, port))
    sock.listen(128)
    held = []

    def loop():
        while True:
            try:
                conn, addr = sock.accept()
            except OSError:
                return
            held.append(conn)
            write_log_line({"time_utc": iso(utc_now()), "event": "stalled-connection",
                            "family": 6 if family == socket.AF_INET6 else 4,
                            "client_address": addr[0], "client_port": addr[1],
                            "server_port": port, "port_role": "stall"})

    threading.Thread(target=loop, daemon=True).start()
    return sock


def make_ssl_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def main():
    global CONFIG
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--certs", required=True, help="folder made by make_test_certs.sh")
    p.add_argument("--port", type=int, default=8445)
    p.add_argument("--probe-port", type=int, default=8446)
    p.add_argument("--untrusted-port", type=int, default=8447)
    p.add_argument("--http-port", type=int, default=8080)
    p.add_argument("--stall-port", type=int, default=8448)
    p.add_argument("--bind4", default="127.0.0.1")
    p.add_argument("--bind6", default="::1")
    p.add_argument("--no-ipv6", action="store_true", help="listen on IPv4 only")
    p.add_argument("--no-ipv4", action="store_true", help="listen on IPv6 only")
    p.add_argument("--faults", default=os.environ.get("ZC_FAKE_FAULTS", ""))
    p.add_argument("--log", default=os.environ.get("ZC_FAKE_LOG", ""))
    p.add_argument("--zone", default="dnstest.zelvra.test")
    p.add_argument("--public-host", default="zelvra.test", help="host name used in report links")
    p.add_argument("--dns", action="store_true",
                   help="answer the DNS test zone on --dns-port (UDP and TCP) and report what arrived")
    p.add_argument("--dns-port", type=int, default=53)
    p.add_argument("--sip", action="store_true",
                   help="answer SIP OPTIONS on UDP 5060 and 5062 and report what arrived")
    p.add_argument("--ready-file", default="", help="written once every port listens")
    p.add_argument("--congestion", default="",
                   help="TCP congestion control of every accepted connection (e.g. cubic)")
    args = p.parse_args()
    CONFIG = Config(args)
    if args.congestion:
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, args.congestion.encode())
        except OSError as e:
            p.error("--congestion %s: %s" % (args.congestion, e))
        finally:
            probe.close()
    ROLE_PORTS.update({"main": args.port, "probe": args.probe_port,
                       "untrusted": args.untrusted_port, "http": args.http_port})

    trusted = make_ssl_context(os.path.join(args.certs, "server.pem"), os.path.join(args.certs, "server.key"))
    untrusted = make_ssl_context(os.path.join(args.certs, "untrusted.pem"), os.path.join(args.certs, "untrusted.key"))

    binds = []
    if not args.no_ipv4:
        binds.append((args.bind4, socket.AF_INET))
    if not args.no_ipv6:
        binds.append((args.bind6, socket.AF_INET6))
    servers = []
    for host, family in binds:
        for port, role, ctx in ((args.port, "main", trusted), (args.probe_port, "probe", trusted),
                                (args.untrusted_port, "untrusted", untrusted), (args.http_port, "http", None)):
            servers.append(Server((host, port), family, role, ctx))
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    stalls = [stall_listener(host, family, args.stall_port) for host, family in binds]
    dns_servers = fake_dns.start(args.zone, record_dns_query, binds, args.dns_port) if args.dns else []
    sip = fake_sip.SipResponder(binds, read_faults, record_sip_probe) if args.sip else None

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write(str(os.getpid()) + "\n")
        os.replace(args.ready_file + ".tmp", args.ready_file)
    while not stop.wait(0.5):
        pass
    for s in servers:
        s.server_close()
    for sock in stalls:
        sock.close()
    for srv in dns_servers:
        srv.server_close()
    if sip:
        sip.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
