// The UPnP and SIP steps as wall time, against real peers on the LAN of upnp_lan.sh: the router
// peer answers the search, its description and the five actions; the fake check server answers
// SIP on both families. Prints each step's median over the runs beside what its protocol needs:
// the 3 s listen plus one round trip per stage (UPnP), and one round trip for both families at
// once (SIP).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "collectors/sip_collector.h"
#include "collectors/upnp_collector.h"
#include "contract/report.h"
#include "platform/system.h"
#include "util/async.h"

namespace C = Halvorn::Client::Collectors;
namespace U = Halvorn::Client::Util;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

C::InterfaceScan LanScan() {
  C::InterfaceScan scan;
  Halvorn::Contracts::NetworkInterfaceInfo lan;
  lan.Name = "lan0";
  lan.Up = true;
  lan.Primary = true;
  lan.Addresses->push_back("192.168.77.2/24");
  lan.Gateways->push_back("192.168.77.1");
  scan.Interfaces.push_back(lan);
  scan.GatewayAddresses.push_back(boost::asio::ip::make_address("192.168.77.1"));
  return scan;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto system = Halvorn::Client::Platform::MakeSystem();

  std::vector<double> upnp;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto info = U::RunSync(C::UpnpCollector::CollectAsync(system, LanScan(), {}));
    upnp.push_back(Ms(Clock::now() - start));
    if (!info) {
      std::fprintf(stderr, "upnp: no router answered\n");
      return 1;
    }
  }
  // What the protocol itself needs: the listen, then one round trip each for the description and
  // for the five actions (side by side).
  const double listen = 3000;
  std::printf("upnp step: median %.1f ms over %d runs; the 3 s listen alone is %.0f ms (%.2f %% above it)\n",
              Median(upnp), runs, listen, (Median(upnp) - listen) / listen * 100);

  std::vector<C::SipTarget> targets{{boost::asio::ip::make_address("127.0.0.1"), "bench"},
                                    {boost::asio::ip::make_address("::1"), "bench"}};
  std::vector<double> both, one;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto records = U::RunSync(C::SipCollector::CollectAsync(system, targets, "ZelvraCheck/bench", {}));
    both.push_back(Ms(Clock::now() - start));
    if (records.size() != 4 || !records[0].Answered) {
      std::fprintf(stderr, "sip: the server did not answer\n");
      return 1;
    }
    start = Clock::now();
    U::RunSync(C::SipCollector::CollectAsync(system, {targets[0]}, "ZelvraCheck/bench", {}));
    one.push_back(Ms(Clock::now() - start));
  }
  std::printf(
      "sip step: both families %.2f ms, one family %.2f ms (median of %d; in sequence would be about %.2f ms)\n",
      Median(both), Median(one), runs, 2 * Median(one));
  return 0;
}
