#pragma once
// The dual-stack connector: every connection of the check-server client starts here.
//
// It resolves the host over both families at once (or takes an IP literal as it is), keeps
// what the family policy allows, alternates IPv6 and IPv4 and races staggered attempts: a new
// attempt every 250 ms, at once after a failure; the first connection wins, the others are
// aborted, and a late winner is closed. The race has 8 s after the lookups.
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/family_policy.h"
#include "api/http_error.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/socket_errors.h"

namespace Halvorn::Client::Platform {
class Resolver;
}

namespace Halvorn::Client::Api {

namespace asio = boost::asio;

struct HappyEyeballs {
  using Address = asio::ip::address;
  static constexpr std::chrono::milliseconds Stagger{250};
  static constexpr std::chrono::milliseconds Limit{8000};

  // The host without surrounding "[" and "]" as an IP literal; empty for a name.
  static std::optional<Address> ParseLiteral(std::string_view host);

  // IPv6 and IPv4 queues kept in order, taken alternately starting with IPv6 (or IPv4); the
  // rest of the longer queue follows.
  static std::vector<Address> Interleave(const std::vector<Address>& addresses, bool ipv6First);

  // The resolver's addresses of the host for one family (4 or 6), each once. A resolver error
  // gives an empty list; a cancellation passes to the caller. Without a resolver the system's
  // own is asked.
  static asio::awaitable<std::vector<Address>> ResolveAsync(std::string host, int family, Util::CancelToken cancel,
                                                            std::shared_ptr<Platform::Resolver> resolver = {});

  // A connected, no-delay TCP socket to host:port, on the loop. Failures: SocketException 11001 (no
  // address), the last attempt's failure, ConnectTimeoutError, or the caller's cancellation.
  // The stagger and the limit run on `clock` (the steady clock when none is given).
  static asio::awaitable<asio::ip::tcp::socket> ConnectStreamAsync(std::string host, std::uint16_t port,
                                                                   const FamilyPolicy& policy,
                                                                   Util::CancelToken cancel,
                                                                   std::shared_ptr<Platform::Resolver> resolver = {},
                                                                   std::shared_ptr<Util::Clock> clock = {});

  // One attempt: a no-delay socket of the address's family connected under `cancel`.
  static asio::awaitable<asio::ip::tcp::socket> ConnectOneAsync(Address address, std::uint16_t port,
                                                                Util::CancelToken cancel);

  // The race itself, generic in the candidate and in the result (whose destruction releases
  // it). Each attempt is a task of the loop of its own, so one that ignores the race's end
  // still releases what it connects. The stagger and the limit run on `clock` (the steady
  // clock when none is given).
  template <class T, class Candidate>
  static asio::awaitable<T> ConnectAsync(std::vector<Candidate> candidates,
                                         std::function<asio::awaitable<T>(Candidate, Util::CancelToken)> connect,
                                         std::chrono::steady_clock::duration stagger,
                                         std::chrono::steady_clock::duration limit, Util::CancelToken cancel,
                                         std::shared_ptr<Util::Clock> clock = {});
};

namespace Detail {

template <class T>
struct RaceEvent {
  std::optional<T> Result;
  std::exception_ptr Failure;  // null with no Result: ended by cancellation alone
};

template <class T>
struct RaceState {
  std::deque<RaceEvent<T>> Done;
  Util::Event Wake;       // this round's: set when an attempt has ended
  bool Finished = false;  // the race is over: results arriving now are released
};

template <class T, class Candidate>
asio::awaitable<void> RaceAttempt(
    std::shared_ptr<RaceState<T>> state,
    std::shared_ptr<std::function<asio::awaitable<T>(Candidate, Util::CancelToken)>> connect, Candidate candidate,
    Util::CancelToken token) {
  RaceEvent<T> event;
  try {
    event.Result.emplace(co_await (*connect)(std::move(candidate), token));
  } catch (...) {
    auto e = std::current_exception();
    if (!Util::IsCancellation(e)) event.Failure = e;
  }
  // A loser that connected after all is released here, when `event` goes out of scope.
  if (state->Finished) co_return;
  state->Done.push_back(std::move(event));
  state->Wake.Set();
}

template <class T, class Candidate>
asio::awaitable<T> RaceBody(std::shared_ptr<RaceState<T>> state, std::vector<Candidate> candidates,
                            std::shared_ptr<std::function<asio::awaitable<T>(Candidate, Util::CancelToken)>> connect,
                            std::chrono::steady_clock::duration stagger, std::chrono::steady_clock::duration limit,
                            Util::CancelToken cancel, std::shared_ptr<Util::Clock> clock) {
  Util::CancelSource linked =
      Util::LimitedSource(cancel, std::chrono::ceil<std::chrono::milliseconds>(limit), clock);
  struct Finish {
    RaceState<T>& S;
    Util::CancelSource& L;
    ~Finish() {
      S.Finished = true;  // pending and late attempts are released as they end
      L.Cancel();
    }
  } finish{*state, linked};

  std::size_t next = 0;
  std::size_t pending = 0;
  std::exception_ptr lastFailure;
  for (;;) {
    if (next < candidates.size()) {
      Util::Spawn(linked.Token(), [state, connect, candidate = candidates[next]](Util::CancelToken t) {
        return RaceAttempt<T, Candidate>(state, connect, candidate, std::move(t));
      });
      ++next;
      ++pending;
    }
    if (pending == 0) {
      if (lastFailure) std::rethrow_exception(lastFailure);
      throw SocketException(Util::SocketCode::HostUnreachable);
    }
    // The next attempt is due after the stagger (on the run's clock), unless one ends first.
    // Each round has events of its own, so that a stagger timer of an earlier round that
    // fires late wakes nobody.
    state->Wake = Util::Event();
    Util::Event staggerDue;
    std::optional<Util::Clock::TimerId> staggerTimer;
    if (next < candidates.size()) {
      staggerTimer = clock->CallAt(clock->After(stagger), [staggerDue, wake = state->Wake] {
        staggerDue.Set();
        wake.Set();
      });
    }
    while (state->Done.empty() && !linked.IsCancellationRequested() && !staggerDue.IsSet()) {
      Util::Event wake = state->Wake;  // named: the awaited frame keeps its own copy
      co_await wake.Wait(linked.Token());
    }
    if (staggerTimer) clock->Cancel(*staggerTimer);
    if (linked.IsCancellationRequested()) {
      cancel.ThrowIfCancellationRequested();
      throw ConnectTimeoutError();
    }
    if (state->Done.empty()) continue;  // the stagger ran out: the next attempt
    RaceEvent<T> event = std::move(state->Done.front());
    state->Done.pop_front();
    --pending;
    if (event.Result) co_return std::move(*event.Result);
    if (event.Failure) lastFailure = event.Failure;
  }
}

}  // namespace Detail

template <class T, class Candidate>
asio::awaitable<T> HappyEyeballs::ConnectAsync(std::vector<Candidate> candidates,
                                               std::function<asio::awaitable<T>(Candidate, Util::CancelToken)> connect,
                                               std::chrono::steady_clock::duration stagger,
                                               std::chrono::steady_clock::duration limit, Util::CancelToken cancel,
                                               std::shared_ptr<Util::Clock> clock) {
  if (candidates.empty()) throw SocketException(Util::SocketCode::HostNotFound);
  if (!clock) clock = Util::SteadyClock();
  auto state = std::make_shared<Detail::RaceState<T>>();
  auto shared = std::make_shared<std::function<asio::awaitable<T>(Candidate, Util::CancelToken)>>(std::move(connect));
  co_return co_await Detail::RaceBody<T, Candidate>(state, std::move(candidates), shared, stagger, limit, cancel,
                                                    std::move(clock));
}

}  // namespace Halvorn::Client::Api
