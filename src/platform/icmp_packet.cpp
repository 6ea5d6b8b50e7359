/*
 * Builds ICMP echo requests and turns received bytes back into results, without touching a socket.
 * DecodeV4 and DecodeV6 make a Message from a reply, or from an error and the request quoted in
 * it; Matches then compares it with what the echo expects, and ToResult makes the outcome.
 * QueuedErrorMatches does the comparison for errors from a socket's error queue. Helpers such as
 * Be16 and V4At check no bounds, so their callers must test the length first.
 */
#include "platform/icmp_packet.h"

#include <algorithm>

namespace Halvorn::Client::Platform::IcmpPacket {

namespace {

constexpr std::uint8_t V4EchoReply = 0, V4Unreachable = 3, V4EchoRequest = 8, V4TimeExceeded = 11;
constexpr std::uint8_t V4FragmentationNeeded = 4;
constexpr std::uint8_t V6Unreachable = 1, V6TooBig = 2, V6TimeExceeded = 3, V6EchoRequest = 128, V6EchoReply = 129;
constexpr std::uint8_t ProtoIcmp = 1, ProtoIcmpV6 = 58, ProtoFragment = 44;
constexpr std::size_t IcmpHeader = 8, V6Header = 40, FragmentHeader = 8;

std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The IPv4 header at the start of `b`: its length, when it is a plausible one.
std::optional<std::size_t> V4HeaderLength(std::span<const std::uint8_t> b) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return std::nullopt;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24, with options.
  std::size_t length = static_cast<std::size_t>(b[0] & 0x0f) * 4;
  if (length < 20 || length > b.size()) return std::nullopt;
  return length;
}

asio::ip::address V4At(std::span<const std::uint8_t> b, std::size_t at) {
  asio::ip::address_v4::bytes_type a;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 4, a.begin());
  return asio::ip::address_v4(a);
}

asio::ip::address V6At(std::span<const std::uint8_t> b, std::size_t at) {
  asio::ip::address_v6::bytes_type a;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 16, a.begin());
  return asio::ip::address_v6(a);
}

// What an error says of the echo request it quotes (`icmp`: from its ICMP header on).
Message QuotedEcho(std::span<const std::uint8_t> icmp, Kind kind, asio::ip::address target) {
  Message m;
  m.Type = kind;
  m.Id = Be16(icmp, 4);
  m.Sequence = Be16(icmp, 6);
  m.QuotedTarget = std::move(target);
  // Empty when the router quoted nothing past the 8-byte ICMP header; the tag comparison then has
  // nothing to compare and passes.
  m.Payload.assign(icmp.begin() + IcmpHeader, icmp.end());
  return m;
}

// The quoted packet of an IPv4 error: it must be an ICMP echo request of ours in form.
std::optional<Message> QuotedV4(std::span<const std::uint8_t> quoted, Kind kind) {
  auto header = V4HeaderLength(quoted);
  // The header check comes first: it proves at least 20 bytes, which the reads at 9 and 16 rely
  // on.
  if (!header || quoted[9] != ProtoIcmp || quoted.size() < *header + IcmpHeader) return std::nullopt;
  auto icmp = quoted.subspan(*header);
  if (icmp[0] != V4EchoRequest) return std::nullopt;
  return QuotedEcho(icmp, kind, V4At(quoted, 16));
}

std::optional<Message> QuotedV6(std::span<const std::uint8_t> quoted, Kind kind) {
  if (quoted.size() < V6Header + IcmpHeader || (quoted[0] >> 4) != 6) return std::nullopt;
  std::size_t at = V6Header;
  std::uint8_t next = quoted[6];
  // Our stack fragments a large request when fragments are allowed; a router too small for
  // a fragment quotes it. Only the first fragment holds the echo header.
  if (next == ProtoFragment) {
    // The low three bits are flags, the rest is the offset in units of 8 bytes: 0x0001 is a first
    // fragment with more to come, while 0x05a9 lies at 181 * 8 = 1448 and is turned away.
    if (quoted.size() < V6Header + FragmentHeader + IcmpHeader || (Be16(quoted, V6Header + 2) >> 3) != 0)
      return std::nullopt;
    next = quoted[V6Header];
    at += FragmentHeader;
  }
  // No other extension header ever precedes our requests.
  if (next != ProtoIcmpV6) return std::nullopt;
  auto icmp = quoted.subspan(at);
  if (icmp[0] != V6EchoRequest) return std::nullopt;
  return QuotedEcho(icmp, kind, V6At(quoted, 24));
}

}  // namespace

// The Internet checksum: 16-bit big-endian words are summed, carries folded back in and the result
// inverted. The bytes 08 00 00 00 12 34 00 01 sum to 0x1a35 and give 0xe5ca. An odd last byte
// counts as the high half of a word.
std::uint16_t Checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::vector<std::uint8_t> EncodeEchoRequest(bool v6, std::uint16_t id, std::uint16_t sequence, const Tag& tag,
                                            std::size_t payloadBytes) {
  // The zeros matter: the checksum field must be 0 while Checksum runs over the packet.
  std::vector<std::uint8_t> p(IcmpHeader + payloadBytes, 0);
  p[0] = v6 ? V6EchoRequest : V4EchoRequest;
  p[4] = static_cast<std::uint8_t>(id >> 8);
  p[5] = static_cast<std::uint8_t>(id);
  p[6] = static_cast<std::uint8_t>(sequence >> 8);
  p[7] = static_cast<std::uint8_t>(sequence);
  // A payload shorter than the tag carries only the tag's first bytes, which is why
  // TagPrefixMatches compares a prefix.
  std::size_t tagged = std::min(payloadBytes, tag.size());
  std::copy_n(tag.begin(), tagged, p.begin() + IcmpHeader);
  // The rest counts up, as the usual tools fill it; a router that corrupts it shows.
  for (std::size_t i = tagged; i < payloadBytes; ++i) p[IcmpHeader + i] = static_cast<std::uint8_t>(i);
  // The ICMPv6 checksum also covers the IP addresses and is filled in by the kernel, so the field
  // stays 0.
  if (!v6) {
    std::uint16_t sum = Checksum(p);
    p[2] = static_cast<std::uint8_t>(sum >> 8);
    p[3] = static_cast<std::uint8_t>(sum);
  }
  return p;
}

Kind ClassifyError(bool v6, std::uint8_t type, std::uint8_t code) {
  if (v6) {
    switch (type) {
      case V6Unreachable: return Kind::Unreachable;
      case V6TooBig: return Kind::TooBig;
      case V6TimeExceeded: return Kind::TimeExceeded;
      default: return Kind::Other;
    }
  }
  switch (type) {
    // IPv4 has no separate type for a packet that is too big: type 3 with code 4 is TooBig, with
    // code 1 Unreachable.
    case V4Unreachable: return code == V4FragmentationNeeded ? Kind::TooBig : Kind::Unreachable;
    case V4TimeExceeded: return Kind::TimeExceeded;
    default: return Kind::Other;
  }
}

// An echo reply's identifier, sequence and payload (the same layout in both families).
Message EchoReplyOf(std::span<const std::uint8_t> icmp) {
  Message m;
  m.Type = Kind::EchoReply;
  m.Id = Be16(icmp, 4);
  m.Sequence = Be16(icmp, 6);
  m.Payload.assign(icmp.begin() + IcmpHeader, icmp.end());
  return m;
}

std::optional<Message> DecodeV4(std::span<const std::uint8_t> bytes, bool withIpHeader) {
  auto icmp = bytes;
  if (withIpHeader) {
    auto header = V4HeaderLength(bytes);
    if (!header || bytes[9] != ProtoIcmp) return std::nullopt;
    icmp = bytes.subspan(*header);
  }
  if (icmp.size() < IcmpHeader) return std::nullopt;
  std::uint8_t type = icmp[0];
  if (type == V4EchoReply) return EchoReplyOf(icmp);
  Kind kind = ClassifyError(false, type, icmp[1]);
  // This drops echo requests as well, including our own when they are seen on the loopback.
  if (kind == Kind::Other) return std::nullopt;
  auto m = QuotedV4(icmp.subspan(IcmpHeader), kind);
  if (m && kind == Kind::TooBig) {
    // The next-hop MTU sits in bytes 6 and 7 of the error's header; older routers leave it 0, and
    // Mtu then stays empty.
    std::uint16_t mtu = Be16(icmp, 6);
    if (mtu != 0) m->Mtu = mtu;
  }
  return m;
}

std::optional<Message> DecodeV6(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < IcmpHeader) return std::nullopt;
  std::uint8_t type = bytes[0];
  if (type == V6EchoReply) return EchoReplyOf(bytes);
  Kind kind = ClassifyError(true, type, bytes[1]);
  if (kind == Kind::Other) return std::nullopt;
  auto m = QuotedV6(bytes.subspan(IcmpHeader), kind);
  if (m && kind == Kind::TooBig) {
    std::uint32_t mtu = Be32(bytes, 4);
    // A value over 0x7fffffff would not fit the signed field, so it counts as unknown.
    if (mtu != 0 && mtu <= 0x7fffffffu) m->Mtu = static_cast<std::int32_t>(mtu);
  }
  return m;
}

bool SameHost(const asio::ip::address& a, const asio::ip::address& b) {
  if (a.is_v4() && b.is_v4()) return a == b;
  // Leaves out the scope id: a quoted packet carries none, so a target fe80::1%2 must equal
  // fe80::1.
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return false;
}

namespace {

// The tag as far as the payload (or the quoted part of it) goes.
bool TagPrefixMatches(std::span<const std::uint8_t> payload, const Tag& tag) {
  std::size_t n = std::min(payload.size(), tag.size());
  return std::equal(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n), tag.begin());
}

bool TagMatches(const Message& message, const Expected& expected) {
  return !expected.CheckTag || TagPrefixMatches(message.Payload, expected.PayloadTag);
}

}  // namespace

bool QueuedErrorMatches(std::span<const std::uint8_t> quoted, const std::optional<asio::ip::address>& destination,
                        const Expected& expected) {
  // The identifier is not compared, because the kernel replaced the one we encoded and queues only
  // this socket's errors.
  if (quoted.size() < IcmpHeader || Be16(quoted, 6) != expected.Sequence) return false;
  if (!destination || !SameHost(*destination, expected.Target)) return false;
  return TagPrefixMatches(quoted.subspan(IcmpHeader), expected.PayloadTag);
}

bool Matches(const Message& message, const asio::ip::address& from, const Expected& expected) {
  if (message.Id != expected.Id || message.Sequence != expected.Sequence) return false;
  // A reply must come from the target itself; an error may come from a router on the way, so there
  // the quoted destination is compared instead.
  switch (message.Type) {
    case Kind::EchoReply: return SameHost(from, expected.Target) && TagMatches(message, expected);
    case Kind::TimeExceeded:
    case Kind::TooBig:
    case Kind::Unreachable:
      return message.QuotedTarget && SameHost(*message.QuotedTarget, expected.Target) && TagMatches(message, expected);
    default: return false;
  }
}

// Expects a message that passed Matches. RttMs stays empty here; Pending::Deliver sets it.
EchoResult ToResult(const Message& message, const asio::ip::address& from) {
  EchoResult r;
  r.From = from;
  switch (message.Type) {
    case Kind::EchoReply: r.Status = EchoStatus::Reply; break;
    case Kind::TimeExceeded: r.Status = EchoStatus::TimeExceeded; break;
    case Kind::TooBig:
      r.Status = EchoStatus::TooBig;
      r.Mtu = message.Mtu;
      break;
    case Kind::Unreachable: r.Status = EchoStatus::Unreachable; break;
    default: r.Status = EchoStatus::Failed; break;
  }
  return r;
}

}  // namespace Halvorn::Client::Platform::IcmpPacket
