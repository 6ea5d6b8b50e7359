#pragma once
// One ICMP echo toward one address, with payload size, TTL, don't-fragment and a time limit.
//
// The Linux program has its own engine (icmp_echo_linux.cpp); the macOS program runs its
// ping and traceroute tools instead and leaves System::Icmp null. Any number of echoes may
// be in flight at once: each one sees only the answers to its own request. Echoes are started
// and awaited on the loop, where the engine keeps its tables.
//
// The simplest use, one echo with the defaults (56 bytes, TTL 64, 1 s):
//   auto r = co_await system->Icmp->EchoAsync({.Target = address}, cancel);
// Many echoes from one place without a coroutine each (the monitor's tick):
//   system->Icmp->StartEcho(request, cancel, [](std::optional<EchoResult> r) { ... });
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "util/awaitable.h"
#include "util/cancel.h"

namespace Halvorn::Client::Platform {

enum class EchoStatus {
  Reply,         // the target answered; RttMs is set
  TimeExceeded,  // the TTL ran out at From
  TooBig,        // From reported that the packet needs fragmenting; Mtu is its next-hop MTU
  LocalTooBig,   // our own stack refused the don't-fragment packet as larger than the link
  Unreachable,   // From (a router, or our own stack) reported the target unreachable
  Timeout,       // nothing came back within the limit
  NotPermitted,  // no ICMP socket may be opened (neither raw nor datagram)
  Failed,        // any other local failure
};
std::string_view EchoStatusName(EchoStatus status);
std::ostream& operator<<(std::ostream& os, EchoStatus status);

struct EchoRequest {
  asio::ip::address Target;
  std::int32_t PayloadBytes = 56;  // ICMP data bytes after the 8-byte header
  int Ttl = 64;                    // hop limit for IPv6
  // Don't fragment, in probe mode: the packet goes out at its full size whatever the path
  // MTU cache holds, so every probe meets the path itself.
  bool DontFragment = false;
  std::chrono::milliseconds Limit{1000};
};

struct EchoResult {
  EchoStatus Status = EchoStatus::Timeout;
  std::optional<asio::ip::address> From;  // who answered (the target or a router)
  std::optional<double> RttMs;            // send to answer, unrounded; set for every answer
  std::optional<std::int32_t> Mtu;        // TooBig and LocalTooBig, when known
  bool operator==(const EchoResult&) const = default;
};

class IcmpEcho {
 public:
  virtual ~IcmpEcho() = default;
  // Sends one echo request and waits for its own answer or the limit. Throws
  // Util::OperationCancelled when `cancel` is cancelled first; every other failure is a
  // status.
  virtual asio::awaitable<EchoResult> EchoAsync(EchoRequest request, Util::CancelToken cancel) = 0;

  // The outcome of a started echo: nothing when `cancel` came first.
  using EchoDone = std::function<void(std::optional<EchoResult>)>;
  // Sends one echo request and calls `done` once, on the loop, with its outcome. `done` may
  // run before StartEcho returns (an echo that could not go out); it must be short and must
  // not throw. Called on the loop. The engine must outlive the echo (the platform bundle
  // holds it for the run). The default runs EchoAsync as a task of the loop; the Linux
  // engine sends at once and needs no coroutine for the wait.
  virtual void StartEcho(EchoRequest request, Util::CancelToken cancel, EchoDone done);
};

}  // namespace Halvorn::Client::Platform
