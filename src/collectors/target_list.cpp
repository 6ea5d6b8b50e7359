#include "collectors/target_list.h"

#include "parsing/address_selector.h"
#include "parsing/ip_literal.h"
#include "util/server_label.h"

namespace Halvorn::Client::Collectors {

namespace {

using Address = asio::ip::address;

std::optional<Address> FirstOfFamily(const std::vector<Address>& list, bool v6) {
  for (const auto& a : list)
    if (a.is_v6() == v6) return a;
  return std::nullopt;
}

}  // namespace

std::vector<PingTarget> TargetList(const InterfaceScan& scan, const std::optional<Address>& server4,
                                   const std::optional<Address>& server6, bool ipv6, TargetUse use) {
  const bool run = use == TargetUse::Run;
  std::vector<PingTarget> out;
  auto add = [&](const std::optional<Address>& a, const char* label) {
    if (!a) return;
    const bool server = std::string_view(label) == TargetLabel::Server;
    out.push_back({server ? Util::ServerLabel() : Parsing::AddressText(*a), label, *a});
  };
  add(FirstOfFamily(scan.GatewayAddresses, false), TargetLabel::Gateway);
  if (ipv6 || !run) add(FirstOfFamily(scan.GatewayAddresses, true), TargetLabel::Gateway);
  if (run)
    for (const auto& d : scan.DnsServerAddresses)
      if (d.is_v4() || ipv6) add(d, TargetLabel::Dns);
  add(server4, TargetLabel::Server);
  add(server6, TargetLabel::Server);
  add(asio::ip::make_address(PublicV4Text), TargetLabel::Public);
  if (run && ipv6) add(asio::ip::make_address(PublicV6Text), TargetLabel::Public);
  if (!run && !scan.DnsServerAddresses.empty()) add(scan.DnsServerAddresses.front(), TargetLabel::Dns);
  return out;
}

asio::awaitable<std::optional<Address>> LiteralOrLookupAsync(std::string host, int family, FamilyLookup lookup,
                                                             Util::CancelToken cancel) {
  const std::string bare(Parsing::StripBrackets(host));
  if (auto literal = Parsing::HostLiteral(bare)) {
    if (literal->is_v6() == (family == 6)) co_return literal;
    co_return std::nullopt;
  }
  if (bare.empty() || !lookup) co_return std::nullopt;
  const std::vector<Address> found = co_await lookup(bare, family, std::move(cancel));
  for (const auto& a : found)
    if (a.is_v6() == (family == 6)) co_return a;
  co_return std::nullopt;
}

}  // namespace Halvorn::Client::Collectors
