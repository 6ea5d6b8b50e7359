// The codec against messages that dnspython builds at test time (tests/dns/make_vectors.py).
#include "dns/dns_message_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_dns_peer.h"
#include "vector_files.h"

namespace {

using namespace Halvorn::Client::DnsProtocol;
using Bytes = std::vector<std::uint8_t>;

// The vector set is built on the first call, from inside a running test, and the same object then
// serves every later call in the program.
const DnsTestSupport::VectorFiles& Vectors() {
  static const DnsTestSupport::VectorFiles files;
  return files;
}

// For vectors expected to be well formed: a DnsFormatError escapes from here and fails the calling
// test. The bytes die on return, so the response has to hold its own names and data rather than
// refer into the message.
DnsResponse ParseVector(const std::string& name) {
  const Bytes bytes = Vectors().Read(name);
  return DnsMessageCodec::Parse(bytes.data(), bytes.size());
}

// Turns a refusal into its message, so that a table can compare plain texts. Only DnsFormatError
// is caught; an exception of another type escapes and fails the test.
std::string ParseError(const std::string& name) {
  const Bytes bytes = Vectors().Read(name);
  try {
    DnsMessageCodec::Parse(bytes.data(), bytes.size());
  } catch (const DnsFormatError& e) {
    return e.what();
  }
  // Equals none of the expected messages, so a malformed vector that parses after all shows up as
  // a text mismatch.
  return "(parsed)";
}

// The braces are positional: owner name, type, TTL, data. Name and data are both strings, so
// swapping them would still compile.
DnsRecord Rec(std::string name, DnsType type, std::uint32_t ttl, std::string data) {
  return DnsRecord{std::move(name), type, ttl, std::move(data)};
}

TEST(DnsQuery, MatchesAnIndependentEncoder) {
  struct Case {
    const char* vector;
    std::uint16_t id;
    std::string name;
    DnsType type;
    // With nullopt the query carries no EDNS record; a number is the UDP payload size that the
    // record announces.
    std::optional<std::uint16_t> edns;
  };
  // The first four rows share one vector: empty labels are dropped wherever they stand, so "a.b",
  // "a.b.", ".a.b" and "..a..b.." must all give the same bytes. The row with 63 x's is the longest
  // label DNS allows; the 64-byte one has its own test below.
  const Case cases[] = {
      {"query_ab_a_edns", 0x1234, "a.b", DnsType::A, 1232},
      {"query_ab_a_edns", 0x1234, "a.b.", DnsType::A, 1232},
      {"query_ab_a_edns", 0x1234, ".a.b", DnsType::A, 1232},
      {"query_ab_a_edns", 0x1234, "..a..b..", DnsType::A, 1232},
      {"query_www_aaaa_edns", 0xBEEF, "www.example.test", DnsType::AAAA, 1232},
      {"query_txt_plain", 7, "big.tok.zone.test", DnsType::TXT, std::nullopt},
      {"query_label63", 1, (std::string(63, 'x') + ".test").c_str(), DnsType::A, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DnsMessageCodec::BuildQuery(c.id, c.name, c.type, c.edns), Vectors().Read(c.vector));
  }
}

TEST(DnsQuery, ExampleFromTheWireLayout) {
  // Written out by hand, so this check needs no generated file. The arguments can be found in it:
  // the id 0x1234 comes first, and the payload size 1232 is 4 * 256 + 208, hence 04 d0.
  const Bytes expected{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x61, 0x01, 0x62,
                       0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x29, 0x04, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(DnsMessageCodec::BuildQuery(0x1234, "a.b", DnsType::A, 1232), expected);
}

TEST(DnsQuery, RootAndNonAscii) {
  // A name of nothing but dots has no labels left and becomes the root name, a single zero octet.
  const Bytes root = DnsMessageCodec::BuildQuery(1, "...", DnsType::NS, std::nullopt);
  // 12 octets of header, 1 for the root name and 4 for type and class; nothing follows, as no EDNS
  // was asked for. It is an ASSERT because the next line reads octet 12.
  ASSERT_EQ(root.size(), 12u + 1 + 4);
  EXPECT_EQ(root[12], 0);
  // "é" is one character: one "?".
  const Bytes q = DnsMessageCodec::BuildQuery(1, "caf\xc3\xa9.test", DnsType::A, std::nullopt);
  // The length octet is 4, although "café" takes five bytes in UTF-8: the two bytes of é are
  // replaced by one "?". The literal is split after \x04 because c, a and f are hex digits and
  // would otherwise be read as part of the escape.
  EXPECT_EQ(std::string(q.begin() + 12, q.begin() + 17), std::string("\x04"
                                                                     "caf?",
                                                                     5));
}

// A label's length has six bits on the wire, since the top two bits of that octet mark a
// compression pointer. So 63 is the limit and 64 must be refused rather than written as something
// else.
TEST(DnsQuery, LabelOf64IsRefused) {
  const std::string label(64, 'q');
  try {
    DnsMessageCodec::BuildQuery(1, "a." + label + ".test", DnsType::A, 1232);
    FAIL() << "accepted a 64-byte label";
  } catch (const std::invalid_argument& e) {
    // The message quotes the offending label alone, not the whole name; the error for an overlong
    // name below quotes the full name.
    EXPECT_EQ(std::string(e.what()), "Label too long: " + label);
  }
}

TEST(DnsQuery, NameOver255OctetsIsRefused) {
  // Four 62-byte labels: 4 * 63 + 1 = 253 octets with the root, accepted; one label more is not.
  const std::string label(62, 'n');
  const std::string fits = label + "." + label + "." + label + "." + label;
  const Bytes q = DnsMessageCodec::BuildQuery(1, fits, DnsType::A, std::nullopt);
  EXPECT_EQ(q.size(), 12u + 253 + 4);
  // ".xy" adds a length octet and two letters: 253 + 3 = 256, one octet over the limit. Each label
  // is short enough by itself, so only the check of the total can refuse this name.
  const std::string over = fits + ".xy";
  try {
    DnsMessageCodec::BuildQuery(1, over, DnsType::A, std::nullopt);
    FAIL() << "accepted a name of 256 octets";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Name too long: " + over);
  }
}

TEST(DnsParse, WellFormedReplies) {
  struct Case {
    const char* vector;
    std::uint16_t id;
    int rcode;
    bool truncated, authoritative;
    // Compared in wire order, with the data as text: IPv6 addresses in their compressed form, a
    // TXT byte that is not valid UTF-8 as U+FFFD (ef bf bd).
    std::vector<DnsRecord> answers;
  };
  // Exactly at the limit on the wire: three labels of 1 + 63 octets, one of 1 + 61 and the root
  // make 192 + 62 + 1 = 255. The name256 vectors in the next test must fail.
  const std::string name255 =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
  const std::string z250(250, 'z');
  // 8 * 250 = 2000 characters. One TXT string holds at most 255, so this value can only come from
  // several strings joined without a separator.
  std::string z2000;
  for (int i = 0; i < 8; ++i) z2000 += z250;
  const std::vector<Case> cases = {
      {"header_only", 0x0102, 0, false, false, {}},
      {"cname_a_mx",
       0x1234,
       0,
       false,
       true,
       {Rec("www.example.test", DnsType::CNAME, 60, "edge.example.test"),
        Rec("edge.example.test", DnsType::A, 30, "192.0.2.7")}},
      {"aaaa",
       0x1234,
       0,
       false,
       false,
       {Rec("v6.example.test", DnsType::AAAA, 120, "2001:db8::1"),
        Rec("m.example.test", DnsType::AAAA, 120, "::ffff:192.0.2.1")}},
      {"txt_two", 0x1234, 0, false, false, {Rec("t.example.test", DnsType::TXT, 5, "abcd")}},
      {"txt_bad_utf8",
       0x1234,
       0,
       false,
       false,
       {Rec("t.example.test", DnsType::TXT, 5,
            "a\xef\xbf\xbd"
            "b\xc3\xa9")}},
      {"txt_empty_and_big",
       0x4242,
       0,
       false,
       false,
       {Rec("", DnsType::TXT, 300, ""), Rec("", DnsType::TXT, 300, z2000)}},
      {"ns_ptr_soa",
       0x1234,
       0,
       false,
       false,
       {Rec("example.test", DnsType::NS, 3600, "ns1.example.test"),
        Rec("7.2.0.192.in-addr.arpa", DnsType::PTR, 3600, "host.example.test")}},
      {"nxdomain_tc", 0xFFFF, 3, true, false, {}},
      {"refused_rcode9", 3, 9, false, false, {}},
      {"wrong_lengths", 0x4242, 0, false, false, {Rec("kept.test", DnsType::A, 0xFFFFFFFFu, "192.0.2.9")}},
      {"forward_pointer",
       0x4242,
       0,
       false,
       false,
       {Rec("", DnsType::CNAME, 300, "later.example.test"),
        Rec("later.example.test", DnsType::A, 300, "198.51.100.1")}},
      {"chain32", 0x4242, 0, false, false, {Rec("", DnsType::CNAME, 300, "a.b")}},
      {"name255", 0x4242, 0, false, false, {Rec(name255, DnsType::A, 300, "192.0.2.55")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vector);
    const DnsResponse r = ParseVector(c.vector);
    EXPECT_EQ(r.Id, c.id);
    EXPECT_EQ(r.Rcode, c.rcode);
    EXPECT_EQ(r.Truncated, c.truncated);
    EXPECT_EQ(r.Authoritative, c.authoritative);
    // Whole records are compared, TTL included, and their number too, so a record that should have
    // been skipped fails the case. The TTL 0xFFFFFFFF among the cases must survive as an unsigned
    // value.
    EXPECT_EQ(r.Answers, c.answers);
  }
}

TEST(DnsParse, MalformedReplies) {
  // The exact message is checked, not just the throw, so that a vector cannot pass by failing at
  // some other check. Together with chain32 above, which must parse, chain33 pins the point where
  // following pointers stops.
  const std::pair<const char*, const char*> cases[] = {
      {"not_response", "Not a response"},
      {"chain33", "Compression loop"},
      {"self_loop", "Compression loop"},
      {"pointer_past_end", "Name runs past the end"},
      {"pointer_last_byte", "Truncated compression pointer"},
      {"label_type_40", "Unsupported label type"},
      {"label_type_80", "Unsupported label type"},
      {"label_past_end", "Label runs past the end"},
      {"name_no_end", "Name runs past the end"},
      {"answer_count_too_large", "Name runs past the end"},
      {"question_count_too_large", "Name runs past the end"},
      {"question_past_end", "Question runs past the end"},
      {"record_header_past_end", "Record header runs past the end"},
      {"record_data_past_end", "Record data runs past the end"},
      {"txt_past_end", "TXT string runs past the end"},
      {"name256", "Name too long"},
      {"name256_via_pointer", "Name too long"},
  };
  for (const auto& [vector, message] : cases) {
    SCOPED_TRACE(vector);
    EXPECT_EQ(ParseError(vector), message);
  }
}

TEST(DnsParse, ReadsOnlyTheGivenLength) {
  const Bytes full = Vectors().Read("cname_a_mx");
  // Every prefix of a good reply is either a smaller valid message or a format error, never a crash.
  for (std::size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, rather than a shorter length over the full buffer, lets a memory
    // checker notice a read past the end.
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(DnsMessageCodec::Parse(prefix.data(), prefix.size()), DnsFormatError) << n;
  }
  const Bytes header = Vectors().Read("header_only");
  // A DNS header has 12 octets, so 11 are too few. Here the buffer goes on past the given length,
  // and only that length tells the parser to stop.
  EXPECT_THROW(DnsMessageCodec::Parse(header.data(), 11), DnsFormatError);
}

TEST(DnsParse, RcodeNames) {
  // Codes 0 to 5 have names; 9 and 15 stand for those that fall back to RCODE and the number.
  const std::pair<int, const char*> cases[] = {{0, "NOERROR"}, {1, "FORMERR"}, {2, "SERVFAIL"}, {3, "NXDOMAIN"},
                                               {4, "NOTIMP"},  {5, "REFUSED"}, {9, "RCODE9"},   {15, "RCODE15"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(DnsMessageCodec::RcodeName(code), name);
  EXPECT_EQ(ParseVector("refused_rcode9").RcodeName(), "RCODE9");
}

TEST(DnsParse, TextForms) {
  // Truncated and Authoritative are left unset, so the expected text also relies on both being
  // false by default.
  DnsResponse r;
  r.Id = 7;
  r.Rcode = 3;
  r.Answers.push_back(Rec("a.test", DnsType::A, 5, "192.0.2.1"));
  EXPECT_EQ(r.ToString(),
            "DnsResponse { Id = 7, Rcode = 3, Truncated = False, Authoritative = False, Answers = [DnsRecord { Name = "
            "a.test, Type = A, Ttl = 5, Data = 192.0.2.1 }], RcodeName = NXDOMAIN }");
  // 99 matches no named type, and the text falls back to TYPE and the number instead of failing.
  EXPECT_EQ(DnsTypeName(static_cast<DnsType>(99)), "TYPE99");
}

// Replies to the question A other.site.test, written out with the test's own builder.
TEST(DnsParseReply, TakesOnlyTheAnswerToItsQuestionAndItsName) {
  using DnsTestSupport::Reply;
  // This query is used twice: Reply copies its id and question into each answer, and ParseReply
  // checks the answer against it.
  const Bytes query = DnsMessageCodec::BuildQuery(0x4242, "other.site.test", DnsType::A, 1232);
  using Kept = std::optional<std::vector<std::string>>;  // none: not a reply to this query
  struct Case {
    const char* what;
    Reply reply;
    // An empty list differs from none: the message is a reply to this query, but no record in it
    // belongs to the answer.
    Kept data;
  };
  const Case cases[] = {
      {"its own question", Reply(query).A("other.site.test", "10.0.0.1"), Kept{{"10.0.0.1"}}},
      {"the name in other letter cases", Reply(query).Question("OTHER.Site.TEST").A("Other.SITE.test", "10.0.0.1"),
       Kept{{"10.0.0.1"}}},
      {"another name", Reply(query).Question("evil.example").A("other.site.test", "10.0.0.0"), std::nullopt},
      {"a longer name", Reply(query).Question("other.site.test.evil").A("other.site.test", "10.0.0.0"),
       std::nullopt},
      {"no question", Reply(query).NoQuestion().A("other.site.test", "10.0.0.0"), std::nullopt},
      {"no question and no answer, NXDOMAIN", Reply(query, 3).NoQuestion(), std::nullopt},
      {"no question, REFUSED with a record", Reply(query, 5).NoQuestion().A("other.site.test", "10.0.0.0"),
       std::nullopt},
      // unbound's refusal of a client it does not serve: the header alone.
      {"the bare header of a refusal", Reply(query, 5).NoQuestion(), Kept{std::vector<std::string>{}}},
      {"the bare header of FORMERR", Reply(query, 1).NoQuestion(), Kept{std::vector<std::string>{}}},
      {"another type", Reply(query).Question("other.site.test", 28).A("other.site.test", "10.0.0.0"), std::nullopt},
      {"another class", Reply(query).Question("other.site.test", 1, 3).A("other.site.test", "10.0.0.0"),
       std::nullopt},
      {"a record of another owner",
       Reply(query).A("evil.example", "10.0.0.0").A("other.site.test", "10.0.0.1").A("site.test", "10.0.0.9"),
       Kept{{"10.0.0.1"}}},
      {"a record of another class", Reply(query).A("other.site.test", "10.0.0.0", 3).A("other.site.test", "10.0.0.1"),
       Kept{{"10.0.0.1"}}},
      {"the CNAME chain and nothing beside it",
       Reply(query)
           .Cname("other.site.test", "edge.cdn.test")
           .A("evil.example", "10.0.0.0")
           .Cname("EDGE.cdn.test", "e2.cdn.test")
           .A("e2.cdn.test", "10.0.0.2"),
       Kept{{"edge.cdn.test", "e2.cdn.test", "10.0.0.2"}}},
      {"the chain in any order, kept in wire order",
       Reply(query).A("e2.cdn.test", "10.0.0.2").Cname("edge.cdn.test", "e2.cdn.test").Cname("other.site.test",
                                                                                             "edge.cdn.test"),
       Kept{{"10.0.0.2", "e2.cdn.test", "edge.cdn.test"}}},
      {"a CNAME loop ends the chain",
       Reply(query).Cname("other.site.test", "a.test").Cname("a.test", "other.site.test").A("a.test", "10.0.0.3"),
       Kept{{"a.test", "other.site.test", "10.0.0.3"}}},
      {"a CNAME of another class leads nowhere",
       Reply(query).Cname("other.site.test", "edge.cdn.test", 3).A("edge.cdn.test", "10.0.0.0"), Kept{std::vector<std::string>{}}},
      {"a CNAME of another owner leads nowhere",
       Reply(query).Cname("evil.example", "edge.cdn.test").A("edge.cdn.test", "10.0.0.0"), Kept{std::vector<std::string>{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes wire = c.reply.Wire();
    const auto reply = DnsMessageCodec::ParseReply(wire.data(), wire.size(), query);
    // Must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(reply.has_value(), c.data.has_value());
    if (!reply) continue;
    EXPECT_EQ(reply->Id, 0x4242);
    std::vector<std::string> data;
    for (const auto& a : reply->Answers) data.push_back(a.Data);
    EXPECT_EQ(data, *c.data);
    // Parse alone still reads every record.
    EXPECT_EQ(reply->Rcode, DnsMessageCodec::Parse(wire.data(), wire.size()).Rcode);
  }
  // A chain is followed for 16 links: the 17th name's records are no answer.
  Reply longChain(query);
  std::string owner = "other.site.test";
  // Builds 17 CNAMEs: other.site.test to c1.test, c1.test to c2.test, and so on up to c16.test to
  // c17.test.
  for (int i = 1; i <= 17; ++i) {
    const std::string target = "c" + std::to_string(i) + ".test";
    longChain.Cname(owner, target);
    owner = target;
  }
  // One address on each side of the limit: c16.test is reached by the 16th link, c17.test would
  // need a 17th.
  longChain.A("c16.test", "10.0.0.16").A("c17.test", "10.0.0.17");
  const Bytes longWire = longChain.Wire();
  const auto followed = DnsMessageCodec::ParseReply(longWire.data(), longWire.size(), query);
  ASSERT_TRUE(followed);
  // The CNAMEs of the asked name and of c1 to c16 (whose own target is not followed), and
  // c16's address; c17's is left out.
  ASSERT_EQ(followed->Answers.size(), 18u);
  // Index 16 is the 17th CNAME. It is kept because its owner, c16.test, is on the chain, even
  // though its target is not looked up.
  EXPECT_EQ(followed->Answers[16].Data, "c17.test");
  EXPECT_EQ(followed->Answers.back().Data, "10.0.0.16");
  // A malformed reply to this question is still a format error.
  Bytes cut = Reply(query).A("other.site.test", "10.0.0.1").Wire();
  // Removes half of the four address octets while the record still announces four. The question is
  // intact and matches, so the result has to be an exception and not the empty optional that means
  // another query's reply.
  cut.resize(cut.size() - 2);
  EXPECT_THROW(DnsMessageCodec::ParseReply(cut.data(), cut.size(), query), DnsFormatError);
}

}  // namespace
