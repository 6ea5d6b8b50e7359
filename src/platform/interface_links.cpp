/*
 * Walks the getifaddrs list once and folds its entries into one LinkInfo per interface name, kept
 * in order of first appearance. IPv4 and IPv6 entries append an address with its prefix length,
 * and other families go to the per-OS ReadLinkEntry. Links still without an index after the walk
 * are then looked up by name.
 */
#include "platform/interface_links.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/interface_links_os.h"

namespace Halvorn::Client::Platform {

std::int32_t PrefixLengthOfMask(const unsigned char* bytes, std::size_t length) {
  std::int32_t bits = 0;
  for (std::size_t i = 0; i < length; ++i) {
    int ones = std::countl_one(static_cast<unsigned char>(bytes[i]));
    bits += ones;
    if (ones < 8) break;
  }
  return bits;
}

std::vector<LinkInfo> ListSystemLinks() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) throw InterfaceEnumerationError("the interface list is not available");
  // Frees the list on every exit, including a throw while the vectors grow; the names and
  // addresses kept are copies.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(head, ::freeifaddrs);
  std::vector<LinkInfo> links;
  // By name, not by a walk of the list: a host with hundreds of interfaces has thousands of
  // entries.
  std::unordered_map<std::string, std::size_t> byName;
  // The returned reference lasts only until the next call, which may grow `links` and move its
  // elements.
  auto find = [&links, &byName](const char* name) -> LinkInfo& {
    auto [it, fresh] = byName.try_emplace(name, links.size());
    if (fresh) links.emplace_back().Name = name;
    return links[it->second];
  };
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    LinkInfo& link = find(a->ifa_name);
    link.Flags = a->ifa_flags;
    // An entry without an address still registers its interface and flags.
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_INET) {
      UnicastAddress u;
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      u.Address = asio::ip::address_v4(b);
      // Without an IPv4 netmask the prefix length stays 0, meaning unknown.
      if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET)
        u.PrefixLength = PrefixLengthOfMask(
            reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr), 4);
      link.Addresses.push_back(u);
    } else if (family == AF_INET6) {
      UnicastAddress u;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      u.Address = asio::ip::address_v6(b, sin6->sin6_scope_id);
      if (a->ifa_netmask != nullptr)
        u.PrefixLength = PrefixLengthOfMask(
            reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr),
            16);
      link.Addresses.push_back(u);
    } else {
      ReadLinkEntry(*a, link);
    }
  }
  // The link entry gives the index where the system has one; the others are asked by name.
  for (auto& l : links)
    if (!l.Index)
      if (unsigned index = ::if_nametoindex(l.Name.c_str()); index != 0) l.Index = static_cast<std::int32_t>(index);
  // An interface whose name lookup returned 0 keeps an empty Index.
  return links;
}

}  // namespace Halvorn::Client::Platform
