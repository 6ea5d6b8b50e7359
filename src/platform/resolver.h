#pragma once
// The system resolver (getaddrinfo), one address family per lookup. Lookups block, so they
// run on the offload pool, never on Asio's single resolver thread, which would queue
// concurrent lookups behind each other and skew their timings.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/awaitable.h"

namespace Halvorn::Client::Util {
class CancelToken;
}

namespace Halvorn::Client::Platform {

class Resolver {
 public:
  virtual ~Resolver() = default;

  // The addresses of `host` in family 4 or 6, distinct, in the resolver's order. Resolver
  // errors give an empty list. A cancellation of `cancel` returns at once with
  // Util::OperationCancelled; the lookup itself ends in the background.
  virtual asio::awaitable<std::vector<boost::asio::ip::address>> ResolveAsync(std::string host, int family,
                                                                              Util::CancelToken cancel) = 0;
};

// getaddrinfo with flags 0: AI_ADDRCONFIG would hide every answer on a computer whose only
// addresses are loopback ones (glibc does not count 127.0.0.1 and ::1 for it).
std::shared_ptr<Resolver> MakeSystemResolver();

// One blocking lookup with the resolver's own outcome, for the checks that report why a name
// did not resolve: the addresses of the family (distinct, in the resolver's order), or
// getaddrinfo's status with errno for a system error. It blocks: call it off the pool.
struct LookupOutcome {
  std::vector<boost::asio::ip::address> Addresses;
  int Status = 0;       // getaddrinfo's return value; 0 on success
  int SystemError = 0;  // errno when Status is EAI_SYSTEM
};
LookupOutcome LookupBlocking(const std::string& host, int family);

// One blocking lookup as MakeSystemResolver makes it (for callers already off the pool).
std::vector<boost::asio::ip::address> ResolveBlocking(const std::string& host, int family);

}  // namespace Halvorn::Client::Platform
