#!/usr/bin/env python3
"""A small UPnP Internet gateway of our own, for what a real router will not do on request.

Standard library only. It answers SSDP M-SEARCH on 239.255.255.250:1900 (joined on --lan),
serves its device description and SOAP control URLs over HTTP on --port of every address, and
appends every datagram and request it sees to --log as JSON lines. How it behaves is read from
the --faults JSON file at every datagram and request, so a test can switch it while it runs:

  {"mode": "full"}        WANIPConnection, WANCommonInterfaceConfig, WANDSLInterfaceConfig
  {"mode": "ppp"}         WANPPPConnection only (no WANIPConnection), no DSL service
  {"mode": "no-dsl"}      WANIPConnection and WANCommonInterfaceConfig
  {"mode": "doctype"}     a description with a document type declaration
  {"mode": "big"}         the first location's description is larger than 256 KiB; the
                          second location (on --extra) is a full one
  {"mode": "bomb"}        a description whose DTD nests entities (billion laughs)
  {"mode": "external"}    a description whose DTD names external entities (a local file, a URL)
  {"mode": "huge"}        a 10 MB description with its Content-Length
  {"mode": "huge-chunked"}  a 10 MB description in chunks, without a length
  {"mode": "escapes"}     the full router, its texts (description and SOAP answers) full of
                          C1 controls, bidirectional overrides and line breaks (still XML)
  {"mode": "raw-escapes"}  the same with raw ESC sequences and invalid UTF-8 (no longer XML)
  {"fail": "GetStatusInfo"}  that action answers 500 (with any mode)
  {"replies": "dup"}      two search replies with the same location
  {"replies": "foreign"}  one reply whose location is on a host outside the network
  {"replies": "four"}     four routers: three other local addresses first, the gateway last
"""
import argparse
import http.server
import json
import os
import socket
import socketserver
import struct
import threading
import time

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
ARGS = None
LOG_LOCK = threading.Lock()

SERVICES = {
    "ip": ("urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/ip"),
    "ppp": ("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ctl/ppp"),
    "common": ("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl/common"),
    "dsl": ("urn:schemas-upnp-org:service:WANDSLInterfaceConfig:1", "/ctl/dsl"),
}

ANSWERS = {
    "GetExternalIPAddress": {"NewExternalIPAddress": "84.17.0.2"},
    "GetStatusInfo": {"NewConnectionStatus": "Connected", "NewLastConnectionError": "ERROR_NONE",
                      "NewUptime": "86400"},
    "GetConnectionTypeInfo": {"NewConnectionType": "IP_Routed", "NewPossibleConnectionTypes": "IP_Routed"},
    "GetCommonLinkProperties": {"NewWANAccessType": "DSL", "NewLayer1UpstreamMaxBitRate": "40000000",
                                "NewLayer1DownstreamMaxBitRate": "250000000", "NewPhysicalLinkStatus": "Up"},
    "GetInfo": {"NewEnable": "1", "NewStatus": "Up", "NewUpstreamCurrRate": "40000",
                "NewDownstreamCurrRate": "250000", "NewUpstreamMaxRate": "46000", "NewDownstreamMaxRate": "280000",
                "NewUpstreamNoiseMargin": "61", "NewDownstreamNoiseMargin": "95",
                "NewUpstreamAttenuation": "112", "NewDownstreamAttenuation": "153"},
}


def faults():
    try:
        with open(ARGS.faults, encoding="utf-8") as f:
            text = f.read()
        return json.loads(text) if text.strip() else {}
    except (OSError, ValueError):
        return {}


def log(entry):
    if not ARGS.log:
        return
    line = json.dumps(entry, separators=(",", ":")) + "\n"
    with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
        f.write(line)


def description(kinds):
    services = "".join(
        "<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:%s</serviceId>"
        "<controlURL>%s</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>"
        % (SERVICES[k][0], k, SERVICES[k][1]) for k in kinds)
    return ('<?xml version="1.0"?>\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
            "<friendlyName>Test gateway</friendlyName><manufacturer>Zelvra Test Labs</manufacturer>"
            "<modelName>TG-1</modelName><modelNumber>1.0</modelNumber>"
            "<firmwareVersion>7.29</firmwareVersion><UDN>uuid:0000-test</UDN>"
            "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
            "<serviceList>" + services + "</serviceList></device></deviceList></device></root>")


# What a hostile router puts into its texts. XML allows C1 controls (U+009B is the one-byte
# CSI), bidirectional overrides, NEL and line breaks, so these reach a reader that accepts
# the document; the raw form adds ESC sequences, BEL, BS, DEL and bytes that are no UTF-8,
# which make the document malformed.
XML_HOSTILE_TEXT = "\u009b31mRed\u009b2J\u009d0;owned\u009c\u0085\u202eevil\u202c\u2066x\u2069\u2028\r\n\t"
RAW_HOSTILE_TEXT = ("\x1b[31mRed\x1b[0m\x1b[2J\x1b]0;owned\x07\x1b]8;;http://198.51.100.7/\x1b\\link"
                    "\x1b]8;;\x1b\\\x08\x7f")
BAD_UTF8 = b"\xff\xfe\xc3\x28\xed\xa0\x80"
HUGE_BYTES = 10 * 1024 * 1024


def bomb():
    levels = ['<!ENTITY l0 "lol">'] + ['<!ENTITY l%d "%s">' % (i, ("&l%d;" % (i - 1)) * 10) for i in range(1, 10)]
    return ('<?xml version="1.0"?>\n<!DOCTYPE root [' + "".join(levels) + "]>"
            + description(kinds_for("full"))[len('<?xml version="1.0"?>\n'):].replace(
                "<manufacturer>Zelvra Test Labs", "<manufacturer>&l9;"))


def external():
    return ('<?xml version="1.0"?>\n<!DOCTYPE root [<!ENTITY file SYSTEM "file:///etc/hostname">'
            '<!ENTITY web SYSTEM "http://198.51.100.7/x.xml"><!ENTITY % remote SYSTEM "http://198.51.100.7/d.dtd">'
            "%remote;]>"
            + description(kinds_for("full"))[len('<?xml version="1.0"?>\n'):].replace(
                "<manufacturer>Zelvra Test Labs", "<manufacturer>&file;&web;"))


def escaped(text):
    return text.replace("&", "&amp;").replace("<", "&lt;")


def hostile(raw):
    return escaped(RAW_HOSTILE_TEXT).encode("utf-8") + BAD_UTF8 if raw else escaped(XML_HOSTILE_TEXT).encode("utf-8")


def hostile_description(raw):
    body = description(kinds_for("full")).encode("utf-8")
    for tag in (b"manufacturer", b"modelName", b"modelNumber", b"firmwareVersion"):
        start = body.index(b"<" + tag + b">") + len(tag) + 2
        body = body[:start] + hostile(raw) + body[start:]
    return body


def kinds_for(mode):
    return {"ppp": ["ppp", "common"], "no-dsl": ["ip", "common"]}.get(mode, ["ip", "common", "dsl"])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, ctype="text/xml; charset=\"utf-8\""):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def stream(self, total, chunked):
        """A description that never ends before `total` bytes: a valid start, then a comment."""
        head = description(kinds_for("full")).encode("utf-8")
        head = head[:head.index(b"<device>")] + b"<!--"
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(total))
        self.end_headers()
        block = b"x" * 65536
        sent = 0
        try:
            for piece in [head] + [block] * (total // len(block) + 1):
                piece = piece[:total - sent]
                if not piece:
                    break
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                sent += len(piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass  # the client stopped reading at its limit
        log({"event": "streamed", "bytes": sent})

    def do_GET(self):
        f = faults()
        local = self.connection.getsockname()[0]
        log({"event": "http", "method": "GET", "path": self.path, "host": local})
        mode = f.get("mode", "full")
        if self.path != "/rootDesc.xml":
            return self.reply(404, "")
        if mode == "big" and local != ARGS.extra:
            return self.reply(200, description(kinds_for("full")) + "<!--" + "x" * 300000 + "-->")
        if mode == "bomb":
            return self.reply(200, bomb())
        if mode == "external":
            return self.reply(200, external())
        if mode in ("escapes", "raw-escapes"):
            return self.reply(200, hostile_description(mode == "raw-escapes"))
        if mode == "huge":
            return self.stream(HUGE_BYTES, chunked=False)
        if mode == "huge-chunked":
            return self.stream(HUGE_BYTES, chunked=True)
        if mode == "doctype":
            return self.reply(200, '<?xml version="1.0"?>\n<!DOCTYPE root [<!ENTITY a "b">]>'
                              + description(kinds_for("full"))[len('<?xml version="1.0"?>\n'):])
        return self.reply(200, description(kinds_for(mode)))

    def do_POST(self):
        f = faults()
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(min(length, 1 << 20))
        soap_action = self.headers.get("SOAPAction", "")
        action = soap_action.strip('"').split("#")[-1]
        log({"event": "http", "method": "POST", "path": self.path, "action": action, "soapaction": soap_action,
             "host": self.connection.getsockname()[0]})
        if f.get("fail") == action or action not in ANSWERS:
            return self.reply(500, "")
        service = soap_action.strip('"').split("#")[0]
        answers = ANSWERS[action]
        values = "".join("<%s>%s%s</%s>" % (k, v, "" if f.get("mode") != "escapes" else escaped(XML_HOSTILE_TEXT), k)
                         for k, v in answers.items())
        self.reply(200, '<?xml version="1.0"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                   's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                   '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>'
                   % (action, service, values, action))


class HttpServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def search_reply(location, st):
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\nUSN: uuid:0000-test::%s\r\n"
            "EXT:\r\nSERVER: Test/1.0 UPnP/1.1 TG/1.0\r\nLOCATION: %s\r\n\r\n" % (st, st, location)).encode()


def ssdp_loop(sock):
    while True:
        data, peer = sock.recvfrom(4096)
        text = data.decode("utf-8", "replace")
        if not text.startswith("M-SEARCH"):
            continue
        st = ""
        for line in text.split("\r\n"):
            if line.lower().startswith("st:"):
                st = line[3:].strip()
        log({"event": "ssdp", "from": peer[0], "st": st})
        f = faults()
        here = "http://%s:%d/rootDesc.xml" % (ARGS.lan, ARGS.port)
        other = "http://%s:%d/rootDesc.xml" % (ARGS.extra, ARGS.port)
        kind = f.get("replies", "one")
        if f.get("mode") == "big":
            locations = [here, other]
        elif kind == "dup":
            locations = [here, here]
        elif kind == "foreign":
            locations = ["http://198.51.100.7:%d/rootDesc.xml" % ARGS.port]
        elif kind == "four":
            base = ARGS.lan.rsplit(".", 1)[0]
            locations = ["http://%s.%d:%d/rootDesc.xml" % (base, n, ARGS.port) for n in (11, 12, 13)] + [here]
        else:
            locations = [here]
        if not st.startswith("urn:schemas-upnp-org:device:InternetGatewayDevice:1"):
            continue  # one answer per search round, to the first target
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
            out.bind((ARGS.lan, 0))
            for location in locations:
                out.sendto(search_reply(location, st), peer)
                time.sleep(0.02)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--lan", required=True, help="LAN address: SSDP group joined there, replies sent from it")
    p.add_argument("--extra", default="", help="a second local address of the router")
    p.add_argument("--port", type=int, default=5000)
    p.add_argument("--faults", default="")
    p.add_argument("--log", default="")
    p.add_argument("--ready-file", default="")
    ARGS = p.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", SSDP_PORT))
    mreq = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(ARGS.lan))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    threading.Thread(target=ssdp_loop, args=(sock,), daemon=True).start()
    server = HttpServer(("0.0.0.0", ARGS.port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    if ARGS.ready_file:
        with open(ARGS.ready_file, "w") as f:
            f.write(str(os.getpid()))
    threading.Event().wait()


if __name__ == "__main__":
    main()
