#include "collectors/ping_collector.h"

#include "contract/report.h"

namespace Halvorn::Client::Collectors {

Contracts::LatencyResult PingCollector::ToLatency(const Contracts::PingResult& ping) {
  Contracts::LatencyResult l;
  l.Target = ping.Target;
  l.Method = "icmp";
  l.IpVersion = ping.IpVersion;
  l.Sent = ping.Sent;
  l.Received = ping.Received;
  l.RttMinMs = ping.RttMinMs;
  l.RttAvgMs = ping.RttAvgMs;
  l.RttMaxMs = ping.RttMaxMs;
  l.JitterMs = ping.JitterMs;
  return l;
}

}  // namespace Halvorn::Client::Collectors
