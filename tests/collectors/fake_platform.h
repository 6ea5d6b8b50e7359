#pragma once
// Fake platform facilities for the collector tests: scripted interfaces, neighbour tables,
// environment and roots, each handed in through a Platform::System.
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/interface_source.h"
#include "platform/neighbour_table.h"
#include "platform/proxy_environment.h"
#include "platform/resolver.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/fake_process_runner.h"

namespace ZcFake {

namespace P = Halvorn::Client::Platform;
namespace U = Halvorn::Client::Util;
using asio::ip::address;
using asio::ip::make_address;

// An interface whose properties are plain values; a property named in `Failing` throws.
struct Adapter final : P::NetworkAdapter {
  std::string AName = "eth0", ADescription, AType = "Ethernet";
  bool Up = true;
  std::vector<P::UnicastAddress> Addresses;
  std::vector<address> AGateways, ADns;
  std::optional<std::string> Suffix;
  std::int64_t Speed = 0;
  std::optional<std::int32_t> Mtu4, Mtu6, Index4, Index6;
  std::optional<std::string> Dhcp;
  std::optional<Halvorn::Contracts::InterfaceCounters> ACounters;
  std::vector<std::string> Failing;
  mutable std::vector<std::string> Reads;  // the properties asked for, in order

  void Check(const char* property) const {
    Reads.push_back(property);
    for (const auto& f : Failing)
      if (f == property) throw std::runtime_error(std::string("unsupported: ") + property);
  }
  std::string Name() const override { return AName; }
  std::string Description() const override {
    Check("description");
    return ADescription.empty() ? AName : ADescription;
  }
  std::string TypeName() const override {
    Check("type");
    return AType;
  }
  bool IsUp() const override {
    Check("up");
    return Up;
  }
  std::vector<P::UnicastAddress> UnicastAddresses() const override {
    Check("addresses");
    return Addresses;
  }
  std::vector<address> Gateways() const override {
    Check("gateways");
    return AGateways;
  }
  std::vector<address> DnsServers() const override {
    Check("dns");
    return ADns;
  }
  std::optional<std::string> DnsSuffix() const override {
    Check("suffix");
    return Suffix;
  }
  std::int64_t SpeedBitsPerSecond() const override {
    Check("speed");
    return Speed;
  }
  std::optional<std::int32_t> Mtu(P::AddressFamily f) const override {
    Check(f == P::AddressFamily::V4 ? "mtu4" : "mtu6");
    return f == P::AddressFamily::V4 ? Mtu4 : Mtu6;
  }
  std::optional<std::int32_t> Index(P::AddressFamily f) const override {
    Check("index");
    return f == P::AddressFamily::V4 ? Index4 : Index6;
  }
  std::optional<std::string> DhcpServer() const override {
    Check("dhcp");
    return Dhcp;
  }
  std::optional<Halvorn::Contracts::InterfaceCounters> Counters() const override {
    Check("counters");
    return ACounters;
  }
};

inline P::UnicastAddress Addr(const std::string& text, int prefix) { return {make_address(text), prefix}; }

struct Interfaces final : P::InterfaceSource {
  std::vector<std::shared_ptr<Adapter>> List;
  std::vector<address> Local;  // the local source addresses
  bool Fail = false;
  asio::awaitable<std::vector<std::shared_ptr<const P::NetworkAdapter>>> EnumerateAsync(U::CancelToken) const override {
    if (Fail) throw P::InterfaceEnumerationError("no list");
    co_return std::vector<std::shared_ptr<const P::NetworkAdapter>>(List.begin(), List.end());
  }
  std::vector<address> LocalSourceAddresses(const std::vector<address>&) const override { return Local; }
};

struct Neighbours final : P::NeighbourTable {
  std::vector<Halvorn::Client::Parsing::NeighbourEntry> Entries;
  mutable std::mutex Mutex;
  mutable std::vector<std::string> Touched;
  asio::awaitable<void> TouchAsync(asio::ip::address_v4 g, U::CancelToken) const override {
    std::lock_guard lock(Mutex);
    Touched.push_back(g.to_string());
    co_return;
  }
  asio::awaitable<std::vector<Halvorn::Client::Parsing::NeighbourEntry>> ReadAsync(U::CancelToken) const override {
    co_return Entries;
  }
};

struct Environment final : P::ProxyEnvironment {
  std::map<std::string, std::string> Vars;
  std::optional<std::string> Variable(std::string_view name) const override {
    auto it = Vars.find(std::string(name));
    if (it == Vars.end()) return std::nullopt;
    return it->second;
  }
};

// A Linux-branch system with the given facilities.
inline std::shared_ptr<P::System> LinuxSystem() {
  auto s = std::make_shared<P::System>();
  s->Os = P::OsKind::Linux;
  s->Processes = std::make_shared<U::Testing::FakeProcessRunner>();
  return s;
}

// A macOS-branch system whose tools answer from `runner`.
inline std::shared_ptr<P::System> MacSystem(std::shared_ptr<U::Testing::FakeProcessRunner> runner) {
  auto s = std::make_shared<P::System>();
  s->Os = P::OsKind::Macos;
  s->Processes = std::move(runner);
  return s;
}

// The other system's branch, reachable only through the seam.
inline std::shared_ptr<P::System> WindowsSystem(std::shared_ptr<U::Testing::FakeProcessRunner> runner) {
  auto s = std::make_shared<P::System>();
  s->Os = P::OsKind::Windows;
  s->Processes = std::move(runner);
  return s;
}

template <class T>
T Await(asio::awaitable<T> work) {
  return U::RunSync(std::move(work));
}

// A resolver answering from a table: each name's addresses of the asked family, in table
// order; a name of the table without one of the family is "no data" (11004), any other name
// "no such name" (11001), and a name in `Failures` fails with its code as given. Every lookup
// is recorded as "name/family".
struct Resolver final : P::Resolver {
  std::map<std::string, std::vector<std::string>> Names;
  std::map<std::string, P::LookupFailure> Failures;
  mutable std::mutex Mutex;
  std::vector<std::string> Asked;

  asio::awaitable<P::LookupResult> ResolveAsync(std::string host, int family, U::CancelToken cancel) override {
    cancel.ThrowIfCancellationRequested();
    P::LookupResult out;
    {
      std::lock_guard lock(Mutex);
      Asked.push_back(host + "/" + std::to_string(family));
    }
    if (auto failure = Failures.find(host); failure != Failures.end()) {
      out.Failure = failure->second;
      co_return out;
    }
    auto it = Names.find(host);
    if (it == Names.end()) {
      out.Failure = P::LookupFailure{11001, 0};
      co_return out;
    }
    for (const auto& text : it->second) {
      const auto a = make_address(text);
      if (a.is_v6() == (family == 6)) out.Addresses.push_back(a);
    }
    if (out.Addresses.empty()) out.Failure = P::LookupFailure{11004, 0};
    co_return out;
  }
  std::vector<std::string> Lookups() const {
    std::lock_guard lock(Mutex);
    return Asked;
  }
};

}  // namespace ZcFake
