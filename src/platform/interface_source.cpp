/*
 * Finds the local address the system would use towards a target by connecting a throwaway UDP
 * socket and reading back its own name. The target is first laid out as a socket address of its
 * family, which also selects the socket's family. Any failing step gives no address instead of an
 * error, and the list version simply skips such targets.
 */
#include "platform/interface_source.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace Halvorn::Client::Platform {

std::optional<asio::ip::address> LocalSourceAddressFor(const asio::ip::address& target) {
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  if (target.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&peer);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(53);
    auto bytes = target.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), 4);
    peerLength = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&peer);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(53);
    auto bytes = target.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
    // Without the scope id a link-local target such as fe80::1 does not say which interface it is
    // on.
    sin6->sin6_scope_id = target.to_v6().scope_id();
    peerLength = sizeof(sockaddr_in6);
  }
  int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<asio::ip::address> local;
  sockaddr_storage self{};
  // getsockname reads this as the buffer's capacity, so it must be set before the call.
  socklen_t selfLength = sizeof self;
  // A UDP connect only chooses the route and the local address; nothing goes out.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLength) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) == 0) {
    if (self.ss_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(&self)->sin_addr, 4);
      local = asio::ip::address_v4(b);
    } else if (self.ss_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&self);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      local = asio::ip::address_v6(b, sin6->sin6_scope_id);
    }
  }
  ::close(fd);
  return local;
}

std::vector<asio::ip::address> InterfaceSource::LocalSourceAddresses(
    const std::vector<asio::ip::address>& targets) const {
  // Results keep the targets' order but not their positions: with no route for the second of
  // three, the third's address comes second. Repeats stay in.
  std::vector<asio::ip::address> out;
  for (const auto& t : targets)
    if (auto local = LocalSourceAddressFor(t)) out.push_back(*local);
  return out;
}

}  // namespace Halvorn::Client::Platform
