#pragma once
// SIP OPTIONS probes to the check server's ports 5060 and 5062.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/collector_types.h"
#include "platform/system.h"

namespace Halvorn::Client::Collectors {

struct SipTarget {
  asio::ip::address Server;
  std::string Token;  // the session token carried in the probe
  bool operator==(const SipTarget&) const = default;
};

struct SipCollector {
  // For each target in order, the records of its ports in order (5060 first).
  static asio::awaitable<std::vector<Contracts::SipProbeSent>> CollectAsync(
      std::shared_ptr<const Platform::System> system, std::vector<SipTarget> targets, std::string userAgent,
      Util::CancelToken cancel);

  // The local address of a UDP socket connected toward the server on port 5060 (nothing is
  // sent); none on a socket error.
  static std::optional<asio::ip::address> LocalAddressToward(const asio::ip::address& server);
  // A reply is the attempt's when it names no branch at all, or names this one.
  static bool AcceptsReply(std::string_view text, std::string_view branch);
  // Lower-case hexadecimal text of `bytes` random bytes drawn from `random`.
  static std::string RandomHex(Platform::RandomSource& random, std::size_t bytes);
};

}  // namespace Halvorn::Client::Collectors
