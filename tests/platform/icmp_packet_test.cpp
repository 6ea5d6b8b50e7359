/*
 * Builds ICMP packets byte by byte and checks how they are decoded, matched to a sent echo request
 * and turned into a result. The small builders nest: Echo makes an ICMP message, V4 or V6 puts an
 * IP header in front, and Error quotes such a packet as a router would. TableOfMessages takes its
 * cases through DecodeV4 or DecodeV6, then Matches, then ToResult, and stops early when a message
 * is not ours. The other tests cover the encoder with its checksum and the matching rules for
 * datagram sockets, queued errors and link-local addresses.
 */
#include "platform/icmp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Halvorn::Client::Platform::IcmpPacket {
namespace {

using Bytes = std::vector<std::uint8_t>;
using asio::ip::make_address;

// The tag sits at the start of the echo payload and tells our probes from those of a program that
// happens to use the same identifier and sequence.
const Tag OurTag{0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18};
const Tag OtherTag{1, 2, 3, 4, 5, 6, 7, 8};

// Writes in network byte order, high byte first. The buffer must already reach at + 1, since
// nothing grows here.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// An IPv4 header (no options) in front of `body`.
Bytes V4(const char* src, const char* dst, std::uint8_t proto, const Bytes& body) {
  Bytes p(20 + body.size(), 0);
  // Version 4 and a header length of five 32-bit words, which is 20 bytes. The header checksum
  // stays zero, and the decoder is expected to accept that.
  p[0] = 0x45;
  Put16(p, 2, static_cast<std::uint16_t>(20 + body.size()));
  p[8] = 64;
  p[9] = proto;
  auto s = make_address(src).to_v4().to_bytes();
  auto d = make_address(dst).to_v4().to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  std::copy(body.begin(), body.end(), p.begin() + 20);
  return p;
}

// An IPv6 header in front of `body`.
Bytes V6(const char* src, const char* dst, std::uint8_t next, const Bytes& body) {
  Bytes p(40 + body.size(), 0);
  p[0] = 0x60;
  // Counts only the bytes after the 40-byte header, whereas the IPv4 length field above includes
  // its header.
  Put16(p, 4, static_cast<std::uint16_t>(body.size()));
  p[6] = next;
  p[7] = 64;
  auto s = make_address(src).to_v6().to_bytes();
  auto d = make_address(dst).to_v6().to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  std::copy(body.begin(), body.end(), p.begin() + 40);
  return p;
}

Bytes Echo(bool v6, bool reply, std::uint16_t id, std::uint16_t seq, const Tag& tag, std::size_t payload = 56) {
  Bytes b = EncodeEchoRequest(v6, id, seq, tag, payload);
  // Only the type byte changes, so an IPv4 reply keeps the checksum of the request; the table
  // still expects it to decode.
  if (reply) b[0] = v6 ? 129 : 0;
  return b;
}

// An ICMP error of `type`/`code` whose body quotes `quoted`; `word` fills bytes 4-7.
Bytes Error(std::uint8_t type, std::uint8_t code, std::uint32_t word, const Bytes& quoted) {
  Bytes b(8 + quoted.size(), 0);
  b[0] = type;
  b[1] = code;
  // For the too-big errors this word carries the MTU: 1492 is 0x05d4, so bytes 6 and 7 become 05
  // and d4.
  b[4] = static_cast<std::uint8_t>(word >> 24);
  b[5] = static_cast<std::uint8_t>(word >> 16);
  b[6] = static_cast<std::uint8_t>(word >> 8);
  b[7] = static_cast<std::uint8_t>(word);
  std::copy(quoted.begin(), quoted.end(), b.begin() + 8);
  return b;
}

// A fragment header (next header, byte offset) in front of `body`.
Bytes Fragment(std::uint8_t next, std::uint16_t offset, const Bytes& body) {
  Bytes b(8 + body.size(), 0);
  b[0] = next;
  // The offset is stored in units of 8 bytes above three low bits, the lowest of which says that
  // more fragments follow: 1448 gives 181 << 3 | 1 = 1449.
  Put16(b, 2, static_cast<std::uint16_t>(offset / 8 << 3 | 1));
  std::copy(body.begin(), body.end(), b.begin() + 8);
  return b;
}

Bytes Cut(Bytes b, std::size_t n) {
  // Shortens the copy taken by value, so ours and ours6 stay whole for the other cases.
  b.resize(n);
  return b;
}

constexpr std::uint16_t Id = 0x4d2, Seq = 77;

struct Case {
  std::string Name;
  bool V6;
  bool WithIpHeader;  // IPv4 only: a raw socket's bytes
  Bytes Packet;
  // The sender as handed to Matches, which is the sole source address for packets without an IP
  // header.
  std::string From;
  std::optional<EchoStatus> Expect;  // none: not ours (or not decodable)
  // Left out means that the result must carry no MTU, as for a fragmentation-needed error whose
  // field is 0.
  std::optional<std::int32_t> Mtu = std::nullopt;
};

std::vector<Case> Cases() {
  const char* me = "10.13.1.2";
  // The two target addresses are repeated in TableOfMessages and must be kept equal there.
  const char* target = "10.13.3.2";
  const char* router = "10.13.2.1";
  const char* me6 = "fd13:1::2";
  const char* target6 = "fd13:3::2";
  const char* router6 = "fd13:2::1";
  // The request as an error quotes it: 20 bytes of IP header, 8 of ICMP header, then the payload
  // with the tag. Cut to 28 it still shows identifier and sequence and is accepted without a tag;
  // cut to 24 it has lost both and is refused.
  auto ours = V4(me, target, 1, Echo(false, false, Id, Seq, OurTag));
  // Cut to 44, this leaves 4 bytes after the 40-byte IPv6 header, too few to reach the identifier.
  auto ours6 = V6(me6, target6, 58, Echo(true, false, Id, Seq, OurTag));
  // Cases without a status must not match, be it for the identifier, sequence, tag, sender, quoted
  // destination, protocol or length. A quoted IPv6 packet is followed through a fragment header
  // only at offset 0, where the ICMP header sits; a later fragment, or a next header of 0, is
  // turned down.
  return {
      {"v4 reply", false, true, V4(target, me, 1, Echo(false, true, Id, Seq, OurTag)), target, EchoStatus::Reply},
      {"v4 reply without IP header (datagram)", false, false, Echo(false, true, Id, Seq, OurTag), target,
       EchoStatus::Reply},
      {"v4 reply with a short payload", false, true, V4(target, me, 1, Echo(false, true, Id, Seq, OurTag, 3)), target,
       EchoStatus::Reply},
      {"v4 reply, other identifier", false, true, V4(target, me, 1, Echo(false, true, Id + 1, Seq, OurTag)), target,
       std::nullopt},
      {"v4 reply, other sequence", false, true, V4(target, me, 1, Echo(false, true, Id, Seq + 1, OurTag)), target,
       std::nullopt},
      {"v4 reply to another program with our id and sequence", false, true,
       V4(target, me, 1, Echo(false, true, Id, Seq, OtherTag)), target, std::nullopt},
      {"v4 reply from another host", false, true, V4("10.13.3.4", me, 1, Echo(false, true, Id, Seq, OurTag)),
       "10.13.3.4", std::nullopt},
      {"v4 our own request looped back", false, true, V4(me, target, 1, Echo(false, false, Id, Seq, OurTag)), me,
       std::nullopt},
      {"v4 time exceeded quoting ours", false, true, V4(router, me, 1, Error(11, 0, 0, ours)), router,
       EchoStatus::TimeExceeded},
      {"v4 time exceeded quoting only 8 bytes of ours", false, true, V4(router, me, 1, Error(11, 0, 0, Cut(ours, 28))),
       router, EchoStatus::TimeExceeded},
      {"v4 time exceeded quoting someone else's echo", false, true,
       V4(router, me, 1, Error(11, 0, 0, V4(me, target, 1, Echo(false, false, 999, Seq, OtherTag)))), router,
       std::nullopt},
      {"v4 time exceeded quoting another program's echo with our id and sequence", false, true,
       V4(router, me, 1, Error(11, 0, 0, V4(me, target, 1, Echo(false, false, Id, Seq, OtherTag)))), router,
       std::nullopt},
      {"v6 too big quoting another program's echo with our id and sequence", true, false,
       Error(2, 0, 1492, V6(me6, target6, 58, Echo(true, false, Id, Seq, OtherTag))), router6, std::nullopt},
      {"v4 time exceeded quoting our id and sequence toward another host", false, true,
       V4(router, me, 1, Error(11, 0, 0, V4(me, "10.13.3.9", 1, Echo(false, false, Id, Seq, OurTag)))), router,
       std::nullopt},
      {"v4 time exceeded quoting a UDP probe", false, true,
       V4(router, me, 1, Error(11, 0, 0, V4(me, target, 17, Bytes{0x82, 0x9a, 0x82, 0x9b, 0, 8, 0, 0}))), router,
       std::nullopt},
      {"v4 time exceeded with the quote cut inside the ICMP header", false, true,
       V4(router, me, 1, Error(11, 0, 0, Cut(ours, 24))), router, std::nullopt},
      {"v4 fragmentation needed, MTU 1492", false, true, V4(router, me, 1, Error(3, 4, 1492, ours)), router,
       EchoStatus::TooBig, 1492},
      {"v4 fragmentation needed without an MTU", false, true, V4(router, me, 1, Error(3, 4, 0, ours)), router,
       EchoStatus::TooBig},
      {"v4 host unreachable", false, true, V4(router, me, 1, Error(3, 1, 0, ours)), router, EchoStatus::Unreachable},
      {"v4 error without IP header (datagram)", false, false, Error(11, 0, 0, ours), router, EchoStatus::TimeExceeded},
      {"v4 redirect", false, true, V4(router, me, 1, Error(5, 1, 0, ours)), router, std::nullopt},
      {"v4 not ICMP at all", false, true, V4(target, me, 17, Echo(false, true, Id, Seq, OurTag)), target, std::nullopt},
      {"v4 truncated header", false, true, Cut(V4(target, me, 1, Echo(false, true, Id, Seq, OurTag)), 25), target,
       std::nullopt},
      {"v4 empty", false, true, Bytes{}, target, std::nullopt},
      {"v6 reply", true, false, Echo(true, true, Id, Seq, OurTag), target6, EchoStatus::Reply},
      {"v6 reply, other identifier", true, false, Echo(true, true, Id ^ 0x100, Seq, OurTag), target6, std::nullopt},
      {"v6 reply to another program", true, false, Echo(true, true, Id, Seq, OtherTag), target6, std::nullopt},
      {"v6 reply from another host", true, false, Echo(true, true, Id, Seq, OurTag), "fd13:3::4", std::nullopt},
      {"v6 our own request", true, false, Echo(true, false, Id, Seq, OurTag), me6, std::nullopt},
      {"v6 packet too big, MTU 1492", true, false, Error(2, 0, 1492, ours6), router6, EchoStatus::TooBig, 1492},
      {"v6 hop limit exceeded", true, false, Error(3, 0, 0, ours6), router6, EchoStatus::TimeExceeded},
      {"v6 address unreachable", true, false, Error(1, 3, 0, ours6), router6, EchoStatus::Unreachable},
      {"v6 time exceeded quoting someone else's echo", true, false,
       Error(3, 0, 0, V6(me6, target6, 58, Echo(true, false, Id, Seq + 9, OtherTag))), router6, std::nullopt},
      {"v6 time exceeded quoting ours toward another host", true, false,
       Error(3, 0, 0, V6(me6, "fd13:3::9", 58, Echo(true, false, Id, Seq, OurTag))), router6, std::nullopt},
      {"v6 quoted packet with an extension header", true, false,
       Error(3, 0, 0, V6(me6, target6, 0, Echo(true, false, Id, Seq, OurTag))), router6, std::nullopt},
      {"v6 too big quoting the first fragment of ours", true, false,
       Error(2, 0, 1492, V6(me6, target6, 44, Fragment(58, 0, Echo(true, false, Id, Seq, OurTag)))), router6,
       EchoStatus::TooBig, 1492},
      {"v6 too big quoting a later fragment", true, false,
       Error(2, 0, 1492, V6(me6, target6, 44, Fragment(58, 1448, Echo(true, false, Id, Seq, OurTag)))), router6,
       std::nullopt},
      {"v6 quote cut short", true, false, Error(3, 0, 0, Cut(ours6, 44)), router6, std::nullopt},
      {"v6 neighbour advertisement", true, false, Bytes{136, 0, 0, 0, 0, 0, 0, 0, 1, 2}, router6, std::nullopt},
  };
}

TEST(IcmpPacketTest, TableOfMessages) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.Name);
    auto from = make_address(c.From);
    auto message = c.V6 ? DecodeV6(c.Packet) : DecodeV4(c.Packet, c.WithIpHeader);
    Expected expected;
    expected.Target = make_address(c.V6 ? "fd13:3::2" : "10.13.3.2");
    expected.Id = Id;
    expected.Sequence = Seq;
    expected.PayloadTag = OurTag;
    // A packet that does not decode yields no message and counts as no match, the same as a
    // message meant for someone else.
    bool matched = message && Matches(*message, from, expected);
    ASSERT_EQ(matched, c.Expect.has_value());
    if (!matched) continue;
    auto result = ToResult(*message, from);
    EXPECT_EQ(result.Status, *c.Expect);
    ASSERT_TRUE(result.From);
    EXPECT_EQ(*result.From, from);
    EXPECT_EQ(result.Mtu, c.Mtu);
  }
}

TEST(IcmpPacketTest, ChecksumOfTheRfcExampleAndOfEveryRequest) {
  // RFC 1071's example sums to 0xddf2; the checksum is its complement.
  Bytes rfc{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(Checksum(rfc), 0x220d);
  EXPECT_EQ(Checksum(Bytes{0xff}), 0x00ff);  // an odd byte counts as the high half
  // The sizes fall below, at and above the 8-byte tag and include odd ones, where the last byte is
  // padded for the sum. 1472 fills a 1500-byte packet after 20 bytes of IP and 8 of ICMP header.
  for (std::size_t payload : {0u, 1u, 7u, 8u, 55u, 56u, 1472u}) {
    auto p = EncodeEchoRequest(false, 0xbeef, 0x1234, OurTag, payload);
    ASSERT_EQ(p.size(), 8 + payload);
    EXPECT_EQ(Checksum(p), 0) << payload;  // a correct checksum sums to zero
  }
}

TEST(IcmpPacketTest, RequestLayout) {
  // Four different byte values show the byte order of identifier and sequence.
  auto v4 = EncodeEchoRequest(false, 0x0102, 0x0304, OurTag, 12);
  EXPECT_EQ(v4[0], 8);
  EXPECT_EQ(v4[1], 0);
  EXPECT_EQ((Bytes{v4[4], v4[5], v4[6], v4[7]}), (Bytes{1, 2, 3, 4}));
  EXPECT_TRUE(std::equal(OurTag.begin(), OurTag.end(), v4.begin() + 8));
  // A payload of 4 is shorter than the tag, so only the tag's first four bytes are sent, and the
  // packet is 8 + 4 = 12 bytes long.
  auto v6 = EncodeEchoRequest(true, 1, 2, OurTag, 4);
  EXPECT_EQ(v6[0], 128);
  EXPECT_EQ(v6[2], 0);  // the kernel fills the ICMPv6 checksum
  EXPECT_EQ(v6[3], 0);
  EXPECT_EQ(v6.size(), 12u);
  EXPECT_TRUE(std::equal(OurTag.begin(), OurTag.begin() + 4, v6.begin() + 8));
}

TEST(IcmpPacketTest, DatagramSocketsNeedNoTag) {
  // The kernel matched the identifier already; the tag is still compared when asked.
  auto message = DecodeV4(Echo(false, true, Id, Seq, OtherTag), false);
  ASSERT_TRUE(message);
  // The last field is CheckTag. With it off, a reply holding OtherTag still matches on target,
  // identifier and sequence.
  Expected expected{make_address("10.13.3.2"), Id, Seq, OurTag, false};
  EXPECT_TRUE(Matches(*message, make_address("10.13.3.2"), expected));
  expected.CheckTag = true;
  EXPECT_FALSE(Matches(*message, make_address("10.13.3.2"), expected));
}

TEST(IcmpPacketTest, QueuedErrorsMustQuoteOurRequestToOurTarget) {
  // A datagram socket's error queue: the kernel matched the identifier only. The queued bytes
  // are the quoted request as the error carried it; the name is where that request went.
  const auto target4 = make_address("10.13.3.2");
  const auto target6 = make_address("fd13:3::2");
  struct Case {
    const char* Name;
    Bytes Quoted;
    std::optional<asio::ip::address> Destination;
    asio::ip::address Target;
    bool Expect;
  };
  // These quotes start at the ICMP header with no IP header before it, so the destination has to
  // come separately; without one nothing matches.
  const Bytes ours4 = Echo(false, false, Id, Seq, OurTag);
  const Bytes ours6 = Echo(true, false, Id, Seq, OurTag);
  // The 8 header bytes are the least that is accepted. A quote of 11 bytes holds just 3 bytes of
  // the tag and still matches, but a complete tag that differs is refused even though CheckTag is
  // false below.
  const std::vector<Case> cases{
      {"ours", ours4, target4, target4, true},
      {"ours over IPv6", ours6, target6, target6, true},
      {"ours, quote cut to the header", Bytes(ours4.begin(), ours4.begin() + 8), target4, target4, true},
      {"ours, quote cut inside the tag", Bytes(ours4.begin(), ours4.begin() + 11), target4, target4, true},
      {"a request to another destination", ours4, make_address("203.0.113.99"), target4, false},
      {"IPv6: to another destination", ours6, make_address("2001:db8:113::99"), target6, false},
      {"no destination given", ours4, std::nullopt, target4, false},
      {"another sequence", Echo(false, false, Id, Seq + 0x8000, OurTag), target4, target4, false},
      {"another program's tag", Echo(false, false, Id, Seq, OtherTag), target4, target4, false},
      {"shorter than an ICMP header", Bytes(ours4.begin(), ours4.begin() + 7), target4, target4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Expected expected{c.Target, Id, Seq, OurTag, false};
    EXPECT_EQ(QueuedErrorMatches(c.Quoted, c.Destination, expected), c.Expect);
  }
}

TEST(IcmpPacketTest, LinkLocalRepliesMatchWhateverTheScope) {
  auto message = DecodeV6(Echo(true, true, Id, Seq, OurTag));
  ASSERT_TRUE(message);
  auto target = make_address("fe80::1");
  // The same address bytes with scope 3. Asio's own comparison includes the scope, so a plain ==
  // would reject this reply.
  auto from = asio::ip::address_v6(target.to_v6().to_bytes(), 3);
  Expected expected{target, Id, Seq, OurTag, true};
  EXPECT_TRUE(Matches(*message, from, expected));
  // An IPv4-mapped IPv6 address is not taken for the IPv4 host it embeds.
  EXPECT_FALSE(SameHost(make_address("10.0.0.1"), make_address("::ffff:10.0.0.1")));
}

}  // namespace
}  // namespace Halvorn::Client::Platform::IcmpPacket
