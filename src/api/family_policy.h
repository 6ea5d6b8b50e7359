#pragma once
// Which address families the check-server client may use.
//
// One policy is shared by the client (which single-family server to fall back on) and its
// connector (which addresses to try). The flow creates it with both families allowed and the
// step runner narrows it during the run while requests are in flight, so the flags are atomic
// and every user reads them afresh.
#include <atomic>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace Halvorn::Client::Api {

class FamilyPolicy {
 public:
  FamilyPolicy() = default;
  FamilyPolicy(bool allowIpv4, bool allowIpv6) : AllowIpv4(allowIpv4), AllowIpv6(allowIpv6) {}
  FamilyPolicy(const FamilyPolicy&) = delete;
  FamilyPolicy& operator=(const FamilyPolicy&) = delete;

  // Settable at any time from any thread: `policy.AllowIpv6 = false;`.
  std::atomic<bool> AllowIpv4{true};
  std::atomic<bool> AllowIpv6{true};

  // 4 when IPv4 is allowed, else 6 when IPv6 is allowed, else none.
  std::optional<int> Family() const;

  // IPv4 addresses by AllowIpv4, every other address by AllowIpv6.
  bool Allows(const boost::asio::ip::address& address) const;

  // The allowed addresses in their order; when none is allowed, the list itself, so that a
  // connection is always tried whatever the flags say. The flags are read once.
  std::vector<boost::asio::ip::address> Filter(const std::vector<boost::asio::ip::address>& addresses) const;
};

}  // namespace Halvorn::Client::Api
