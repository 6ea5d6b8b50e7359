/*
 * Gathers one diagnosis under a single root: who collected it, what the user told, what each side
 * observed, and a list of findings. Constructing the root also constructs its four nested records
 * and its list, so code can fill them straight away. They remain optionals all the same, so test
 * each one before dereferencing it in a report that came from elsewhere. The structs have no
 * behaviour beyond member-wise equality; report_tables.h ties their members to JSON keys.
 */
#pragma once
// The report document: the root record and the four records under it.
#include <cstdint>
#include <optional>
#include <string>

#include "contract/field_types.h"
#include "contract/instant.h"
#include "contract/environment_records.h"
#include "contract/measurement_records.h"
#include "contract/monitor_records.h"
#include "contract/server_records.h"

namespace Halvorn::Contracts {

// Who collected the report.
struct CollectorInfo {
  // Starts as "web", so a collector of another kind has to set it.
  Text Kind{"web"};
  Text Version;
  Text Os;
  Text UserAgent;
  Text TimeZone;
  std::optional<Instant> DeviceTimeUtc;

  bool operator==(const CollectorInfo&) const = default;
};

// What the user told.
struct ReportContext {
  Text Name;
  Text Company;
  Text ProviderTicket;
  Text Description;
  List<std::string> FailingSites{std::in_place};

  bool operator==(const ReportContext&) const = default;
};

// What the check server observed of this computer; the program never fills it.
struct ServerObservations {
  List<ObservedAddress> Addresses{std::in_place};
  RawList Mtu{std::in_place};
  std::optional<DnsProbeResult> Dns;
  List<SiteCheck> Sites{std::in_place};
  List<SipProbeReceived> Sip{std::in_place};

  bool operator==(const ServerObservations&) const = default;
};

// Everything this computer measured.
struct ClientObservations {
  // Three states: empty means undetermined and is not the same as false, and equality keeps the
  // two apart.
  std::optional<bool> Ipv4Reachable;
  std::optional<bool> Ipv6Reachable;
  std::optional<std::int32_t> PreferredIpVersion;
  List<std::string> Tokens{std::in_place};
  Text DnsToken;
  std::optional<bool> DnssecValidating;
  List<LatencyResult> Latency{std::in_place};
  // Unlike the lists, this starts absent. A present record can still have empty figures, so check
  // both levels.
  std::optional<BufferbloatResult> Bufferbloat;
  List<SiteCheck> Sites{std::in_place};
  List<NetworkInterfaceInfo> Interfaces{std::in_place};
  std::optional<WifiInfo> Wifi;
  std::optional<ProxyInfo> Proxy;
  List<std::string> HostsFileEntries{std::in_place};
  List<DnsLookupResult> DnsLookups{std::in_place};
  List<PingResult> Pings{std::in_place};
  List<MtuSweepResult> MtuSweeps{std::in_place};
  List<TracerouteResult> Traceroutes{std::in_place};
  List<SipProbeSent> Sip{std::in_place};
  std::optional<UpnpRouterInfo> Upnp;
  std::optional<MonitorResult> Monitor;

  bool operator==(const ClientObservations&) const = default;
};

// The whole report (root).
struct DiagnosticReport {
  std::int32_t SchemaVersion = 1;
  Text Reference;
  std::optional<Instant> CreatedUtc;
  std::optional<Instant> ExpiresUtc;
  std::optional<CollectorInfo> Collector{std::in_place};
  std::optional<ReportContext> Context{std::in_place};
  std::optional<ServerObservations> Server{std::in_place};
  std::optional<ClientObservations> Client{std::in_place};
  List<ReportFinding> Findings{std::in_place};

  bool operator==(const DiagnosticReport&) const = default;
};

}  // namespace Halvorn::Contracts
