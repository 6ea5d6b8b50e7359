/*
 * Runs the DNS step as one group of concurrent tasks: A and AAAA lookups of each distinct name
 * through the system resolver and at each given server, a DNSSEC check and, when a token is given,
 * test-zone queries whose answers are dropped. A resolver's error or a timeout becomes text in a
 * result's Rcode, while cancellation by the caller travels as an exception. The tasks hold copies
 * or shared pointers, so none refers to the locals of CollectAsync. Their values are taken only
 * after the group has been joined.
 */
#include "collectors/dns_collector.h"

#include <algorithm>
#include <utility>

#include "build_config.h"
#include "dns/dns_client.h"
#include "parsing/address_selector.h"
#include "platform/resolver.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"
#include "util/socket_errors.h"
#include "util/stopwatch.h"
#include "util/task_group.h"
#include "util/text.h"

namespace Halvorn::Client::Collectors {

namespace {

using Contracts::DnsLookupResult;
using DnsProtocol::DnsClient;
using DnsProtocol::DnsType;

// At most one of Failure and InvalidName is set; with neither, the lookup succeeded, even if
// Addresses is empty.
struct SystemAnswer {
  std::vector<std::string> Addresses;  // in the resolver's order, each once
  std::optional<int> Failure;          // the portable code of the resolver's error
  bool InvalidName = false;
};

// The bundle's system resolver for one family (on the offload pool).
asio::awaitable<SystemAnswer> ResolveWithSystem(std::shared_ptr<const Platform::System> system, std::string name,
                                                int family, Util::CancelToken cancel) {
  SystemAnswer answer;
  // What the resolver would refuse as an argument rather than look up.
  if (name.empty() || name.size() > 255 || name.find('\0') != std::string::npos) {
    // A name of 255 bytes still goes to the resolver; one of 256 ends here without a lookup.
    answer.InvalidName = true;
    co_return answer;
  }
  // Held by this frame: an abandoned lookup may outlive the bundle.
  auto resolver = Platform::OrSystemResolver(system ? system->Lookup : nullptr);
  const Platform::LookupResult found = co_await resolver->ResolveAsync(std::move(name), family, std::move(cancel));
  if (found.Failure) {
    // An error without a portable code passes on its raw number, which MapSystemFailure then
    // treats like any other code.
    answer.Failure = found.Failure->Code.value_or(found.Failure->Number);
    co_return answer;
  }
  for (const auto& address : found.Addresses) answer.Addresses.push_back(address.to_string());
  co_return answer;
}

// Turns each way a system lookup can end into a result row: limit reached, name refused, resolver
// error or addresses. Only cancellation by the caller is thrown on.
asio::awaitable<DnsLookupResult> SystemLookupAsync(std::shared_ptr<const Platform::System> system, std::string name,
                                                   DnsType type, Util::CancelToken cancel) {
  DnsLookupResult result;
  result.Server = "system";
  result.Name = name;
  result.Type = DnsProtocol::DnsTypeName(type);
  const Util::Stopwatch stopwatch;
  Util::CancelSource limit(cancel);
  // The clock must be fetched before system is moved into the lookup below.
  limit.CancelAfter(DnsCollector::SystemLookupLimit, Platform::ClockOf(system.get()));
  std::optional<SystemAnswer> answer;
  try {
    answer =
        co_await ResolveWithSystem(std::move(system), std::move(name), type == DnsType::AAAA ? 6 : 4, limit.Token());
  } catch (const Util::OperationCancelled&) {
    // The limit and the caller's cancellation arrive as the same exception, so the caller's own
    // token decides. If it is not cancelled, the limit ran out, and the empty answer is reported
    // as "timeout" below.
    cancel.ThrowIfCancellationRequested();
  }
  if (!answer) {
    result.Rcode = "timeout";
  } else if (answer->InvalidName) {
    result.Rcode = "invalid-name";
  } else if (answer->Failure) {
    auto failure = DnsCollector::MapSystemFailure(*answer->Failure);
    result.Rcode = std::move(failure.Rcode);
    result.Ok = failure.Ok;
  } else {
    result.Ok = true;
    result.Rcode = "NOERROR";
    for (auto& a : answer->Addresses) result.Answers->emplace_back(std::move(a));
  }
  // Set on each returning path, so a timed-out row shows how long the lookup waited.
  result.Ms = DnsClient::ElapsedMs(stopwatch);
  co_return result;
}

// Asks one server directly, past the system resolver. A server that does not respond still yields
// a row, with the query's status as its Rcode.
asio::awaitable<DnsLookupResult> DirectLookupAsync(std::shared_ptr<Platform::RandomSource> ids,
                                                   std::shared_ptr<Util::Clock> clock, asio::ip::address server,
                                                   std::string name, DnsType type, Util::CancelToken cancel) {
  DnsLookupResult result;
  result.Server = Parsing::AddressText(server);
  result.Name = name;
  result.Type = DnsProtocol::DnsTypeName(type);
  const auto query = co_await DnsClient::QueryAsync(std::move(ids), server, std::move(name), type,
                                                    DnsCollector::QueryLimit, cancel, std::move(clock));
  // Ok means that the server gave a definite answer, not that it had records: 0 is NOERROR and 3
  // is NXDOMAIN. SERVFAIL (2) or no response gives false.
  result.Ok = query.Response && (query.Response->Rcode == 0 || query.Response->Rcode == 3);
  result.Rcode = query.Status();
  if (query.Response)
    for (const auto& record : query.Response->Answers)
      if (record.Type == type) result.Answers->emplace_back(record.Data);  // the chain's CNAMEs are left out
  result.Ms = query.Ms;
  co_return result;
}

// True when the badly signed name is refused while the control name resolves, false when the badly
// signed name yields addresses, and nullopt when neither can be shown.
asio::awaitable<std::optional<bool>> DnssecAsync(std::shared_ptr<const Platform::System> system,
                                                 Util::CancelToken cancel) {
  // The badly signed name and the control name at once.
  std::vector<std::string> names{DnsCollector::DnssecTestName(), DnsCollector::WellKnownNames().front()};
  auto lookup = [system](std::string name, Util::CancelToken t) {
    return SystemLookupAsync(system, std::move(name), DnsType::A, std::move(t));
  };
  const std::vector<DnsLookupResult> both =
      co_await Util::WhenAllOf(std::move(names), std::move(lookup), std::move(cancel));
  // The results come in the order of names, so index 0 is the badly signed name and index 1 the
  // control.
  const DnsLookupResult& bad = both[0];
  const DnsLookupResult& good = both[1];
  const auto hasAnswers = [](const DnsLookupResult& l) { return !Contracts::Present(l.Answers).empty(); };
  if (bad.Ok && hasAnswers(bad)) co_return false;  // the badly signed name was handed out
  // These texts are the ones MapSystemFailure produces for a system error; changing them there
  // would silently turn a true into nullopt.
  if (bad.Rcode == "SERVFAIL" || bad.Rcode == "NXDOMAIN") {
    // A refusal alone proves nothing, since a resolver that fails for all names looks the same;
    // the control name must have addresses.
    if (hasAnswers(good)) co_return true;
    co_return std::nullopt;
  }
  // A timeout, a socket error or an empty NOERROR for the badly signed name leaves the question
  // open.
  co_return std::nullopt;
}

// The test zone's system probe: the server sees which resolver the system uses.
asio::awaitable<void> SystemProbeAsync(std::shared_ptr<const Platform::System> system, std::string nameA,
                                       std::string nameV6, Util::CancelToken cancel) {
  // One after the other. A timeout of the first is only a dropped result, so the second still
  // runs; the probe can therefore take up to twice SystemLookupLimit.
  co_await SystemLookupAsync(system, std::move(nameA), DnsType::A, cancel);
  co_await SystemLookupAsync(system, std::move(nameV6), DnsType::AAAA, cancel);
}

// The test zone's queries at each server, by label.
constexpr std::pair<const char*, DnsType> TestQueries[] = {
    {"a", DnsType::A}, {"v6", DnsType::AAAA}, {"big", DnsType::TXT}};

// A test query whose answer only the check server's side reads.
asio::awaitable<void> TestQueryAsync(std::shared_ptr<Platform::RandomSource> ids, std::shared_ptr<Util::Clock> clock,
                                     asio::ip::address server, std::string name, DnsType type,
                                     Util::CancelToken cancel) {
  co_await DnsClient::QueryAsync(std::move(ids), server, std::move(name), type, DnsCollector::QueryLimit,
                                 std::move(cancel), std::move(clock));
}

}  // namespace

std::vector<std::string> DnsCollector::WellKnownNamesFor(const std::string& makerDomain) {
  // Two large public websites; the first is signed correctly, so it is also the DNSSEC control name.
  std::vector<std::string> names{"www.wikipedia.org", "www.google.com"};
  // Lower case and without trailing dots for the comparison only; the list receives the domain as
  // it was passed.
  std::string domain = Util::AsciiLower(makerDomain);
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  // Catches the reserved top-level name and what lies under it: "Shop.Example." becomes
  // "shop.example" and is left out, whereas "myexample" has no dot before the suffix and is kept.
  const bool reserved = domain.empty() || domain == "example" ||
                        (domain.size() > 8 && domain.compare(domain.size() - 8, 8, ".example") == 0);
  if (!reserved) names.push_back(makerDomain);
  return names;
}

// Never empty, because two names are fixed; DnssecAsync relies on that, and on their order, when
// it takes the front as its control name.
const std::vector<std::string>& DnsCollector::WellKnownNames() {
  static const std::vector<std::string> names = WellKnownNamesFor(Build::MakerDomain);
  return names;
}

const std::string& DnsCollector::DnssecTestName() {
  static const std::string name = "dnssec-failed.org";
  return name;
}

// The flag is Ok, meaning a definite answer: an unknown host and a name without records of the
// type both count, as they do for direct lookups. A temporary failure does not.
DnsCollector::SystemFailure DnsCollector::MapSystemFailure(int portableCode) {
  switch (portableCode) {
    case Util::SocketCode::HostNotFound: return {"NXDOMAIN", true};
    case Util::SocketCode::TryAgain: return {"SERVFAIL", false};
    case Util::SocketCode::NoData: return {"NOERROR", true};
    default: return {DnsClient::SocketErrorCode(portableCode), false};
  }
}

// Lookups are ordered by name, then A before AAAA, then the system before the servers in their
// given order. Three names and two servers give 3 * 2 * (1 + 2) = 18 rows. Without servers, only
// the system resolver is asked.
asio::awaitable<DnsOutcome> DnsCollector::CollectAsync(std::shared_ptr<const Platform::System> system,
                                                       std::vector<asio::ip::address> servers,
                                                       std::optional<std::string> dnsToken, std::string zone,
                                                       std::vector<std::string> sites, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  // Call only when dnsToken is set, as it is dereferenced unchecked. Label "big", token "t1" and
  // zone "z.test" give "big.t1.z.test". It refers to this frame, so tasks are handed the finished
  // strings instead.
  const auto testName = [&](const char* label) { return std::string(label) + "." + *dnsToken + "." + zone; };

  std::vector<std::string> names;
  std::vector<std::string> seen;
  for (const auto& list : {WellKnownNames(), sites}) {
    for (const auto& name : list) {
      // DNS names ignore case, so a site that repeats an earlier name in other letters is skipped
      // and the first spelling stays in the report.
      std::string key = Util::AsciiLower(name);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
      names.push_back(name);
    }
  }

  // An over-long label fails the whole check with the client's error: find it before
  // anything is sent rather than after the other queries have run out their limits.
  if (!servers.empty()) {
    if (dnsToken)
      for (const char* label : {"a", "v6", "big"})
        DnsProtocol::DnsMessageCodec::BuildQuery(0, testName(label), DnsType::A, {});
    // The built message is discarded; the call matters only for the error it throws.
    for (const auto& name : names) DnsProtocol::DnsMessageCodec::BuildQuery(0, name, DnsType::A, {});
  }

  // The query ids come from the platform's cryptographic source.
  const std::shared_ptr<Platform::RandomSource> ids = system ? system->Random : nullptr;
  const std::shared_ptr<Util::Clock> clock = Platform::ClockOf(system.get());
  // Everything at once, as children of one group: the test-zone queries (only the check
  // server's side reads their answers), the lookups and DNSSEC. The first failure ends them all.
  Util::TaskGroup group(cancel, Util::JoinRule::FirstFailureCancelsRest);
  if (dnsToken) {
    auto probe = [system, nameA = testName("a"), nameV6 = testName("v6")](Util::CancelToken t) {
      return SystemProbeAsync(system, nameA, nameV6, std::move(t));
    };
    group.Start(std::move(probe));
    for (const auto& server : servers) {
      for (const auto& [label, type] : TestQueries) {
        auto query = [ids, clock, server, name = testName(label), type = type](Util::CancelToken t) {
          return TestQueryAsync(ids, clock, server, name, type, std::move(t));
        };
        group.Start(std::move(query));
      }
    }
  }

  // Handles are stored in the order of starting, which fixes the order of the rows however the
  // tasks finish.
  std::vector<Util::Pending<DnsLookupResult>> lookups;
  for (const auto& name : names) {
    for (const DnsType type : {DnsType::A, DnsType::AAAA}) {
      auto systemLookup = [system, name, type](Util::CancelToken t) {
        return SystemLookupAsync(system, name, type, std::move(t));
      };
      lookups.push_back(group.Start(std::move(systemLookup)));
      for (const auto& server : servers) {
        auto direct = [ids, clock, server, name, type](Util::CancelToken t) {
          return DirectLookupAsync(ids, clock, server, name, type, std::move(t));
        };
        lookups.push_back(group.Start(std::move(direct)));
      }
    }
  }

  auto checkDnssec = [system](Util::CancelToken t) { return DnssecAsync(system, std::move(t)); };
  auto dnssec = group.Start(std::move(checkDnssec));

  // Must precede each Take below. If it throws, the caller gets no partial outcome.
  co_await group.Join();
  DnsOutcome outcome;
  outcome.Lookups.reserve(lookups.size());
  for (auto& task : lookups) outcome.Lookups.push_back(task.Take());
  outcome.Dnssec = dnssec.Take();
  co_return outcome;
}

}  // namespace Halvorn::Client::Collectors
