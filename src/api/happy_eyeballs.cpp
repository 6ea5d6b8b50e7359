/*
 * Turns a host and port into one connected TCP socket. ConnectStreamAsync drives the work: an IP
 * literal skips the lookup, a name is looked up once per family, and the merged list is filtered
 * by the policy and interleaved. The race template in the header then runs ConnectOneAsync on the
 * candidates until one connects. Nothing is kept between calls; the policy, resolver, clock and
 * cancel token are handed in by the caller.
 */
#include "api/happy_eyeballs.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "parsing/ip_literal.h"
#include "platform/resolver.h"
#include "util/async.h"
#include "util/task_group.h"

namespace Halvorn::Client::Api {

std::optional<HappyEyeballs::Address> HappyEyeballs::ParseLiteral(std::string_view host) {
  return Parsing::HostLiteral(host);
}

std::vector<HappyEyeballs::Address> HappyEyeballs::Interleave(const std::vector<Address>& addresses, bool ipv6First) {
  std::vector<Address> v6, v4;
  for (const auto& a : addresses) (a.is_v4() ? v4 : v6).push_back(a);
  const auto& first = ipv6First ? v6 : v4;
  const auto& second = ipv6First ? v4 : v6;
  std::vector<Address> out;
  out.reserve(addresses.size());
  // Each queue has its own bound check because the lengths may differ: IPv6 {a, b, c} and IPv4 {x}
  // with ipv6First give a, x, b, c.
  for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

asio::awaitable<std::vector<HappyEyeballs::Address>> HappyEyeballs::ResolveAsync(
    std::string host, int family, Util::CancelToken cancel, std::shared_ptr<Platform::Resolver> resolver) {
  resolver = Platform::OrSystemResolver(std::move(resolver));
  const Platform::LookupResult found = co_await resolver->ResolveAsync(std::move(host), family, std::move(cancel));
  // One entry per address of the family, in the resolver's order (an IPv4-mapped AAAA answer
  // is an IPv4 destination and not an IPv6 candidate). A resolver error gives none.
  std::vector<Address> unique;
  for (const auto& a : found.Addresses)
    if (Parsing::IsOfFamily(a, family) && std::find(unique.begin(), unique.end(), a) == unique.end())
      unique.push_back(a);
  co_return unique;
}

asio::awaitable<asio::ip::tcp::socket> HappyEyeballs::ConnectOneAsync(Address address, std::uint16_t port,
                                                                      Util::CancelToken cancel) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  const asio::ip::tcp::endpoint endpoint(address, port);
  // The socket is opened by hand because an option can be set only on an open socket, and no-delay
  // is to hold from the first byte.
  socket.open(endpoint.protocol());
  socket.set_option(asio::ip::tcp::no_delay(true));  // small writes go out at once
  auto [ec] = co_await Util::AwaitOp(cancel, [&](auto done) { return socket.async_connect(endpoint, done); });
  if (ec) {
    // An abort through the token also arrives as an error code. Asking the token first turns it
    // into a cancellation, which the race does not record as an attempt's failure.
    if (cancel.IsCancellationRequested()) throw Util::OperationCancelled();
    throw boost::system::system_error(ec, "connect to " + endpoint.address().to_string());
  }
  co_return socket;
}

asio::awaitable<asio::ip::tcp::socket> HappyEyeballs::ConnectStreamAsync(std::string host, std::uint16_t port,
                                                                         const FamilyPolicy& policy,
                                                                         Util::CancelToken cancel,
                                                                         std::shared_ptr<Platform::Resolver> resolver,
                                                                         std::shared_ptr<Util::Clock> clock) {
  std::vector<Address> candidates;
  if (auto literal = ParseLiteral(host)) {
    candidates.push_back(*literal);
  } else {
    // Both families at once, joined on the tokens (not Asio's `&&`, whose cancellation of the
    // other side can outlive it).
    resolver = Platform::OrSystemResolver(std::move(resolver));
    auto resolve = [host, resolver](int family, Util::CancelToken t) {
      return ResolveAsync(host, family, std::move(t), resolver);
    };
    std::vector<int> families{6, 4};  // named: g++ 12 cannot build the list inside a co_await
    std::vector<std::vector<Address>> found = co_await Util::WhenAllOf(std::move(families), resolve, cancel);
    // The indexes follow the order of `families`: found[0] holds the IPv6 addresses, found[1] the
    // IPv4 ones.
    candidates = std::move(found[0]);
    candidates.insert(candidates.end(), found[1].begin(), found[1].end());
  }
  // Tested before the filter, which never empties a list that has entries, so this means that
  // neither lookup gave an address.
  if (candidates.empty()) throw SocketException(Util::SocketCode::HostNotFound);
  candidates = Interleave(policy.Filter(candidates), true);
  // The port is captured by value, since an attempt is a task of its own and can outlast this
  // coroutine's frame.
  std::function<asio::awaitable<asio::ip::tcp::socket>(Address, Util::CancelToken)> attempt =
      [port](Address a, Util::CancelToken t) { return ConnectOneAsync(a, port, std::move(t)); };
  co_return co_await ConnectAsync<asio::ip::tcp::socket, Address>(std::move(candidates), std::move(attempt), Stagger,
                                                                  Limit, cancel, std::move(clock));
}

}  // namespace Halvorn::Client::Api
