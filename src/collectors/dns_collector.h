#pragma once
// DNS check: test-zone queries, lookups through the system resolver and at each server, DNSSEC.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/collector_types.h"
#include "contract/report.h"

namespace Halvorn::Client::Platform {
struct System;
}

namespace Halvorn::Client::Collectors {

struct DnsOutcome {
  std::vector<Contracts::DnsLookupResult> Lookups;
  std::optional<bool> Dnssec;  // absent: unknown
};

struct DnsCollector {
  static constexpr std::chrono::milliseconds QueryLimit{2000};         // each query of the own client
  static constexpr std::chrono::milliseconds SystemLookupLimit{8000};  // each system-resolver lookup

  // The well-known names of the lookups, in order; the first is the DNSSEC control name.
  static const std::vector<std::string>& WellKnownNames();
  // A public name whose signatures are deliberately broken: a validating resolver refuses it.
  static const std::string& DnssecTestName();

  static asio::awaitable<DnsOutcome> CollectAsync(std::shared_ptr<const Platform::System> system,
                                                  std::vector<asio::ip::address> servers,
                                                  std::optional<std::string> dnsToken, std::string zone,
                                                  std::vector<std::string> sites, Util::CancelToken cancel);

  // The well-known names for a given maker's domain: it is left out while it is still a
  // reserved ".example" name, which no resolver answers.
  static std::vector<std::string> WellKnownNamesFor(const std::string& makerDomain);

  // How a failed system lookup is recorded: its response-code text and whether it counts as
  // an answer, from the portable code of the resolver's error.
  struct SystemFailure {
    std::string Rcode;
    bool Ok = false;
    bool operator==(const SystemFailure&) const = default;
  };
  static SystemFailure MapSystemFailure(int portableCode);
};

}  // namespace Halvorn::Client::Collectors
