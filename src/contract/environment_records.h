/*
 * Plain value records for what is known about the computer's network surroundings. The smaller
 * records are held by value inside the larger ones, InterfaceCounters and GatewayNeighbour in
 * NetworkInterfaceInfo and UpnpDslInfo in UpnpRouterInfo, so they must be defined first. An unset
 * optional means that no value is known, which is not the same as zero or false. The defaulted
 * comparisons take in every member, so a new field counts towards equality without further code.
 */
#pragma once
// Environment records: network adapters, Wi-Fi, proxy, UPnP router.
#include <cstdint>
#include <optional>
#include <string>

#include "contract/field_types.h"
#include "contract/instant.h"

namespace Halvorn::Contracts {

// The traffic counters of one adapter.
struct InterfaceCounters {
  // An unset counter and a counter of 0 compare as different.
  std::optional<std::int64_t> PacketsIn;
  std::optional<std::int64_t> PacketsOut;
  std::optional<std::int64_t> ErrorsIn;
  std::optional<std::int64_t> ErrorsOut;
  std::optional<std::int64_t> DiscardsIn;
  std::optional<std::int64_t> DiscardsOut;
  std::optional<std::int64_t> UptimeSeconds;

  bool operator==(const InterfaceCounters&) const = default;
};

// The link-layer neighbour entry of one gateway.
struct GatewayNeighbour {
  Text Address{""};
  Text Mac;
  Text Vendor;

  bool operator==(const GatewayNeighbour&) const = default;
};

// One network adapter in use.
struct NetworkInterfaceInfo {
  Text Name{""};
  Text Description;
  Text Type{"other"};
  // Plain flags: unlike DhcpEnabled, these cannot say "unknown" and read false until set.
  bool Up = false;
  bool Primary = false;
  std::optional<std::int64_t> SpeedMbps;
  std::optional<std::int32_t> Mtu;
  // std::in_place has the list built at once instead of leaving it to the default of List.
  List<std::string> Addresses{std::in_place};
  List<std::string> Gateways{std::in_place};
  List<GatewayNeighbour> GatewayNeighbours{std::in_place};
  List<std::string> DnsServers{std::in_place};
  Text DnsSuffix;
  // Three states: unset, true and false. Testing the optional itself only tells whether a value is
  // there, so read the value as well.
  std::optional<bool> DhcpEnabled;
  List<std::string> DhcpServers{std::in_place};
  std::optional<InterfaceCounters> Counters;

  bool operator==(const NetworkInterfaceInfo&) const = default;
};

// The computer's Wi-Fi association.
struct WifiInfo {
  bool Connected = false;
  Text RadioType;
  Text Band;
  std::optional<std::int32_t> Channel;
  std::optional<std::int32_t> SignalPercent;
  std::optional<std::int32_t> RssiDbm;
  // Doubles compare exactly, so two readings that differ only by rounding make the records
  // unequal.
  std::optional<double> ReceiveRateMbps;
  std::optional<double> TransmitRateMbps;
  Text Authentication;

  bool operator==(const WifiInfo&) const = default;
};

// The system's proxy settings.
struct ProxyInfo {
  Text System;
  Text User;
  Text PacUrl;
  std::optional<bool> AutoDetect;

  bool operator==(const ProxyInfo&) const = default;
};

// The DSL line as the router's DSL interface service reports it.
struct UpnpDslInfo {
  Text Status;
  std::optional<std::int64_t> UpstreamCurrentKbps;
  std::optional<std::int64_t> DownstreamCurrentKbps;
  std::optional<std::int64_t> UpstreamMaxKbps;
  std::optional<std::int64_t> DownstreamMaxKbps;
  std::optional<double> UpstreamSnrDb;
  std::optional<double> DownstreamSnrDb;
  std::optional<double> UpstreamAttenuationDb;
  std::optional<double> DownstreamAttenuationDb;

  bool operator==(const UpnpDslInfo&) const = default;
};

// The home router as it answered over UPnP.
struct UpnpRouterInfo {
  Text Manufacturer;
  Text ModelName;
  Text ModelNumber;
  Text Firmware;
  Text WanAddress;
  Text ConnectionType;
  Text ConnectionStatus;
  std::optional<std::int64_t> WanUptimeSeconds;
  Text AccessType;
  // In Bps, where UpnpDslInfo counts in Kbps, a factor of 1000. A signed 32-bit field would
  // overflow above 2147483647, about 2.1 Gbit/s.
  std::optional<std::int64_t> Layer1UpstreamBps;
  std::optional<std::int64_t> Layer1DownstreamBps;
  // Unset is different from a present record whose fields are all unset, and the two compare as
  // unequal.
  std::optional<UpnpDslInfo> Dsl;

  bool operator==(const UpnpRouterInfo&) const = default;
};

}  // namespace Halvorn::Contracts
