/*
 * Turns two line-based listings into per-interface routes and resolvers, each with a single pass
 * that remembers which section it is in. The route reader keeps the current table and column
 * positions and emits a route per usable row. The resolver reader first collects every resolver
 * block, because choosing one per interface needs all of them, and then selects in a second step.
 * Both read addresses through ReadLiteral, which keeps the zone as text beside the address.
 */
#include "parsing/mac_network_parsers.h"

#include "util/text.h"

namespace Halvorn::Client::Parsing::MacNetworkParsers {

namespace {

namespace ip = boost::asio::ip;
using Util::SplitBlanks;
using Util::SplitLinesKeepCr;
using Util::TrimAscii;

struct Literal {
  ip::address Address;
  std::optional<std::string> Zone;
};

// Cuts the zone off before the library sees the address, so "fe80::1%en0" gives fe80::1 without a
// scope id and the zone "en0". An empty zone, one longer than 15 characters, or a zone on an IPv4
// address makes the whole literal unreadable.
std::optional<Literal> ReadLiteral(std::string_view text) {
  Literal out;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    std::string_view zone = text.substr(pct + 1);
    if (zone.empty() || zone.size() > 15) return std::nullopt;
    out.Zone = std::string(zone);
    text = text.substr(0, pct);
  }
  boost::system::error_code ec;
  out.Address = ip::make_address(std::string(text), ec);
  if (ec || (out.Zone && !out.Address.is_v6())) return std::nullopt;
  return out;
}

}  // namespace

std::vector<DefaultRoute> ParseDefaultRoutes(std::string_view listing) {
  std::vector<DefaultRoute> out;
  enum class Table { None, V4, V6 } table = Table::None;
  // Token positions that apply until a header row supplies others.
  std::size_t gatewayColumn = 1, netifColumn = 3;
  for (std::string_view raw : SplitLinesKeepCr(listing)) {
    std::string_view line = TrimAscii(raw);
    if (line == "Internet:") {
      table = Table::V4;
      continue;
    }
    if (line == "Internet6:") {
      table = Table::V6;
      continue;
    }
    auto tokens = SplitBlanks(line);
    if (tokens.empty()) continue;
    if (tokens[0] == "Destination") {
      // Older listings add "Refs" and "Use" before "Netif".
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Rows are read by token index, so "Destination Gateway Flags Refs Use Netif" moves the
        // interface from index 3 to 5.
        if (tokens[i] == "Gateway") gatewayColumn = i;
        if (tokens[i] == "Netif") netifColumn = i;
      }
      continue;
    }
    // Rows ahead of the first table heading have no known family and are skipped.
    if (table == Table::None || tokens[0] != "default") continue;
    if (tokens.size() <= netifColumn || tokens.size() <= gatewayColumn) continue;
    DefaultRoute route;
    route.Interface = std::string(tokens[netifColumn]);
    if (auto literal = ReadLiteral(tokens[gatewayColumn]);
        literal && literal->Address.is_v6() == (table == Table::V6)) {
      route.Gateway = literal->Address;
      route.Zone = literal->Zone;
    } else {
      // A gateway such as "link#17", or one of the other family, still yields a route; the
      // unspecified address keeps the family of the table.
      route.Gateway = table == Table::V6 ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
    }
    out.push_back(std::move(route));
  }
  return out;
}

std::vector<InterfaceResolver> ParseScutilDns(std::string_view listing) {
  struct Entry {
    bool Scoped = false;
    bool HasDomain = false;
    InterfaceResolver Resolver;
  };
  std::vector<Entry> entries;
  bool scopedSection = false;
  bool inEntry = false;
  for (std::string_view raw : SplitLinesKeepCr(listing)) {
    std::string_view line = TrimAscii(raw);
    if (line.rfind("DNS configuration", 0) == 0) {
      scopedSection = line.find("scoped") != std::string_view::npos;
      // A new section closes the open block, so lines before its first resolver are not added to
      // the previous one.
      inEntry = false;
      continue;
    }
    if (line.rfind("resolver #", 0) == 0) {
      entries.push_back({scopedSection, false, {}});
      inEntry = true;
      continue;
    }
    if (!inEntry) continue;
    // The blanks are part of the separator, so the colons inside an IPv6 address do not split the
    // line.
    auto colon = line.find(" : ");
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimAscii(line.substr(0, colon));
    std::string_view value = TrimAscii(line.substr(colon + 3));
    Entry& e = entries.back();
    if (key.rfind("nameserver[", 0) == 0) {
      if (auto literal = ReadLiteral(value)) {
        // Both vectors grow together, and an unreadable server adds to neither, which keeps their
        // indexes matched.
        e.Resolver.Servers.push_back(literal->Address);
        e.Resolver.ServerZones.push_back(literal->Zone);
      }
    } else if (key == "search domain[0]") {
      if (!value.empty()) e.Resolver.SearchDomain = std::string(value);
    } else if (key == "domain") {
      e.HasDomain = true;
    } else if (key == "if_index") {
      // "4 (en0)"
      auto open = value.find('('), close = value.rfind(')');
      // In "4 (en0)" the parentheses are at 2 and 6, so three characters from index 3 are taken;
      // "()" leaves the interface empty.
      if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1)
        e.Resolver.Interface = std::string(value.substr(open + 1, close - open - 1));
    }
  }
  std::vector<InterfaceResolver> out;
  auto known = [&out](const std::string& name) {
    for (const auto& r : out)
      if (r.Interface == name) return true;
    return false;
  };
  // Scoped resolvers go first, so that a general one is used only for an interface still absent
  // from `out`. Within a pass the first usable entry wins.
  for (bool scoped : {true, false})
    for (const auto& e : entries) {
      if (e.Scoped != scoped || e.Resolver.Interface.empty() || known(e.Resolver.Interface)) continue;
      if (!scoped && e.HasDomain) continue;
      // An entry without servers does not claim its interface, so a later one can still supply it.
      if (e.Resolver.Servers.empty()) continue;
      out.push_back(e.Resolver);
    }
  return out;
}

}  // namespace Halvorn::Client::Parsing::MacNetworkParsers
