#pragma once
// What the check server says: its observations, findings and exchange bodies.
#include <cstdint>
#include <optional>
#include <string>

#include "contract/field_types.h"
#include "contract/instant.h"
#include "contract/measurement_records.h"

namespace Halvorn::Contracts {

// One address from which the check server saw this computer.
struct ObservedAddress {
  Text Address{""};
  std::int32_t IpVersion = 0;
  Text ReverseDns;
  Text Prefix;
  std::optional<std::int32_t> Asn;
  Text Holder;
  Text Country;
  Text City;

  bool operator==(const ObservedAddress&) const = default;
};

// One resolver that asked the server's name servers for a test name.
struct ResolverSeen {
  Text Address{""};
  std::int32_t IpVersion = 0;
  std::optional<std::int32_t> Asn;
  Text Holder;
  Text Country;
  Text ReverseDns;
  Text Service;

  bool operator==(const ResolverSeen&) const = default;
};

// One test query as it reached the server.
struct DnsQuerySeen {
  Text Name{""};
  Text Type{""};
  Text Resolver{""};
  Text Transport{"udp"};
  std::optional<std::int32_t> EdnsSize;
  bool DnssecOk = false;
  Text Ecs;
  bool Truncated = false;
  Instant AtUtc;

  bool operator==(const DnsQuerySeen&) const = default;
};

// What the server's DNS test zone saw of one DNS token (root body of "/v1/dns/").
struct DnsProbeResult {
  Text Token{""};
  Text Zone{""};
  List<ResolverSeen> Resolvers{std::in_place};
  List<DnsQuerySeen> Queries{std::in_place};

  bool operator==(const DnsProbeResult&) const = default;
};

// One SIP test message as the server received it.
struct SipProbeReceived {
  Text ProbeId{""};
  std::int32_t ServerPort = 0;
  Text SourceAddress{""};
  std::int32_t SourcePort = 0;
  Text Request{""};
  Instant AtUtc;

  bool operator==(const SipProbeReceived&) const = default;
};

// One finding of the server's analysis.
struct ReportFinding {
  Text Code{""};
  Text Severity{"info"};
  Text Area{""};
  Text Title{""};
  Text Detail;
  Text ObservedBy{"server"};
  std::optional<StringMap> Values{std::in_place};

  bool operator==(const ReportFinding&) const = default;
};

// The body of the website request to the server (root).
struct SiteCheckRequest {
  List<std::string> Hosts{std::in_place};

  bool operator==(const SiteCheckRequest&) const = default;
};

// The server's answer to the website request (root).
struct SiteCheckResponse {
  List<SiteCheck> Sites{std::in_place};

  bool operator==(const SiteCheckResponse&) const = default;
};

// The body of a failed call (root).
struct ApiError {
  Text Error{""};

  bool operator==(const ApiError&) const = default;
};

}  // namespace Halvorn::Contracts
