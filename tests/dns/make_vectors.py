"""Writes DNS test messages for the codec tests, built with dnspython (an encoder of its own).

Well-formed messages come from dnspython's message and rdata classes; the malformed ones
are assembled from names and fields with the small builder below, so that no test vector
is a copy of the codec's own output.

    make_vectors.py OUT_DIR    writes OUT_DIR/<vector>.bin
"""

import os
import struct
import sys

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def wire_name(text):
    """A name in uncompressed wire form (labels may be of any length up to 255 here)."""
    out = b""
    for label in [l for l in text.split(".") if l]:
        raw = label.encode("ascii")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def header(qid=0x4242, flags=0x8180, qd=0, an=0, ns=0, ar=0):
    return struct.pack("!HHHHHH", qid, flags, qd, an, ns, ar)


def record(owner, rtype, rdata, ttl=300, rdlength=None):
    length = len(rdata) if rdlength is None else rdlength
    return owner + struct.pack("!HHIH", rtype, 1, ttl, length) + rdata


def pointer(offset):
    return struct.pack("!H", 0xC000 | offset)


def response(qname, qtype, *rrsets, rcode=dns.rcode.NOERROR, flags=0, qid=0x1234):
    query = dns.message.make_query(qname, qtype, id=qid)
    reply = dns.message.make_response(query)
    reply.set_rcode(rcode)
    reply.flags |= flags
    for name, ttl, rtype, values in rrsets:
        reply.answer.append(dns.rrset.from_text(dns.name.from_text(name), ttl, "IN", rtype, *values))
    return reply.to_wire()


def pointer_chain(jumps):
    """A CNAME whose target is reached through `jumps` compression pointers in a row.

    The first record (type NULL, dropped by the parser) carries the name "a.b" and the
    pointers; the CNAME's data is the last pointer's pointer."""
    base = 12 + 1 + 10   # header, root owner, record header: start of the NULL data
    data = wire_name("a.b")
    targets = [base]
    for _ in range(jumps - 1):
        here = base + len(data)
        data += pointer(targets[-1])
        targets.append(here)
    first = record(b"\0", 10, data)
    second = record(b"\0", 5, pointer(targets[-1]))
    return header(an=2) + first + second


def vectors():
    v = {}
    # Queries, as dnspython writes them (RD set, OPT with the UDP size, DO clear).
    v["query_ab_a_edns"] = dns.message.make_query("a.b", "A", id=0x1234, use_edns=0, payload=1232).to_wire()
    v["query_www_aaaa_edns"] = dns.message.make_query("www.example.test", "AAAA", id=0xBEEF, use_edns=0,
                                                      payload=1232).to_wire()
    v["query_txt_plain"] = dns.message.make_query("big.tok.zone.test", "TXT", id=7, use_edns=False).to_wire()
    v["query_label63"] = dns.message.make_query("x" * 63 + ".test", "A", id=1, use_edns=False).to_wire()

    hdr = dns.message.Message(id=0x0102)
    hdr.flags = dns.flags.QR
    v["header_only"] = hdr.to_wire()
    v["not_response"] = dns.message.make_query("a.example.test", "A", id=9).to_wire()
    v["cname_a_mx"] = response("www.example.test", "A",
                               ("www.example.test", 60, "CNAME", ["edge.example.test."]),
                               ("edge.example.test", 30, "A", ["192.0.2.7"]),
                               ("edge.example.test", 30, "MX", ["10 mail.example.test."]),
                               flags=dns.flags.AA)
    v["aaaa"] = response("v6.example.test", "AAAA", ("v6.example.test", 120, "AAAA", ["2001:db8::1"]),
                    ("m.example.test", 120, "AAAA", ["::ffff:192.0.2.1"]))
    v["txt_two"] = response("t.example.test", "TXT", ("t.example.test", 5, "TXT", ['"ab" "cd"']))
    v["txt_bad_utf8"] = response("t.example.test", "TXT", ("t.example.test", 5, "TXT", ['"a\\255b" "\\195\\169"']))
    v["txt_empty_and_big"] = (header(an=2) + record(b"\0", 16, b"") +
                              record(b"\0", 16, b"".join(bytes([250]) + b"z" * 250 for _ in range(8))))
    v["ns_ptr_soa"] = response("example.test", "NS",
                               ("example.test", 3600, "NS", ["ns1.example.test."]),
                               ("7.2.0.192.in-addr.arpa", 3600, "PTR", ["host.example.test."]),
                               ("example.test", 3600, "SOA", ["ns1.example.test. h.example.test. 1 2 3 4 5"]))
    v["nxdomain_tc"] = response("nope.example.test", "A", rcode=dns.rcode.NXDOMAIN, flags=dns.flags.TC, qid=0xFFFF)
    v["refused_rcode9"] = header(qid=3, flags=0x8000 | 9)
    v["wrong_lengths"] = (header(an=3) + record(b"\0", 1, b"\0" * 16) + record(b"\0", 28, b"\1\2\3\4") +
                          record(wire_name("kept.test"), 1, bytes([192, 0, 2, 9]), ttl=0xFFFFFFFF))
    # Forward pointer: the CNAME's data points at a name written later, in the next record.
    owner2 = wire_name("later.example.test")
    first_len = 1 + 10 + 2
    v["forward_pointer"] = (header(an=2) + record(b"\0", 5, pointer(12 + first_len)) +
                            record(owner2, 1, bytes([198, 51, 100, 1])))
    v["chain32"] = pointer_chain(32)
    v["chain33"] = pointer_chain(33)
    v["self_loop"] = header(an=1) + pointer(12) + struct.pack("!HHIH", 1, 1, 0, 0)
    v["pointer_past_end"] = header(an=1) + pointer(500)
    v["pointer_last_byte"] = header(an=1) + b"\xc0"
    v["label_type_40"] = header(an=1) + bytes([0x40]) + b"x" * 64 + b"\0"
    v["label_type_80"] = header(an=1) + bytes([0x80, 1, 2])
    v["label_past_end"] = header(an=1) + bytes([10]) + b"abc"
    v["name_no_end"] = header(an=1) + bytes([3]) + b"abc"
    v["answer_count_too_large"] = header(an=65535) + record(wire_name("a.test"), 1, bytes([192, 0, 2, 1]))
    v["question_count_too_large"] = header(qd=65535) + wire_name("a.test") + struct.pack("!HH", 1, 1)
    v["question_past_end"] = header(qd=1) + wire_name("a.test") + b"\0\1"
    v["record_header_past_end"] = header(an=1) + wire_name("a.test") + b"\0\1\0\1\0"
    v["record_data_past_end"] = header(an=1) + record(wire_name("a.test"), 1, bytes([1, 2, 3, 4]), rdlength=100)
    v["txt_past_end"] = header(an=1) + record(b"\0", 16, bytes([5]) + b"ab")
    # 255 octets is the largest name; one more is too long, also when it is reached through a pointer.
    name255 = ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 61])
    assert len(dns.name.from_text(name255).to_wire()) == 255
    v["name255"] = header(an=1) + record(wire_name(name255), 1, bytes([192, 0, 2, 55]))
    name256 = ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 62])
    v["name256"] = header(an=1) + record(wire_name(name256), 1, bytes([192, 0, 2, 56]))
    tail = wire_name("c" * 63 + "." + "d" * 62)
    head = bytes([63]) + b"a" * 63 + bytes([63]) + b"b" * 63
    v["name256_via_pointer"] = (header(an=2) + record(b"\0", 10, tail) +
                                record(head + pointer(12 + 11), 1, bytes([192, 0, 2, 57])))
    return v


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in vectors().items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
