/*
 * Looks up a host name with getaddrinfo and turns the outcome into a list of addresses or a
 * failure. The blocking call is packed into a closure and handed to the offload helper, and the
 * awaiting coroutine resumes with its result. The resolver object holds no state, so lookups share
 * nothing here.
 */
#include "platform/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "util/async.h"
#include "util/cancel.h"
#include "util/socket_errors.h"

namespace Halvorn::Client::Platform {

namespace asio = boost::asio;

namespace {

LookupResult LookupBlocking(const std::string& host, int family) {
  addrinfo hints{};
  // Any family other than 6 is treated as IPv4, here and in the loop below.
  hints.ai_family = family == 6 ? AF_INET6 : AF_INET;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = 0;
  addrinfo* list = nullptr;
  LookupResult out;
  // Cleared first and saved right after the call, so that a system error is not mixed up with an
  // older errno.
  errno = 0;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (status != 0) {
    const int systemError = errno;
    out.Failure = LookupFailure{Util::PortableCodeFromAddrinfo(status, systemError),
                                status == EAI_SYSTEM ? systemError : status};
    return out;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    std::optional<asio::ip::address> address;
    if (a->ai_family == AF_INET && family != 6) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      address = asio::ip::address_v4(b);
    } else if (a->ai_family == AF_INET6 && family == 6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // The scope is kept because a link-local address such as fe80::1 is ambiguous without its
      // interface.
      address = asio::ip::address_v6(b, sin6->sin6_scope_id);
    }
    // A linear search drops repeats but keeps the order: A, B, A becomes A, B.
    if (address && std::find(out.Addresses.begin(), out.Addresses.end(), *address) == out.Addresses.end())
      out.Addresses.push_back(*address);
  }
  ::freeaddrinfo(list);
  return out;
}

class SystemResolver final : public Resolver {
 public:
  asio::awaitable<LookupResult> ResolveAsync(std::string host, int family, Util::CancelToken cancel) override {
    // The closure owns the host name, since the lookup may still run after a cancelled caller has
    // gone.
    auto lookup = [host = std::move(host), family] { return LookupBlocking(host, family); };
    co_return co_await Util::Offload(std::move(lookup), std::move(cancel));
  }
};

}  // namespace

std::shared_ptr<Resolver> MakeSystemResolver() { return std::make_shared<SystemResolver>(); }

std::shared_ptr<Resolver> OrSystemResolver(std::shared_ptr<Resolver> given) {
  return given ? std::move(given) : MakeSystemResolver();
}

}  // namespace Halvorn::Client::Platform
