#pragma once
// ICMP and ICMPv6 echo messages as bytes: building a request, reading what comes back, and
// deciding whether an answer belongs to a given request. Pure functions, no sockets, so the
// engine's matching is tested from captured packets.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/icmp_echo.h"

namespace Halvorn::Client::Platform::IcmpPacket {

// The first bytes of every request's payload: the engine's random tag, so that an
// answer to another program's request with the same identifier and sequence is not taken.
using Tag = std::array<std::uint8_t, 8>;

// The Internet checksum (RFC 1071) over `bytes`.
std::uint16_t Checksum(std::span<const std::uint8_t> bytes);

// An echo request: type 8 (ICMP) or 128 (ICMPv6), the identifier and sequence, then
// `payloadBytes` of payload that start with the tag (cut short when the payload is
// smaller). The ICMP checksum is filled in; the ICMPv6 one stays 0 (the kernel computes
// it over the pseudo header).
std::vector<std::uint8_t> EncodeEchoRequest(bool v6, std::uint16_t id, std::uint16_t sequence, const Tag& tag,
                                            std::size_t payloadBytes);

enum class Kind { EchoReply, EchoRequest, TimeExceeded, TooBig, Unreachable, Other };

// What one received ICMP message says about an echo request.
struct Message {
  Kind Type = Kind::Other;
  std::uint16_t Id = 0;                           // the echo's, or the quoted echo's for an error
  std::uint16_t Sequence = 0;                     // likewise
  std::optional<std::int32_t> Mtu;                // TooBig: the reported next-hop MTU, when not 0
  std::optional<asio::ip::address> QuotedTarget;  // errors: the destination of the quoted packet
  std::vector<std::uint8_t> Payload;              // the echo's payload, or as much of it as an error quotes
};

// How an error's ICMP type and code read (also for the kernel's error queue).
Kind ClassifyError(bool v6, std::uint8_t type, std::uint8_t code);

// Reads one ICMP message for IPv4. `withIpHeader`: the bytes start with the IP header (a
// raw socket), else with the ICMP header (a datagram socket). None for anything that is not
// an echo reply or an error quoting an ICMP echo request (other protocols, short or
// malformed packets, echo requests, redirects).
std::optional<Message> DecodeV4(std::span<const std::uint8_t> bytes, bool withIpHeader);
// Reads one ICMPv6 message (the kernel strips the IPv6 header on both kinds of socket).
std::optional<Message> DecodeV6(std::span<const std::uint8_t> bytes);

// The request a received message is matched against.
struct Expected {
  asio::ip::address Target;
  std::uint16_t Id = 0;
  std::uint16_t Sequence = 0;
  Tag PayloadTag{};
  bool CheckTag = true;  // a datagram socket's kernel already matched the identifier
};

// Whether `message`, received from `from`, answers `expected`: identifier and sequence
// equal; a reply must come from the target, an error must quote a packet addressed to the
// target; both carry the tag as far as their payload (or its quoted part) goes.
bool Matches(const Message& message, const asio::ip::address& from, const Expected& expected);

// Whether an error that a datagram socket queued is about `expected`. The kernel matched
// only the identifier; `quoted` is the request as the error quotes it (ICMP header first)
// and `destination` the address the quoted request went to (the name the kernel gives the
// queued error). Sequence, destination and the tag as far as the quote goes must be ours,
// or a forged error about a packet to somewhere else would be taken.
bool QueuedErrorMatches(std::span<const std::uint8_t> quoted, const std::optional<asio::ip::address>& destination,
                        const Expected& expected);

// The echo's outcome for a matching message.
EchoResult ToResult(const Message& message, const asio::ip::address& from);

// Two addresses are the same host, scope ids aside (a link-local reply carries the
// interface index, the target may not).
bool SameHost(const asio::ip::address& a, const asio::ip::address& b);

}  // namespace Halvorn::Client::Platform::IcmpPacket
