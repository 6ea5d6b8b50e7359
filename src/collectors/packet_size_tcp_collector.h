#pragma once
// Packet size over TCP: the check server's size probes over each address family's session,
// every family at once.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/check_api.h"
#include "collectors/collector_types.h"
#include "contract/json_document.h"

namespace Halvorn::Client::Collectors {

// The two server calls the probes need: the check-server client in the program, a test's
// fake in the runner tests.
class SizeProbeServer {
 public:
  virtual ~SizeProbeServer() = default;
  virtual asio::awaitable<Api::ProbeOutcome> Probe(Util::Url server, std::string token, std::int32_t port,
                                                   std::int64_t size, Util::CancelToken cancel) = 0;
  virtual asio::awaitable<Api::ApiResult<Contracts::JsonValue>> Result(Util::Url server, std::string token,
                                                                       Util::CancelToken cancel) = 0;
};

// One family to probe: its IP version, the family's server URL and its session there.
struct SizeProbeFamily {
  int Version = 4;
  Util::Url Server;
  Api::StartInfo Session;
};

// What the probes found.
struct SizeProbeOutcome {
  bool Tried = false;                              // some family had a session
  std::map<int, bool> FamilyOk;                    // every probe of the family passed
  std::map<int, Contracts::JsonValue> MtuResults;  // the server's result per family
};

// One family's probes: whether every size passed, and the server's result document.
struct SizeProbeFamilyResult {
  bool Passed = true;
  std::optional<Contracts::JsonValue> Result;
};

struct PacketSizeTcpCollector {
  // Every probe size in ascending order, one after another, all of them even after one
  // failed (a family without sizes passes); then the server's result for the session.
  static asio::awaitable<SizeProbeFamilyResult> ProbeFamilyAsync(std::shared_ptr<SizeProbeServer> server,
                                                                 SizeProbeFamily family, Util::CancelToken cancel);
  // Every family at once.
  static asio::awaitable<SizeProbeOutcome> ProbeAllAsync(std::shared_ptr<SizeProbeServer> server,
                                                         std::vector<SizeProbeFamily> families,
                                                         Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
