/*
 * Decides from two atomic flags which address families may be used, loading them anew on every
 * call.
 */
#include "api/family_policy.h"

namespace Halvorn::Client::Api {

std::optional<int> FamilyPolicy::Family() const {
  if (AllowIpv4.load()) return 4;
  if (AllowIpv6.load()) return 6;
  return std::nullopt;
}

bool FamilyPolicy::Allows(const boost::asio::ip::address& address) const {
  return address.is_v4() ? AllowIpv4.load() : AllowIpv6.load();
}

std::vector<boost::asio::ip::address> FamilyPolicy::Filter(
    const std::vector<boost::asio::ip::address>& addresses) const {
  // Both flags are loaded before the loop, so a change made meanwhile cannot judge one list by
  // mixed settings.
  const bool v4 = AllowIpv4.load();
  const bool v6 = AllowIpv6.load();
  std::vector<boost::asio::ip::address> kept;
  for (const auto& a : addresses)
    if (a.is_v4() ? v4 : v6) kept.push_back(a);
  if (kept.empty()) return addresses;
  return kept;
}

}  // namespace Halvorn::Client::Api
