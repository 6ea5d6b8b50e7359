#pragma once
// The one-line verdict of every step: a detail text and a status. Each summariser runs only
// when its step's work finished in time; overruns and failures are worded by the runner.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/step_line.h"
#include "collectors/dns_collector.h"
#include "collectors/interfaces_collector.h"
#include "contract/report.h"

namespace Halvorn::Client::Verdicts {

struct Verdict {
  std::string Detail;
  StepStatus Status = StepStatus::Ok;
  bool operator==(const Verdict&) const = default;
};

// What the sessions step learnt; read by the server and packet-size verdicts.
struct SessionFacts {
  bool ServerReached = false;
  bool V4Reached = false;
  bool V6Reached = false;
  bool HasMainSession = false;
  bool HasV4Session = false;
  bool HasV6Session = false;
  std::optional<std::string> StartError;
};

Verdict AdaptersVerdict(const Collectors::InterfaceScan& scan);
Verdict WifiVerdict(const std::optional<Contracts::WifiInfo>& wifi);
Verdict ProxyVerdict(const std::optional<Contracts::ProxyInfo>& proxy);
Verdict HostsVerdict(const std::vector<std::string>& entries);
Verdict ServerVerdict(const SessionFacts& facts);
Verdict UpnpVerdict(const std::optional<Contracts::UpnpRouterInfo>& router);
Verdict SipVerdict(const std::vector<Contracts::SipProbeSent>& probes);
Verdict DnsVerdict(const Collectors::DnsOutcome& outcome, const Collectors::InterfaceScan& scan);
Verdict PingVerdict(const std::vector<Contracts::PingResult>& pings);
// Throws when a result document's "findings" is not an array of objects.
Verdict PacketSizeTcpVerdict(const std::map<int, Contracts::JsonValue>& mtuResults, const SessionFacts& facts);
Verdict WebsitesVerdict(const std::vector<Contracts::SiteCheck>& sites);
Verdict TracerouteVerdict(const std::vector<Contracts::TracerouteResult>& traces);
Verdict PacketSizeIcmpVerdict(const std::vector<Contracts::MtuSweepResult>& sweeps);
Verdict SpeedVerdict(const std::optional<Contracts::BufferbloatResult>& result, const std::optional<std::string>& note,
                     StepStatus noteStatus);

}  // namespace Halvorn::Client::Verdicts
