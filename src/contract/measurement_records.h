#pragma once
// Measurement records: ping, latency, bufferbloat, DNS lookups, packet size, traceroute, SIP probes, website checks.
#include <cstdint>
#include <optional>
#include <string>

#include "contract/field_types.h"
#include "contract/instant.h"

namespace Halvorn::Contracts {

// One ping series to one target.
struct PingResult {
  Text Target{""};
  Text Label{""};
  std::int32_t IpVersion = 0;
  std::int32_t Sent = 0;
  std::int32_t Received = 0;
  std::optional<double> RttMinMs;
  std::optional<double> RttAvgMs;
  std::optional<double> RttMaxMs;
  std::optional<double> JitterMs;

  bool operator==(const PingResult&) const = default;
};

// Latency toward one target by one method.
struct LatencyResult {
  Text Target{""};
  Text Method{""};
  std::optional<std::int32_t> IpVersion;
  std::int32_t Sent = 0;
  std::int32_t Received = 0;
  std::optional<std::int32_t> LostUp;
  std::optional<std::int32_t> LostDown;
  std::optional<double> RttMinMs;
  std::optional<double> RttAvgMs;
  std::optional<double> RttP95Ms;
  std::optional<double> RttMaxMs;
  std::optional<double> JitterMs;

  bool operator==(const LatencyResult&) const = default;
};

// Throughput and latency under load.
struct BufferbloatResult {
  std::optional<double> IdleRttMs;
  std::optional<double> DownloadRttMs;
  std::optional<double> UploadRttMs;
  std::optional<double> DownloadMbps;
  std::optional<double> UploadMbps;
  Text Grade;

  bool operator==(const BufferbloatResult&) const = default;
};

// One lookup of one name for one record type at one resolver.
struct DnsLookupResult {
  Text Server{""};
  Text Name{""};
  Text Type{"A"};
  bool Ok = false;
  Text Rcode;
  List<std::string> Answers{std::in_place};
  std::optional<double> Ms;

  bool operator==(const DnsLookupResult&) const = default;
};

// The largest ICMP payload that passes unfragmented toward one target.
struct MtuSweepResult {
  Text Target{""};
  std::int32_t IpVersion = 0;
  std::optional<std::int32_t> MaxPayload;
  std::optional<std::int32_t> PathMtu;
  Text Status{"ok"};

  bool operator==(const MtuSweepResult&) const = default;
};

// One hop of a route trace.
struct TracerouteHop {
  std::int32_t Ttl = 0;
  Text Address;
  List<double> RttMs{std::in_place};

  bool operator==(const TracerouteHop&) const = default;
};

// One route trace.
struct TracerouteResult {
  Text Target{""};
  Text TargetAddress;
  std::int32_t IpVersion = 0;
  bool Reached = false;
  List<TracerouteHop> Hops{std::in_place};

  bool operator==(const TracerouteResult&) const = default;
};

// One SIP OPTIONS probe sent to the check server and what came back.
struct SipProbeSent {
  Text ProbeId{""};
  std::int32_t ServerPort = 0;
  std::int32_t IpVersion = 4;
  Text LocalAddress;
  std::optional<std::int32_t> LocalPort;
  Text Request;
  bool Answered = false;
  Text Response;
  std::optional<double> RttMs;

  bool operator==(const SipProbeSent&) const = default;
};

// One check of one website over one address family (also the check server's own checks).
struct SiteCheck {
  Text Host{""};
  std::optional<std::int32_t> IpVersion;
  Text ObservedBy{"browser"};
  bool Common = false;
  bool Ok = false;
  Text StageReached;
  List<std::string> Addresses{std::in_place};
  Text ConnectedAddress;
  std::optional<double> DnsMs;
  std::optional<double> ConnectMs;
  std::optional<double> TlsMs;
  std::optional<double> HttpMs;
  std::optional<double> TotalMs;
  std::optional<std::int32_t> HttpStatus;
  Text Error;
  Text CertificateSubject;
  Text CertificateIssuer;
  std::optional<Instant> CertificateExpiresUtc;
  std::optional<bool> CertificatePrivateRoot;
  Text CertificateRoot;
  Text ServerHeader;
  Text Location;

  bool operator==(const SiteCheck&) const = default;
};

}  // namespace Halvorn::Contracts
