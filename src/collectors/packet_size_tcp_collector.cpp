/*
 * Runs the server's size probes for each address family and gathers the outcomes by IP version.
 * ProbeAllAsync starts one ProbeFamilyAsync per family, and each works through its own session's
 * sizes before it asks for that session's result.
 */
#include "collectors/packet_size_tcp_collector.h"

#include <algorithm>

#include "util/async.h"
#include "util/task_group.h"

namespace Halvorn::Client::Collectors {

asio::awaitable<SizeProbeFamilyResult> PacketSizeTcpCollector::ProbeFamilyAsync(std::shared_ptr<SizeProbeServer> server,
                                                                                SizeProbeFamily family,
                                                                                Util::CancelToken cancel) {
  std::vector<std::int32_t> sizes = family.Session.Sizes();
  std::sort(sizes.begin(), sizes.end());
  const std::string token = family.Session.TokenText();
  SizeProbeFamilyResult out;
  for (std::int32_t size : sizes) {
    Api::ProbeOutcome probe = co_await server->Probe(family.Server, token, family.Session.ProbePort, size, cancel);
    // Can only turn false, so a later success does not hide an earlier failure.
    if (!probe.Complete) out.Passed = false;
  }
  auto result = co_await server->Result(family.Server, token, cancel);
  out.Result = std::move(result.Value);
  co_return out;
}

asio::awaitable<SizeProbeOutcome> PacketSizeTcpCollector::ProbeAllAsync(std::shared_ptr<SizeProbeServer> server,
                                                                        std::vector<SizeProbeFamily> families,
                                                                        Util::CancelToken cancel) {
  // Noted before the families are moved away below. Results are matched by position: with versions
  // {4, 6}, results[1] fills FamilyOk[6].
  std::vector<int> versions;
  for (const auto& f : families) versions.push_back(f.Version);
  auto one = [server](SizeProbeFamily f, Util::CancelToken c) {
    return ProbeFamilyAsync(server, std::move(f), std::move(c));
  };
  std::vector<SizeProbeFamilyResult> results =
      co_await Util::WhenAllOf(std::move(families), std::move(one), std::move(cancel));
  SizeProbeOutcome out;
  out.Tried = !versions.empty();
  for (std::size_t i = 0; i < results.size(); ++i) {
    out.FamilyOk[versions[i]] = results[i].Passed;
    // A family without a result document still has its FamilyOk entry but gets none here, so
    // readers must look both up separately.
    if (results[i].Result) out.MtuResults[versions[i]] = std::move(*results[i].Result);
  }
  co_return out;
}

}  // namespace Halvorn::Client::Collectors
