/*
 * Maps each contract record to its JSON keys at compile time, through one JsonTable specialization
 * per type. A table holds the alias R, a Name, and Fields, a tuple whose entries carry the member
 * as a template argument and the key as a value. Generic code reaches members by walking that
 * tuple, so a member without an entry stays out of the JSON with no compile error. The macro at
 * the end lists the same types, and report_json.cpp expands it to instantiate the writers and the
 * reader. A new record therefore needs both a table and a line in the macro.
 */
#pragma once
// The field table of every report record: key, member and kind, in declaration order,
// which is also the order of the keys in the JSON text. The generic writer and reader walk them.
#include "contract/json_fields.h"
#include "contract/report.h"

namespace Halvorn::Contracts {

// The pattern for the tables below. To add one, change the template argument, R, Name and the
// entries together: R decides whose members are taken, so a copied table with a stale R can still
// compile by itself.
template <>
struct JsonTable<PingResult> {
  using R = PingResult;
  // Spells the C++ type and stands outside Fields, so it is not one of the record's keys. The view
  // points at a string literal, which lives as long as the program.
  static constexpr std::string_view Name = "PingResult";
  // The member pointer is part of each JsonField type, so the entries have different types. That
  // is why Fields is auto and has to be walked with templates, not with a run-time index. Static
  // constexpr data members are implicitly inline, so several source files may include the table.
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Target>{"target"}, JsonField<R, &R::Label>{"label"}, JsonField<R, &R::IpVersion>{"ip_version"},
      JsonField<R, &R::Sent>{"sent"}, JsonField<R, &R::Received>{"received"}, JsonField<R, &R::RttMinMs>{"rtt_min_ms"},
      JsonField<R, &R::RttAvgMs>{"rtt_avg_ms"}, JsonField<R, &R::RttMaxMs>{"rtt_max_ms"},
      JsonField<R, &R::JitterMs>{"jitter_ms"});
};

// ip_version is a std::optional here but a plain integer starting at 0 in PingResult. The key is
// the same, so the member's type, not the key, decides whether the value can be missing.
template <>
struct JsonTable<LatencyResult> {
  using R = LatencyResult;
  static constexpr std::string_view Name = "LatencyResult";
  // Keys are written by hand in one style: lower case, an underscore before each inner capital,
  // digits kept with the letter before them. RttP95Ms gives rtt_p95_ms and LostUp gives lost_up.
  // The table does not derive them, so renaming a member leaves the JSON key as it was.
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Target>{"target"}, JsonField<R, &R::Method>{"method"}, JsonField<R, &R::IpVersion>{"ip_version"},
      JsonField<R, &R::Sent>{"sent"}, JsonField<R, &R::Received>{"received"}, JsonField<R, &R::LostUp>{"lost_up"},
      JsonField<R, &R::LostDown>{"lost_down"}, JsonField<R, &R::RttMinMs>{"rtt_min_ms"},
      JsonField<R, &R::RttAvgMs>{"rtt_avg_ms"}, JsonField<R, &R::RttP95Ms>{"rtt_p95_ms"},
      JsonField<R, &R::RttMaxMs>{"rtt_max_ms"}, JsonField<R, &R::JitterMs>{"jitter_ms"});
};

// Every member can be absent, so a new record holds no figures at all. The values are bare
// numbers, and only the endings _ms and _mbps tell their units.
template <>
struct JsonTable<BufferbloatResult> {
  using R = BufferbloatResult;
  static constexpr std::string_view Name = "BufferbloatResult";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::IdleRttMs>{"idle_rtt_ms"}, JsonField<R, &R::DownloadRttMs>{"download_rtt_ms"},
                      JsonField<R, &R::UploadRttMs>{"upload_rtt_ms"}, JsonField<R, &R::DownloadMbps>{"download_mbps"},
                      JsonField<R, &R::UploadMbps>{"upload_mbps"}, JsonField<R, &R::Grade>{"grade"});
};

// ok starts false and rcode starts absent, so a record can hold a failure that brought no response
// code. type starts as "A"; a lookup of another record type has to set it.
template <>
struct JsonTable<DnsLookupResult> {
  using R = DnsLookupResult;
  static constexpr std::string_view Name = "DnsLookupResult";
  // R::Name is the record's member, while a bare Name in this scope would mean the table's own
  // constant. The R:: prefix keeps the two apart here and in the other tables with a name key.
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::Server>{"server"}, JsonField<R, &R::Name>{"name"},
                      JsonField<R, &R::Type>{"type"}, JsonField<R, &R::Ok>{"ok"}, JsonField<R, &R::Rcode>{"rcode"},
                      JsonField<R, &R::Answers>{"answers"}, JsonField<R, &R::Ms>{"ms"});
};

// The payload excludes the headers, so the two sizes differ. With IPv4 and no options the headers
// take 20 + 8 bytes, so a path MTU of 1500 matches a payload of 1472; with IPv6 they take 40 + 8,
// which gives 1452. status starts as "ok", so any other outcome must be set.
template <>
struct JsonTable<MtuSweepResult> {
  using R = MtuSweepResult;
  static constexpr std::string_view Name = "MtuSweepResult";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::Target>{"target"}, JsonField<R, &R::IpVersion>{"ip_version"},
                      JsonField<R, &R::MaxPayload>{"max_payload"}, JsonField<R, &R::PathMtu>{"path_mtu"},
                      JsonField<R, &R::Status>{"status"});
};

// address can be absent and rtt_ms empty, so a silent hop can still be recorded under its ttl.
// Read the distance from ttl, not from the hop's place in the list.
template <>
struct JsonTable<TracerouteHop> {
  using R = TracerouteHop;
  static constexpr std::string_view Name = "TracerouteHop";
  static constexpr auto Fields = std::make_tuple(JsonField<R, &R::Ttl>{"ttl"}, JsonField<R, &R::Address>{"address"},
                                                 JsonField<R, &R::RttMs>{"rtt_ms"});
};

// reached has its own key because hops alone cannot tell it: a trace may list many hops and still
// end short of the target. target starts as empty text but target_address starts absent, so the
// address may be unknown while the target is named.
template <>
struct JsonTable<TracerouteResult> {
  using R = TracerouteResult;
  static constexpr std::string_view Name = "TracerouteResult";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Target>{"target"}, JsonField<R, &R::TargetAddress>{"target_address"},
      JsonField<R, &R::IpVersion>{"ip_version"}, JsonField<R, &R::Reached>{"reached"}, JsonField<R, &R::Hops>{"hops"});
};

// probe_id is also a key of SipProbeReceived, which lets a probe under client.sip be matched with
// its arrival under server.sip. ip_version starts at 4 here, not at 0 as in PingResult, so an IPv6
// probe must set it.
template <>
struct JsonTable<SipProbeSent> {
  using R = SipProbeSent;
  static constexpr std::string_view Name = "SipProbeSent";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::ProbeId>{"probe_id"}, JsonField<R, &R::ServerPort>{"server_port"},
                      JsonField<R, &R::IpVersion>{"ip_version"}, JsonField<R, &R::LocalAddress>{"local_address"},
                      JsonField<R, &R::LocalPort>{"local_port"}, JsonField<R, &R::Request>{"request"},
                      JsonField<R, &R::Answered>{"answered"}, JsonField<R, &R::Response>{"response"},
                      JsonField<R, &R::RttMs>{"rtt_ms"});
};

// Serves the sites lists of both the server and the client observations, so a changed key changes
// both. observed_by starts as "browser"; another observer has to set it, or its checks carry the
// wrong origin.
template <>
struct JsonTable<SiteCheck> {
  using R = SiteCheck;
  static constexpr std::string_view Name = "SiteCheck";
  // Each stage has its own optional time, so a check that fails partway can keep what it measured.
  // If TLS fails, for instance, dns_ms and connect_ms can be filled while http_ms stays empty.
  // certificate_private_root is an optional bool as well: absent means unknown, not false.
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Host>{"host"}, JsonField<R, &R::IpVersion>{"ip_version"},
      JsonField<R, &R::ObservedBy>{"observed_by"}, JsonField<R, &R::Common>{"common"}, JsonField<R, &R::Ok>{"ok"},
      JsonField<R, &R::StageReached>{"stage_reached"}, JsonField<R, &R::Addresses>{"addresses"},
      JsonField<R, &R::ConnectedAddress>{"connected_address"}, JsonField<R, &R::DnsMs>{"dns_ms"},
      JsonField<R, &R::ConnectMs>{"connect_ms"}, JsonField<R, &R::TlsMs>{"tls_ms"}, JsonField<R, &R::HttpMs>{"http_ms"},
      JsonField<R, &R::TotalMs>{"total_ms"}, JsonField<R, &R::HttpStatus>{"http_status"},
      JsonField<R, &R::Error>{"error"}, JsonField<R, &R::CertificateSubject>{"certificate_subject"},
      JsonField<R, &R::CertificateIssuer>{"certificate_issuer"},
      JsonField<R, &R::CertificateExpiresUtc>{"certificate_expires_utc"},
      JsonField<R, &R::CertificatePrivateRoot>{"certificate_private_root"},
      JsonField<R, &R::CertificateRoot>{"certificate_root"}, JsonField<R, &R::ServerHeader>{"server_header"},
      JsonField<R, &R::Location>{"location"});
};

// Nothing compares a key with its member, so ErrorsIn placed under errors_out would compile and
// swap the directions. Check both halves of an entry when editing these pairs.
template <>
struct JsonTable<InterfaceCounters> {
  using R = InterfaceCounters;
  static constexpr std::string_view Name = "InterfaceCounters";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::PacketsIn>{"packets_in"}, JsonField<R, &R::PacketsOut>{"packets_out"},
                      JsonField<R, &R::ErrorsIn>{"errors_in"}, JsonField<R, &R::ErrorsOut>{"errors_out"},
                      JsonField<R, &R::DiscardsIn>{"discards_in"}, JsonField<R, &R::DiscardsOut>{"discards_out"},
                      JsonField<R, &R::UptimeSeconds>{"uptime_seconds"});
};

// address is a key in several tables. Keys have to be unique only within one record, since each
// record forms its own JSON object.
template <>
struct JsonTable<GatewayNeighbour> {
  using R = GatewayNeighbour;
  static constexpr std::string_view Name = "GatewayNeighbour";
  static constexpr auto Fields = std::make_tuple(JsonField<R, &R::Address>{"address"}, JsonField<R, &R::Mac>{"mac"},
                                                 JsonField<R, &R::Vendor>{"vendor"});
};

// These records are the elements of client.interfaces. Elements of a List may be absent, so go
// over them with Present.
template <>
struct JsonTable<NetworkInterfaceInfo> {
  using R = NetworkInterfaceInfo;
  static constexpr std::string_view Name = "NetworkInterfaceInfo";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Name>{"name"}, JsonField<R, &R::Description>{"description"}, JsonField<R, &R::Type>{"type"},
      JsonField<R, &R::Up>{"up"}, JsonField<R, &R::Primary>{"primary"}, JsonField<R, &R::SpeedMbps>{"speed_mbps"},
      JsonField<R, &R::Mtu>{"mtu"}, JsonField<R, &R::Addresses>{"addresses"}, JsonField<R, &R::Gateways>{"gateways"},
      JsonField<R, &R::GatewayNeighbours>{"gateway_neighbours"}, JsonField<R, &R::DnsServers>{"dns_servers"},
      JsonField<R, &R::DnsSuffix>{"dns_suffix"}, JsonField<R, &R::DhcpEnabled>{"dhcp_enabled"},
      JsonField<R, &R::DhcpServers>{"dhcp_servers"}, JsonField<R, &R::Counters>{"counters"});
};

// client.wifi starts absent, so a report without Wi-Fi data differs from one whose record says
// connected is false. signal_percent and rssi_dbm are different scales: dBm values are normally
// negative, and -50 is stronger than -80.
template <>
struct JsonTable<WifiInfo> {
  using R = WifiInfo;
  static constexpr std::string_view Name = "WifiInfo";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Connected>{"connected"}, JsonField<R, &R::RadioType>{"radio_type"},
      JsonField<R, &R::Band>{"band"}, JsonField<R, &R::Channel>{"channel"},
      JsonField<R, &R::SignalPercent>{"signal_percent"}, JsonField<R, &R::RssiDbm>{"rssi_dbm"},
      JsonField<R, &R::ReceiveRateMbps>{"receive_rate_mbps"}, JsonField<R, &R::TransmitRateMbps>{"transmit_rate_mbps"},
      JsonField<R, &R::Authentication>{"authentication"});
};

// The settings stay side by side under separate keys, and the table gives none of them precedence.
// Code that needs the effective proxy has to decide that itself.
template <>
struct JsonTable<ProxyInfo> {
  using R = ProxyInfo;
  static constexpr std::string_view Name = "ProxyInfo";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::System>{"system"}, JsonField<R, &R::User>{"user"},
                      JsonField<R, &R::PacUrl>{"pac_url"}, JsonField<R, &R::AutoDetect>{"auto_detect"});
};

// The unit is recorded only in the key: _kbps for rates, _db for noise margin and attenuation. If
// a member's unit changes, its key should change too, or existing readers will misread the number.
template <>
struct JsonTable<UpnpDslInfo> {
  using R = UpnpDslInfo;
  static constexpr std::string_view Name = "UpnpDslInfo";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Status>{"status"}, JsonField<R, &R::UpstreamCurrentKbps>{"upstream_current_kbps"},
      JsonField<R, &R::DownstreamCurrentKbps>{"downstream_current_kbps"},
      JsonField<R, &R::UpstreamMaxKbps>{"upstream_max_kbps"},
      JsonField<R, &R::DownstreamMaxKbps>{"downstream_max_kbps"}, JsonField<R, &R::UpstreamSnrDb>{"upstream_snr_db"},
      JsonField<R, &R::DownstreamSnrDb>{"downstream_snr_db"},
      JsonField<R, &R::UpstreamAttenuationDb>{"upstream_attenuation_db"},
      JsonField<R, &R::DownstreamAttenuationDb>{"downstream_attenuation_db"});
};

// The layer 1 rates are in bps, while the rates in UpnpDslInfo are in kbps. Convert before
// comparing them: 100000 kbps equals 100000000 bps.
template <>
struct JsonTable<UpnpRouterInfo> {
  using R = UpnpRouterInfo;
  static constexpr std::string_view Name = "UpnpRouterInfo";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Manufacturer>{"manufacturer"}, JsonField<R, &R::ModelName>{"model_name"},
      JsonField<R, &R::ModelNumber>{"model_number"}, JsonField<R, &R::Firmware>{"firmware"},
      JsonField<R, &R::WanAddress>{"wan_address"}, JsonField<R, &R::ConnectionType>{"connection_type"},
      JsonField<R, &R::ConnectionStatus>{"connection_status"}, JsonField<R, &R::WanUptimeSeconds>{"wan_uptime_seconds"},
      JsonField<R, &R::AccessType>{"access_type"}, JsonField<R, &R::Layer1UpstreamBps>{"layer1_upstream_bps"},
      JsonField<R, &R::Layer1DownstreamBps>{"layer1_downstream_bps"}, JsonField<R, &R::Dsl>{"dsl"});
};

// A target has no identifier, and MonitorCell does not name its target. Only position can tie a
// cell to a target, so do not sort or filter one of the two lists alone.
template <>
struct JsonTable<MonitorTarget> {
  using R = MonitorTarget;
  static constexpr std::string_view Name = "MonitorTarget";
  static constexpr auto Fields = std::make_tuple(JsonField<R, &R::Label>{"label"}, JsonField<R, &R::Address>{"address"},
                                                 JsonField<R, &R::IpVersion>{"ip_version"});
};

// Only counts are stored, so loss has to be derived: 60 sent and 57 received leave 3 lost, or 5
// percent. With sent at 0 there is no rate, so test for it before dividing. The times are optional
// because a slice without replies has none.
template <>
struct JsonTable<MonitorCell> {
  using R = MonitorCell;
  static constexpr std::string_view Name = "MonitorCell";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::Sent>{"sent"}, JsonField<R, &R::Received>{"received"},
                      JsonField<R, &R::RttAvgMs>{"rtt_avg_ms"}, JsonField<R, &R::RttMaxMs>{"rtt_max_ms"});
};

// Holds a start but no end; the nominal length is bucket_seconds in the enclosing MonitorResult.
// With 60 there, a bucket that starts at 10:00:00 runs to 10:01:00.
template <>
struct JsonTable<MonitorBucket> {
  using R = MonitorBucket;
  static constexpr std::string_view Name = "MonitorBucket";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::StartUtc>{"start_utc"}, JsonField<R, &R::Cells>{"cells"});
};

// targets holds plain strings here, while the same key in MonitorResult holds MonitorTarget
// records. Both instants are plain members, so an outage has an end as well as a start.
template <>
struct JsonTable<MonitorOutage> {
  using R = MonitorOutage;
  static constexpr std::string_view Name = "MonitorOutage";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::StartUtc>{"start_utc"}, JsonField<R, &R::EndUtc>{"end_utc"},
                      JsonField<R, &R::Targets>{"targets"}, JsonField<R, &R::Scope>{"scope"});
};

// Mind the two units: interval_ms is in milliseconds and bucket_seconds in seconds. An interval of
// 1000 with buckets of 60 gives 60 pings per target in a full bucket.
template <>
struct JsonTable<MonitorResult> {
  using R = MonitorResult;
  static constexpr std::string_view Name = "MonitorResult";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::StartedUtc>{"started_utc"}, JsonField<R, &R::EndedUtc>{"ended_utc"},
                      JsonField<R, &R::IntervalMs>{"interval_ms"}, JsonField<R, &R::BucketSeconds>{"bucket_seconds"},
                      JsonField<R, &R::Targets>{"targets"}, JsonField<R, &R::Buckets>{"buckets"},
                      JsonField<R, &R::Outages>{"outages"}, JsonField<R, &R::StoppedEarly>{"stopped_early"});
};

// These records belong to server.addresses, which the check server fills. The keys have to match
// what it sends, and the compiler cannot notice if a change on this side alone breaks that match.
template <>
struct JsonTable<ObservedAddress> {
  using R = ObservedAddress;
  static constexpr std::string_view Name = "ObservedAddress";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Address>{"address"}, JsonField<R, &R::IpVersion>{"ip_version"},
      JsonField<R, &R::ReverseDns>{"reverse_dns"}, JsonField<R, &R::Prefix>{"prefix"}, JsonField<R, &R::Asn>{"asn"},
      JsonField<R, &R::Holder>{"holder"}, JsonField<R, &R::Country>{"country"}, JsonField<R, &R::City>{"city"});
};

// Shares several keys with ObservedAddress but in another order: reverse_dns follows country here
// and precedes prefix there. Do not copy the order from one table to the other.
template <>
struct JsonTable<ResolverSeen> {
  using R = ResolverSeen;
  static constexpr std::string_view Name = "ResolverSeen";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Address>{"address"}, JsonField<R, &R::IpVersion>{"ip_version"}, JsonField<R, &R::Asn>{"asn"},
      JsonField<R, &R::Holder>{"holder"}, JsonField<R, &R::Country>{"country"},
      JsonField<R, &R::ReverseDns>{"reverse_dns"}, JsonField<R, &R::Service>{"service"});
};

// dnssec_ok and the client's dnssec_validating say different things. The DNSSEC OK flag of a query
// asks for signature records; it does not prove that the resolver validates them.
template <>
struct JsonTable<DnsQuerySeen> {
  using R = DnsQuerySeen;
  static constexpr std::string_view Name = "DnsQuerySeen";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Name>{"name"}, JsonField<R, &R::Type>{"type"}, JsonField<R, &R::Resolver>{"resolver"},
      JsonField<R, &R::Transport>{"transport"}, JsonField<R, &R::EdnsSize>{"edns_size"},
      JsonField<R, &R::DnssecOk>{"dnssec_ok"}, JsonField<R, &R::Ecs>{"ecs"}, JsonField<R, &R::Truncated>{"truncated"},
      JsonField<R, &R::AtUtc>{"at_utc"});
};

// server.dns starts absent, unlike the lists beside it, so test it before reading resolvers or
// queries.
template <>
struct JsonTable<DnsProbeResult> {
  using R = DnsProbeResult;
  static constexpr std::string_view Name = "DnsProbeResult";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::Token>{"token"}, JsonField<R, &R::Zone>{"zone"},
                      JsonField<R, &R::Resolvers>{"resolvers"}, JsonField<R, &R::Queries>{"queries"});
};

// Once paired by probe_id, source_address and source_port can be compared with local_address and
// local_port of SipProbeSent. A local port of 5060 seen here as 41234, for example, points to port
// translation on the way. request is a key on both sides, so the texts can be compared too.
template <>
struct JsonTable<SipProbeReceived> {
  using R = SipProbeReceived;
  static constexpr std::string_view Name = "SipProbeReceived";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::ProbeId>{"probe_id"}, JsonField<R, &R::ServerPort>{"server_port"},
                      JsonField<R, &R::SourceAddress>{"source_address"}, JsonField<R, &R::SourcePort>{"source_port"},
                      JsonField<R, &R::Request>{"request"}, JsonField<R, &R::AtUtc>{"at_utc"});
};

// Findings hang from the root, not from the server or client observations, so their place does not
// tell who saw the problem; observed_by is the key for that.
template <>
struct JsonTable<ReportFinding> {
  using R = ReportFinding;
  static constexpr std::string_view Name = "ReportFinding";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Code>{"code"}, JsonField<R, &R::Severity>{"severity"}, JsonField<R, &R::Area>{"area"},
      JsonField<R, &R::Title>{"title"}, JsonField<R, &R::Detail>{"detail"}, JsonField<R, &R::ObservedBy>{"observed_by"},
      JsonField<R, &R::Values>{"values"});
};

// The body is an object with one key, not a bare list, so more keys can be added later without
// changing its shape.
template <>
struct JsonTable<SiteCheckRequest> {
  using R = SiteCheckRequest;
  static constexpr std::string_view Name = "SiteCheckRequest";
  // With one entry make_tuple still yields a tuple, so the generic walk needs no special case.
  static constexpr auto Fields = std::make_tuple(JsonField<R, &R::Hosts>{"hosts"});
};

// sites is wrapped in an object as well, so code that reads the body has to go through that key to
// reach the list.
template <>
struct JsonTable<SiteCheckResponse> {
  using R = SiteCheckResponse;
  static constexpr std::string_view Name = "SiteCheckResponse";
  static constexpr auto Fields = std::make_tuple(JsonField<R, &R::Sites>{"sites"});
};

// error is also a key of SiteCheck, where it concerns one check. Here it is the only key of the
// record.
template <>
struct JsonTable<ApiError> {
  using R = ApiError;
  static constexpr std::string_view Name = "ApiError";
  static constexpr auto Fields = std::make_tuple(JsonField<R, &R::Error>{"error"});
};

// Only kind starts with a value; the other members start absent and need not be known to the
// collector.
template <>
struct JsonTable<CollectorInfo> {
  using R = CollectorInfo;
  static constexpr std::string_view Name = "CollectorInfo";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::Kind>{"kind"}, JsonField<R, &R::Version>{"version"}, JsonField<R, &R::Os>{"os"},
                      JsonField<R, &R::UserAgent>{"user_agent"}, JsonField<R, &R::TimeZone>{"time_zone"},
                      JsonField<R, &R::DeviceTimeUtc>{"device_time_utc"});
};

// failing_sites holds plain strings, while the sites lists hold SiteCheck records. To relate them,
// compare the text with a check's host.
template <>
struct JsonTable<ReportContext> {
  using R = ReportContext;
  static constexpr std::string_view Name = "ReportContext";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::Name>{"name"}, JsonField<R, &R::Company>{"company"},
                      JsonField<R, &R::ProviderTicket>{"provider_ticket"}, JsonField<R, &R::Description>{"description"},
                      JsonField<R, &R::FailingSites>{"failing_sites"});
};

// mtu is a RawList, which names no element type, so no table here describes its elements. It is
// separate from the client's mtu_sweeps, whose elements are MtuSweepResult records.
template <>
struct JsonTable<ServerObservations> {
  using R = ServerObservations;
  static constexpr std::string_view Name = "ServerObservations";
  static constexpr auto Fields =
      std::make_tuple(JsonField<R, &R::Addresses>{"addresses"}, JsonField<R, &R::Mtu>{"mtu"},
                      JsonField<R, &R::Dns>{"dns"}, JsonField<R, &R::Sites>{"sites"}, JsonField<R, &R::Sip>{"sip"});
};

// Mixes optional values, a text, lists and optional nested records. The entries do not state which
// is which; that follows from the type of the member each one points to. sites and sip occur under
// the server too, so name the parent when referring to them.
template <>
struct JsonTable<ClientObservations> {
  using R = ClientObservations;
  static constexpr std::string_view Name = "ClientObservations";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Ipv4Reachable>{"ipv4_reachable"}, JsonField<R, &R::Ipv6Reachable>{"ipv6_reachable"},
      JsonField<R, &R::PreferredIpVersion>{"preferred_ip_version"}, JsonField<R, &R::Tokens>{"tokens"},
      JsonField<R, &R::DnsToken>{"dns_token"}, JsonField<R, &R::DnssecValidating>{"dnssec_validating"},
      JsonField<R, &R::Latency>{"latency"}, JsonField<R, &R::Bufferbloat>{"bufferbloat"},
      JsonField<R, &R::Sites>{"sites"}, JsonField<R, &R::Interfaces>{"interfaces"}, JsonField<R, &R::Wifi>{"wifi"},
      JsonField<R, &R::Proxy>{"proxy"}, JsonField<R, &R::HostsFileEntries>{"hosts_file_entries"},
      JsonField<R, &R::DnsLookups>{"dns_lookups"}, JsonField<R, &R::Pings>{"pings"},
      JsonField<R, &R::MtuSweeps>{"mtu_sweeps"}, JsonField<R, &R::Traceroutes>{"traceroutes"},
      JsonField<R, &R::Sip>{"sip"}, JsonField<R, &R::Upnp>{"upnp"}, JsonField<R, &R::Monitor>{"monitor"});
};

// The root of the walk: collector, context, server, client and the findings have tables of their
// own, so a key added to one of those needs no change here. schema_version is the first entry and
// thus leads the JSON text; it starts at 1.
template <>
struct JsonTable<DiagnosticReport> {
  using R = DiagnosticReport;
  static constexpr std::string_view Name = "DiagnosticReport";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::SchemaVersion>{"schema_version"}, JsonField<R, &R::Reference>{"reference"},
      JsonField<R, &R::CreatedUtc>{"created_utc"}, JsonField<R, &R::ExpiresUtc>{"expires_utc"},
      JsonField<R, &R::Collector>{"collector"}, JsonField<R, &R::Context>{"context"},
      JsonField<R, &R::Server>{"server"}, JsonField<R, &R::Client>{"client"}, JsonField<R, &R::Findings>{"findings"});
};

// reference and expires_utc are also keys of DiagnosticReport, so take them from the level that is
// meant. delete_key has no entry in the report's table, so writing a DiagnosticReport does not
// carry it along.
template <>
struct JsonTable<ShareResponse> {
  using R = ShareResponse;
  static constexpr std::string_view Name = "ShareResponse";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Reference>{"reference"}, JsonField<R, &R::Url>{"url"}, JsonField<R, &R::DeleteKey>{"delete_key"},
      JsonField<R, &R::ExpiresUtc>{"expires_utc"}, JsonField<R, &R::Report>{"report"});
};

// Every record type of the contract, for code that must visit them all (tests, explicit instantiation).
#define ZC_CONTRACT_RECORD_TYPES(X) \
  X(PingResult)                     \
  X(LatencyResult)                  \
  X(BufferbloatResult)              \
  X(DnsLookupResult)                \
  X(MtuSweepResult)                 \
  X(TracerouteHop)                  \
  X(TracerouteResult)               \
  X(SipProbeSent)                   \
  X(SiteCheck)                      \
  X(InterfaceCounters)              \
  X(GatewayNeighbour)               \
  X(NetworkInterfaceInfo)           \
  X(WifiInfo)                       \
  X(ProxyInfo)                      \
  X(UpnpDslInfo)                    \
  X(UpnpRouterInfo)                 \
  X(MonitorTarget)                  \
  X(MonitorCell)                    \
  X(MonitorBucket)                  \
  X(MonitorOutage)                  \
  X(MonitorResult)                  \
  X(ObservedAddress)                \
  X(ResolverSeen)                   \
  X(DnsQuerySeen)                   \
  X(DnsProbeResult)                 \
  X(SipProbeReceived)               \
  X(ReportFinding)                  \
  X(SiteCheckRequest)               \
  X(SiteCheckResponse)              \
  X(ApiError)                       \
  X(CollectorInfo)                  \
  X(ReportContext)                  \
  X(ServerObservations)             \
  X(ClientObservations)             \
  X(DiagnosticReport)               \
  X(ShareResponse)

}  // namespace Halvorn::Contracts
