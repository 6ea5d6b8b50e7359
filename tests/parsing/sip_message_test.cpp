/*
 * Checks that a request record becomes the exact bytes of a SIP OPTIONS message with an SDP body,
 * or nothing when a field can't go in a header line. The tests start from one valid record and
 * change the fields they are about, so a failure points at that change. Expected messages are
 * spelled out line by line, which also fixes header order, line ends and body length. The port,
 * host and record-text helpers are tested on their own as well.
 */
#include "parsing/sip_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Halvorn::Client::Parsing {
namespace {

using boost::asio::ip::make_address;

// Returns a fresh valid record by value, so a test can change its copy freely. The values recur as
// literals in the expected messages and in the ToString test; change them together.
SipMessage::Request BaseRequest() {
  SipMessage::Request r;
  r.Server = make_address("198.51.100.7");
  r.ServerPort = 5060;
  r.Local = make_address("192.168.1.20");
  r.LocalPort = 54000;
  r.Token = "tok123";
  r.ProbeId = "0123456789abcdef";
  r.Branch = "z9hG4bK00112233445566778899";
  r.Tag = "a1b2c3d4e5f6";
  r.CallId = "0123456789abcdef01234567";
  r.UserAgent = "ZelvraCheck/1.0.2 (macOS 14.5 (23F79))";
  return r;
}

// Ends the last line too. An empty last element therefore gives the blank line between headers and
// body.
std::string Crlf(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

struct BuildCase {
  std::string name;
  SipMessage::Request request;
  std::string expected;
};

std::vector<BuildCase> BuildCases() {
  std::vector<BuildCase> cases;
  {
    // The body comes first because Content-Length is worked out from its size, final CRLF
    // included.
    const std::string body =
        Crlf({"v=0", "o=zelvracheck 1 1 IN IP4 192.168.1.20", "s=ZelvraCheck", "c=IN IP4 192.168.1.20", "t=0 0",
              "m=audio 54002 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=sendrecv"});
    cases.push_back(
        {"ipv4", BaseRequest(),
         Crlf({"OPTIONS sip:echo@198.51.100.7:5060 SIP/2.0",
               "Via: SIP/2.0/UDP 192.168.1.20:54000;branch=z9hG4bK00112233445566778899;rport", "Max-Forwards: 70",
               "From: <sip:zelvracheck@192.168.1.20>;tag=a1b2c3d4e5f6", "To: <sip:echo@198.51.100.7>",
               "Call-ID: 0123456789abcdef01234567@192.168.1.20", "CSeq: 1 OPTIONS",
               "Contact: <sip:zelvracheck@192.168.1.20:54000>", "X-Zelvra-Token: tok123",
               "X-Zelvra-Probe: 0123456789abcdef", "User-Agent: ZelvraCheck/1.0.2", "Accept: application/sdp",
               "Content-Type: application/sdp", "Content-Length: " + std::to_string(body.size()), ""}) +
             body});
  }
  {
    // IPv6 hosts take brackets in the SIP headers but stand bare in the SDP lines, and the zone %1
    // is gone from both. Local port 5061 is odd, so the media port is the very next number, 5062.
    auto r = BaseRequest();
    r.Server = make_address("2001:db8::7");
    r.ServerPort = 5062;
    r.Local = make_address("fe80::1%1");
    r.LocalPort = 5061;
    r.UserAgent = "ZelvraCheck/1.0";
    const std::string body = Crlf({"v=0", "o=zelvracheck 1 1 IN IP6 fe80::1", "s=ZelvraCheck", "c=IN IP6 fe80::1",
                                   "t=0 0", "m=audio 5062 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=sendrecv"});
    cases.push_back({"ipv6_zone_dropped", r,
                     Crlf({"OPTIONS sip:echo@[2001:db8::7]:5062 SIP/2.0",
                           "Via: SIP/2.0/UDP [fe80::1]:5061;branch=z9hG4bK00112233445566778899;rport",
                           "Max-Forwards: 70", "From: <sip:zelvracheck@[fe80::1]>;tag=a1b2c3d4e5f6",
                           "To: <sip:echo@[2001:db8::7]>", "Call-ID: 0123456789abcdef01234567@[fe80::1]",
                           "CSeq: 1 OPTIONS", "Contact: <sip:zelvracheck@[fe80::1]:5061>", "X-Zelvra-Token: tok123",
                           "X-Zelvra-Probe: 0123456789abcdef", "User-Agent: ZelvraCheck/1.0", "Accept: application/sdp",
                           "Content-Type: application/sdp", "Content-Length: " + std::to_string(body.size()), ""}) +
                         body});
  }
  return cases;
}

TEST(SipMessageTest, BuildsExactText) {
  for (const auto& c : BuildCases()) {
    SCOPED_TRACE(c.name);
    const auto text = SipMessage::BuildOptions(c.request);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(SipMessageTest, ContentLengthCountsBodyBytesWithNonAsciiAgent) {
  auto r = BaseRequest();
  // The agent is cut at the first blank, so the part in brackets drops out. The multi-byte
  // characters that stay are in a header and must not change the body length.
  r.UserAgent = "Zélvra✓Check/1.0 (macOS Sonoma – 14)";
  const auto text = SipMessage::BuildOptions(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\r\nUser-Agent: Zélvra✓Check/1.0\r\n"), std::string::npos);

  // The first blank line ends the headers; the body starts 4 bytes on, after both CRLFs.
  const auto split = text->find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string body = text->substr(split + 4);
  const std::string key = "\r\nContent-Length: ";
  const auto at = text->find(key);
  ASSERT_NE(at, std::string::npos);
  // Searching after the key skips the CRLF that the key itself begins with.
  const auto end = text->find("\r\n", at + key.size());
  EXPECT_EQ(text->substr(at + key.size(), end - at - key.size()), std::to_string(body.size()));
  EXPECT_TRUE(text->ends_with("a=sendrecv\r\n"));
  // Every line break is CRLF: no bare LF anywhere.
  for (std::size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == '\n') {
      EXPECT_EQ((*text)[i - 1], '\r') << "bare LF at " << i;
    }
  }
}

TEST(SipMessageTest, MediaPortTable) {
  // The expected port is the next even number above the local one if it lies within 1024 to 65534,
  // else 40000. So 5060 gives 5062, 65533 gives 65534, and 1021 gives 40000 because 1022 is too
  // low. 2147483647 has no 32-bit successor and takes 40000 too.
  const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
      {54000, 54002}, {5060, 5062}, {5061, 5062}, {65533, 65534}, {65534, 40000},      {65535, 40000},
      {1021, 40000},  {1022, 1024}, {0, 40000},   {-5, 40000},    {2147483647, 40000},
  };
  for (const auto& [local, media] : cases) {
    EXPECT_EQ(SipMessage::MediaPort(local), media) << "local port " << local;
    auto r = BaseRequest();
    r.LocalPort = local;
    // The message must follow the same rule, and an out-of-range local port such as -5 must not
    // stop it being built.
    const auto text = SipMessage::BuildOptions(r);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\r\nm=audio " + std::to_string(media) + " RTP/AVP 0\r\n"), std::string::npos)
        << "local port " << local;
  }
}

TEST(SipMessageTest, RefusesHeaderInjection) {
  struct Case {
    std::string name;
    void (*mutate)(SipMessage::Request&);
  };
  // U+0085 is a control character encoded as two bytes, so a test for low ASCII codes alone would
  // miss it. The explicit length 4 keeps the NUL and the c after it. A tab does not count as the
  // blank that ends the agent: that row is refused, not cut.
  const std::vector<Case> cases = {
      {"token_crlf", [](SipMessage::Request& r) { r.Token = "abc\r\nX-Evil: 1"; }},
      {"token_lf", [](SipMessage::Request& r) { r.Token = "abc\nX-Evil: 1"; }},
      {"token_nul", [](SipMessage::Request& r) { r.Token = std::string("ab\0c", 4); }},
      {"token_del", [](SipMessage::Request& r) { r.Token = "ab\x7f"; }},
      {"token_nel", [](SipMessage::Request& r) { r.Token = "ab\xc2\x85"; }},
      {"token_bad_utf8", [](SipMessage::Request& r) { r.Token = "ab\xff"; }},
      {"agent_word_cr", [](SipMessage::Request& r) { r.UserAgent = "Zelvra/1\rX-Evil: 1"; }},
      {"agent_word_tab", [](SipMessage::Request& r) { r.UserAgent = "Zelvra/1\t(x)"; }},
      {"branch_lf", [](SipMessage::Request& r) { r.Branch = "z9hG4bK\n"; }},
      {"tag_lf", [](SipMessage::Request& r) { r.Tag = "t\n"; }},
      {"callid_lf", [](SipMessage::Request& r) { r.CallId = "c\n"; }},
      {"probe_lf", [](SipMessage::Request& r) { r.ProbeId = "p\n"; }},
  };
  for (const auto& c : cases) {
    auto r = BaseRequest();
    c.mutate(r);
    EXPECT_FALSE(SipMessage::BuildOptions(r).has_value()) << c.name;
  }
  // Control characters after the first blank never reach the header, so they are harmless.
  auto r = BaseRequest();
  r.UserAgent = "ZelvraCheck/1.0 (os\r\nX-Evil: 1)";
  const auto text = SipMessage::BuildOptions(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("X-Evil"), std::string::npos);
}

TEST(SipMessageTest, HostTextTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.20", "192.168.1.20"},
      {"2001:db8:0:0:0:0:0:1", "[2001:db8::1]"},
      {"fe80::1%7", "[fe80::1]"},
      {"::1", "[::1]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SipMessage::HostText(make_address(in)), out) << in;
}

TEST(SipMessageTest, RequestRecordEqualityAndText) {
  const auto a = BaseRequest();
  auto b = BaseRequest();
  EXPECT_EQ(a, b);
  b.Tag = "other";
  EXPECT_NE(a, b);
  // The record text keeps the full agent, unlike the header, which has just its first word.
  EXPECT_EQ(SipMessage::ToString(a),
            "Request { Server = 198.51.100.7, ServerPort = 5060, Local = 192.168.1.20, LocalPort = 54000, "
            "Token = tok123, ProbeId = 0123456789abcdef, Branch = z9hG4bK00112233445566778899, "
            "Tag = a1b2c3d4e5f6, CallId = 0123456789abcdef01234567, "
            "UserAgent = ZelvraCheck/1.0.2 (macOS 14.5 (23F79)) }");
  // A scope id is written as its number, never looked up as an interface name.
  auto scoped = BaseRequest();
  scoped.Local = make_address("fe80::1%1");
  const auto text = SipMessage::ToString(scoped);
  // The comma in the search text proves that nothing follows the zone number.
  EXPECT_NE(text.find("Local = fe80::1%1, "), std::string::npos) << text;
}

}  // namespace
}  // namespace Halvorn::Client::Parsing
