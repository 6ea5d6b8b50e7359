"""Zone files and unbound configurations for the DNS check's tests (run with Debian's python3).

    dns_zones.py OUT_DIR

writes, into OUT_DIR:
  *.zone             the zones, served by unbound as local authority data ("auth-zone" with
                     for-upstream), so that its iterator and validator treat them as fetched
  anchors.txt        trust anchors for the signed zones
  validating.conf    unbound on 127.0.0.1 that validates against anchors.txt
  plain.conf         unbound on 127.0.0.1 with the same zones and no validator
  refusing.conf      unbound on 127.0.0.3 that refuses everyone

Signed with dnspython: wikipedia.org correctly; dnssec-failed.org with a broken signature
over its addresses, so a validating resolver answers SERVFAIL for it.
"""

import datetime
import os
import sys

import dns.dnssec
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.zone
from cryptography.hazmat.primitives.asymmetric import ec

SOA = "@ 3600 IN SOA ns.{o} host.{o} 1 3600 600 86400 60\n@ 3600 IN NS ns.{o}\nns 3600 IN A 127.0.0.53\n"
BIG_TXT = " ".join('"' + "z" * 250 + '"' for _ in range(8))   # 2000 bytes: more than fits in 1232

ZONES = {
    "wikipedia.org.": "www 300 IN CNAME dyna.wikimedia.org.\n",
    "wikimedia.org.": "dyna 300 IN A 198.51.100.10\ndyna 300 IN AAAA 2001:db8::10\n",
    "google.com.": "www 300 IN A 198.51.100.20\n",
    "dnssec-failed.org.": "@ 300 IN A 198.51.100.66\nwww 300 IN A 198.51.100.66\n",
    "test.": "big.txt 300 IN TXT " + BIG_TXT + "\nv4only 300 IN A 198.51.100.30\n",
}
SIGNED = {"wikipedia.org.": False, "dnssec-failed.org.": True}   # value: break the A signature


def sign(zone, origin, broken):
    key = ec.generate_private_key(ec.SECP256R1())
    dnskey = dns.dnssec.make_dnskey(key.public_key(), dns.dnssec.Algorithm.ECDSAP256SHA256, flags=257)
    with zone.writer() as txn:
        txn.add(origin, 3600, dnskey)
    now = datetime.datetime.now(datetime.timezone.utc)
    sigs = []
    for name, rdataset in zone.iterate_rdatasets():
        owner = name
        rrsig = dns.dnssec.sign((owner, rdataset), key, origin, dnskey, inception=now - datetime.timedelta(hours=1),
                                expiration=now + datetime.timedelta(days=30))
        if broken and rdataset.rdtype == dns.rdatatype.A:
            bad = bytearray(rrsig.signature)
            bad[20] ^= 0x55
            rrsig = rrsig.replace(signature=bytes(bad))
        sigs.append((name, rdataset.ttl, rrsig))
    with zone.writer() as txn:
        for name, ttl, rrsig in sigs:
            txn.add(name, ttl, rrsig)
    return "%s DNSKEY %s" % (origin, dnskey.to_text())


def server_conf(out, address, extra):
    lines = [
        "server:",
        "  interface: %s" % address,
        "  port: 53",
        "  do-daemonize: no",
        '  username: ""',
        '  chroot: ""',
        '  directory: "%s"' % out,
        '  pidfile: ""',
        "  use-syslog: no",
        '  logfile: ""',
        "  verbosity: 1",
        "  num-threads: 1",
        "  do-not-query-localhost: no",
        "  access-control: 127.0.0.0/8 allow",
        "  access-control: ::1 allow",
        # "test." is one of unbound's built-in blocked zones; here it is ours.
        '  local-zone: "test." nodefault',
    ] + ["  " + e for e in extra]
    for origin in ZONES:
        lines += ["auth-zone:", '  name: "%s"' % origin, '  zonefile: "%s"' % os.path.join(out, origin + "zone"),
                  "  for-downstream: no", "  for-upstream: yes", "  fallback-enabled: no"]
    return "\n".join(lines) + "\n"


def main():
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    anchors = []
    for origin, body in ZONES.items():
        name = dns.name.from_text(origin)
        zone = dns.zone.from_text(SOA.format(o=origin) + body, origin=name, relativize=False)
        if origin in SIGNED:
            anchors.append(sign(zone, name, SIGNED[origin]))
        zone.to_file(os.path.join(out, origin + "zone"), relativize=False)
    with open(os.path.join(out, "anchors.txt"), "w") as f:
        f.write("\n".join(anchors) + "\n")
    confs = {
        "validating.conf": server_conf(out, "127.0.0.1", ['module-config: "validator iterator"',
                                                          'trust-anchor-file: "%s"' % os.path.join(out, "anchors.txt"),
                                                          "val-log-level: 1"]),
        "plain.conf": server_conf(out, "127.0.0.1", ['module-config: "iterator"']),
        "refusing.conf": server_conf(out, "127.0.0.3", ['module-config: "iterator"',
                                                        "access-control: 127.0.0.0/8 refuse"]),
    }
    for name, text in confs.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
