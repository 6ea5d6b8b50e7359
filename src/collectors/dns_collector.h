#pragma once
// DNS check: test-zone queries, lookups through the system resolver and at each server, DNSSEC.
#include <optional>
#include <string>
#include <vector>

#include "collectors/collector_types.h"
#include "contract/report.h"

namespace Halvorn::Client::Collectors {

struct DnsOutcome {
  std::vector<Contracts::DnsLookupResult> Lookups;
  std::optional<bool> Dnssec;  // absent: unknown
};

struct DnsCollector {
  // The well-known names of the lookups, in order; the first is the DNSSEC control name.
  static const std::vector<std::string>& WellKnownNames();

  static asio::awaitable<DnsOutcome> CollectAsync(std::shared_ptr<const Platform::System> system,
                                                  std::vector<asio::ip::address> servers,
                                                  std::optional<std::string> dnsToken, std::string zone,
                                                  std::vector<std::string> sites, Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
