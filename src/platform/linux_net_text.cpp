/*
 * Turns text already read from /proc/net, resolv.conf, DHCP lease files and os-release into
 * routes, servers, neighbours and names, keeping no state between calls. The line-based parsers
 * split the text into lines and then blank-separated fields, check the field count before
 * indexing, and convert through small helpers that return nothing on malformed input instead of
 * throwing. The interface source feeds the route, resolver and lease parsers: it asks
 * NamesOnlyStubResolver whether a parsed resolver file needs replacing by the upstream one, and
 * tries the lease parsers in turn until one yields a server.
 */
#include "platform/linux_net_text.h"

#include <cctype>
#include <charconv>
#include <cstring>

#include "parsing/neighbour_parsers.h"
#include "util/text.h"
#include "util/awaitable.h"
#include "util/text.h"

namespace Halvorn::Client::Platform::LinuxText {

namespace {

using Util::SplitBlanks;
using Util::SplitLinesKeepCr;
using Util::TrimAscii;

constexpr std::uint32_t RtfUp = 0x0001;
constexpr std::uint32_t RtfReject = 0x0200;

// The whole field must be hex digits. With at most eight of them the value cannot overflow 32
// bits. A "0x" prefix is refused, so ParseArp strips it first.
std::optional<std::uint32_t> Hex32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Takes 32 hex digits without colons, two per byte in network order: "fe80..." gives b[0] = 0xfe
// and b[1] = 0x80.
std::optional<asio::ip::address_v6> Hex128(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  asio::ip::address_v6::bytes_type b;
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, v, 16);
    // The end check catches a pair whose second character is no hex digit, where from_chars
    // succeeds after one.
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
    b[i] = static_cast<unsigned char>(v);
  }
  return asio::ip::address_v6(b);
}

std::optional<boost::asio::ip::address> Address(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// An interface name as the kernel allows it (it names a /sys folder, so never "." or "..").
bool IsZoneText(std::string_view zone) {
  // 15 is the kernel's name limit without the terminating NUL.
  if (zone.empty() || zone.size() > 15 || zone == "." || zone == "..") return false;
  // '/' is not accepted, so a zone joined into a /sys path stays one folder name. A numeric zone
  // such as "2" passes too, and DnsServers reads it as the scope number. The cast matters because
  // isalnum is undefined for negative char values.
  for (char c : zone)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '@')) return false;
  return true;
}

}  // namespace

std::vector<DefaultRoute> ParseIpv4Routes(std::string_view text) {
  std::vector<DefaultRoute> out;
  for (std::string_view line : SplitLinesKeepCr(text)) {
    auto t = SplitBlanks(line);
    if (t.size() < 8) continue;
    auto dest = Hex32(t[1]), gw = Hex32(t[2]), flags = Hex32(t[3]), mask = Hex32(t[7]);
    if (!dest || !gw || !flags || !mask) continue;  // the header line
    // Flags 0003 pass (up is set), while 0201 fails on the reject bit. A zero destination alone is
    // not enough, as the mask must be zero as well.
    if (*dest != 0 || *mask != 0 || !(*flags & RtfUp) || (*flags & RtfReject)) continue;
    std::uint32_t metric = 0;
    // The metric is decimal here, unlike the hex address and flag columns, and unlike the IPv6
    // table's metric.
    std::from_chars(t[6].data(), t[6].data() + t[6].size(), metric);
    // The kernel prints the network-order word as a host integer: its bytes in memory
    // are the address's bytes.
    asio::ip::address_v4::bytes_type b;
    std::uint32_t raw = *gw;
    std::memcpy(b.data(), &raw, 4);
    out.push_back({std::string(t[0]), asio::ip::address_v4(b), metric});
  }
  return out;
}

std::vector<DefaultRoute> ParseIpv6Routes(std::string_view text) {
  std::vector<DefaultRoute> out;
  for (std::string_view line : SplitLinesKeepCr(text)) {
    // Only ::/0 is wanted: most lines of a busy table are told apart by their first field,
    // before they are split.
    const std::string_view lead = TrimAscii(line.substr(0, 48));
    // The cut at 48 characters leaves room for leading blanks before the 32 digits. ::1 fails
    // here, but ::/128 passes, so the prefix length is still checked below.
    if (lead.size() < 32 || lead.substr(0, 32).find_first_not_of('0') != std::string_view::npos) continue;
    auto t = SplitBlanks(line);
    if (t.size() < 10) continue;
    auto dest = Hex128(t[0]);
    // Prefix length and metric are hex in this table: "80" is a /128, and metric "00000400" is
    // 1024.
    auto plen = Hex32(t[1]);
    auto hop = Hex128(t[4]);
    auto metric = Hex32(t[5]);
    auto flags = Hex32(t[8]);
    if (!dest || !plen || !hop || !metric || !flags) continue;
    if (!dest->is_unspecified() || *plen != 0 || !(*flags & RtfUp) || (*flags & RtfReject)) continue;
    out.push_back({std::string(t[9]), *hop, *metric});
  }
  return out;
}

ResolverConfig ParseResolvConf(std::string_view text) {
  ResolverConfig config;
  for (std::string_view line : SplitLinesKeepCr(text)) {
    if (auto cut = line.find_first_of("#;"); cut != std::string_view::npos) line = line.substr(0, cut);
    auto t = SplitBlanks(line);
    if (t.size() < 2) continue;
    if (t[0] == "nameserver") {
      std::string_view value = t[1];
      std::optional<std::string> zone;
      // "fe80::1%eth0" becomes address fe80::1 and zone "eth0". The zone stays text because
      // turning a name into an index needs /sys, which the caller reads below its own root.
      if (auto pct = value.find('%'); pct != std::string_view::npos) {
        if (!IsZoneText(value.substr(pct + 1))) continue;
        zone = std::string(value.substr(pct + 1));
        value = value.substr(0, pct);
      }
      auto address = Address(value);
      if (!address || (zone && !address->is_v6())) continue;
      config.Servers.push_back({*address, std::move(zone)});
    } else if (t[0] == "search" || t[0] == "domain") {
      // The last of "search" and "domain" wins, as for the resolver itself.
      config.Suffix = std::string(t[1]);
    }
  }
  return config;
}

bool NamesOnlyStubResolver(const ResolverConfig& config) {
  // Without this an empty list would pass the loop and count as a stub.
  if (config.Servers.empty()) return false;
  for (const auto& s : config.Servers) {
    const std::string text = s.Address.to_string();
    if (text != "127.0.0.53" && text != "127.0.0.54") return false;
  }
  return true;
}

std::optional<std::string> ParseKeyValueLease(std::string_view text) {
  for (std::string_view line : SplitLinesKeepCr(text)) {
    line = TrimAscii(line);
    if (line.rfind("SERVER_ADDRESS=", 0) != 0) continue;
    // 15 is the length of "SERVER_ADDRESS=". An unusable value does not end the search; a later
    // line may still match.
    auto address = Address(TrimAscii(line.substr(15)));
    if (address && address->is_v4()) return address->to_string();
  }
  return std::nullopt;
}

// Walks the lease blocks in order and overwrites the result, since dhclient appends newer leases
// at the end. A block without a usable server leaves the earlier result standing.
std::optional<std::string> ParseDhclientLeases(std::string_view text, std::string_view interfaceName) {
  std::optional<std::string> found;
  std::size_t pos = 0;
  while ((pos = text.find("lease", pos)) != std::string_view::npos) {
    std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('}', open);
    // A last block without its closing brace is ignored, and what was found before it is returned.
    if (close == std::string_view::npos) break;
    std::string_view block = text.substr(open + 1, close - open - 1);
    pos = close + 1;
    std::optional<std::string> iface, server;
    std::size_t start = 0;
    while (start < block.size()) {
      std::size_t semi = block.find(';', start);
      // Statements end at ';', not at line ends; a final one without it runs to the end of the
      // block.
      std::string_view statement =
          TrimAscii(block.substr(start, semi == std::string_view::npos ? block.npos : semi - start));
      start = semi == std::string_view::npos ? block.size() : semi + 1;
      auto t = SplitBlanks(statement);
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (t.size() == 2 && t[0] == "interface" && t[1].size() >= 2 && t[1].front() == '"' && t[1].back() == '"')
        iface = std::string(t[1].substr(1, t[1].size() - 2));
      else if (t.size() == 3 && t[0] == "option" && t[1] == "dhcp-server-identifier")
        if (auto a = Address(t[2]); a && a->is_v4()) server = a->to_string();
    }
    if (server && (!iface || *iface == interfaceName)) found = server;
  }
  return found;
}

std::optional<std::string> ParseDhcpMessageServer(std::string_view bytes) {
  constexpr std::size_t OptionsAt = 240;  // the fixed BOOTP part and the magic cookie
  if (bytes.size() < OptionsAt) return std::nullopt;
  const unsigned char cookie[4] = {99, 130, 83, 99};
  if (std::memcmp(bytes.data() + 236, cookie, 4) != 0) return std::nullopt;
  std::size_t i = OptionsAt;
  while (i < bytes.size()) {
    const auto code = static_cast<unsigned char>(bytes[i]);
    // Code 0 is padding and has no length byte, so it advances by one.
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == 255 || i + 1 >= bytes.size()) break;
    const std::size_t length = static_cast<unsigned char>(bytes[i + 1]);
    // The length comes from the file, so it is checked before the value is read.
    if (i + 2 + length > bytes.size()) break;
    if (code == 54 && length == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), bytes.data() + i + 2, 4);
      return asio::ip::address_v4(b).to_string();
    }
    // Steps over code, length and value: an option of length 1 at 240 puts the next at 243.
    i += 2 + length;
  }
  return std::nullopt;
}

std::vector<Parsing::NeighbourEntry> ParseArp(std::string_view text) {
  std::vector<Parsing::NeighbourEntry> out;
  for (std::string_view line : SplitLinesKeepCr(text)) {
    auto t = SplitBlanks(line);
    if (t.size() < 6) continue;
    auto address = Address(t[0]);
    if (!address || !address->is_v4()) continue;  // the header line
    // The column reads like "0x2"; without the prefix it is refused.
    auto flags = t[2].rfind("0x", 0) == 0 ? Hex32(t[2].substr(2)) : std::nullopt;
    constexpr std::uint32_t AtfComplete = 0x02;
    if (!flags || !(*flags & AtfComplete)) continue;
    auto mac = Parsing::NeighbourParsers::NormalizeMac(t[3]);
    if (!mac) continue;
    out.push_back({*address, std::string(t[5]), mac});
  }
  return out;
}

std::optional<std::string> ParseOsReleasePrettyName(std::string_view text) {
  std::optional<std::string> raw;
  for (std::string_view line : SplitLinesKeepCr(text)) {
    line = TrimAscii(line);
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string_view v = line.substr(12);
    std::string value;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
      const char quote = v.front();
      for (std::size_t i = 1; i < v.size() && v[i] != quote; ++i) {
        // Inside double quotes a backslash escapes only these four characters and otherwise stays;
        // inside single quotes it is always literal. Stepping past it here also keeps an escaped
        // quote from ending the loop.
        if (quote == '"' && v[i] == '\\' && i + 1 < v.size() &&
            (v[i + 1] == '"' || v[i + 1] == '\\' || v[i + 1] == '$' || v[i + 1] == '`'))
          ++i;
        value.push_back(v[i]);
      }
    } else {
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
    }
    raw = std::move(value);  // a later assignment wins, as in the shell
  }
  if (!raw) return std::nullopt;
  // The description reaches the user agent and the report: valid UTF-8, no control
  // characters, and a sane length.
  std::string clean;
  for (char32_t cp : Util::DecodeUtf8(Util::ToValidUtf8(*raw))) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xFFFD) continue;
    Util::AppendUtf8(clean, cp);
    // Counted in bytes but checked after a whole code point, so no character is split and the text
    // can reach 203 bytes.
    if (clean.size() >= 200) break;
  }
  // Trimmed after the filter, because dropping control characters can expose blanks at the ends.
  std::string_view trimmed = Util::TrimUnicode(clean);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace Halvorn::Client::Platform::LinuxText
