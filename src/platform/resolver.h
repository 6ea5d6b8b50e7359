#pragma once
// The system resolver (getaddrinfo), one address family per lookup. Lookups block, so they
// run on the offload pool, never on Asio's single resolver thread, which would queue
// concurrent lookups behind each other and skew their timings. It is the program's only way
// to the system resolver: the checks, the connector and the watch all ask the bundle's one,
// so a test can fake every lookup of a run in one place.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/awaitable.h"

namespace Halvorn::Client::Util {
class CancelToken;
}

namespace Halvorn::Client::Platform {

// Why a lookup gave no answer, in terms the checks can name.
struct LookupFailure {
  std::optional<int> Code;  // the portable socket code (11001 no such name, 11004 no data, ...)
  int Number = 0;           // the resolver's own number: errno for a system error, else its status
};

// The addresses of one lookup, distinct and in the resolver's order, or its failure.
struct LookupResult {
  std::vector<boost::asio::ip::address> Addresses;
  std::optional<LookupFailure> Failure;
};

class Resolver {
 public:
  virtual ~Resolver() = default;

  // The addresses of `host` in family 4 or 6. A cancellation of `cancel` returns at once with
  // Util::OperationCancelled; the lookup itself ends in the background.
  virtual asio::awaitable<LookupResult> ResolveAsync(std::string host, int family, Util::CancelToken cancel) = 0;
};

// getaddrinfo with flags 0: AI_ADDRCONFIG would hide every answer on a computer whose only
// addresses are loopback ones (glibc does not count 127.0.0.1 and ::1 for it).
std::shared_ptr<Resolver> MakeSystemResolver();

// `given`, or the system resolver for a bundle made without one.
std::shared_ptr<Resolver> OrSystemResolver(std::shared_ptr<Resolver> given);

}  // namespace Halvorn::Client::Platform
