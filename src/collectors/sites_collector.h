#pragma once
// Website checks: resolution, TCP 443, TLS and an HTTP answer, per host and family.
//
// The named sites come first, then the built-in list; at most 12 hosts are checked at once.
// Each family of a host is resolved on its own (5 s) and checked on its own (10 s from the
// start of its check): the collector connects itself, runs TLS through the HTTP layer with a
// certificate observer, and sends HEAD (then GET where HEAD is refused) over that stream,
// reading only the response head. Failures end in the record's Error code.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/collector_types.h"

namespace Halvorn::Client::Platform {
struct System;
}

namespace Halvorn::Client::Collectors {

struct SitesCollector {
  static constexpr std::size_t Places = 12;                // hosts checked at the same time
  static constexpr std::chrono::seconds LookupLimit{5};    // per family's resolution
  static constexpr std::chrono::seconds PerHostLimit{10};  // per family's check
  static constexpr std::size_t MaxText = 300;              // Truncate's cut

  // The built-in sites, in their fixed order (19 hosts).
  static const std::vector<std::string>& BuiltInSites();

  // One family's resolution: the resolver's addresses in its order (empty on failure), the
  // elapsed milliseconds (also on failure) and the resolution code of a failure.
  struct Resolution {
    std::vector<asio::ip::address> Addresses;
    double Ms = 0;
    std::optional<std::string> Error;
    bool operator==(const Resolution&) const = default;
  };

  static asio::awaitable<std::vector<Contracts::SiteCheck>> CollectAsync(std::shared_ptr<const Platform::System> system,
                                                                         std::vector<std::string> sites, bool tryIpv6,
                                                                         std::string userAgent,
                                                                         Util::CancelToken cancel);

  // The work list: each named site as given (common false), then each built-in site that is
  // not among them ignoring ASCII case (common true).
  static std::vector<std::pair<std::string, bool>> WorkList(const std::vector<std::string>& named);

  // Absent for an absent, empty or white-space text; else its first 300 characters.
  static std::optional<std::string> Truncate(std::optional<std::string_view> text);

  // The Server header's product tokens joined by one space, cut to 300; absent when the
  // value is no product list.
  static std::optional<std::string> ServerProducts(std::string_view headerValue);

  // The record's code of a failure met at `stage` ("tcp", "tls", "http").
  static std::string FailureCode(const std::exception_ptr& error, std::string_view stage);

  // The resolution code of a resolver failure (portable socket code), "nxdomain", ...
  static std::string ResolutionCode(int portableCode);
};

std::string ToString(const SitesCollector::Resolution& r);

}  // namespace Halvorn::Client::Collectors
