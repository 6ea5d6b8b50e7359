/*
 * Reads four neighbour table formats into one list of NeighbourEntry values and picks a gateway's
 * MAC from such a list. Each parser skips rows whose address does not parse, but keeps rows whose
 * MAC is unusable, with Mac absent. The Windows formats name the interface in a header line, so
 * their parsers carry it forward to the rows below. FindGatewayMac relies on the canonical form
 * NormalizeMac gives, since it compares MACs as plain strings.
 */
#include "parsing/neighbour_parsers.h"

#include <charconv>
#include <cstdint>

#include "parsing/address_selector.h"
#include "parsing/ip_literal.h"
#include "parsing/patterns.h"
#include "parsing/record_text.h"
#include "util/text.h"

namespace Halvorn::Client::Parsing {

namespace ip = boost::asio::ip;

namespace NeighbourParsers {

namespace {

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

// Splits at each separator, collects the bytes, then prints them anew, so "a4:83:e7:2:3:4" and
// "A4-83-E7-02-03-04" both become "A4:83:E7:02:03:04".
std::optional<std::string> NormalizeMac(std::string_view text) {
  text = Util::TrimAscii(text);
  if (text.empty()) return std::nullopt;
  unsigned char bytes[6];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find_first_of(":-", start);
    const auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The count test must come before the store below, as a seventh part would otherwise write
    // past the array. A doubled or trailing separator yields an empty part and is refused here
    // too.
    if (count == 6 || part.empty() || part.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : part) {
      const auto d = HexDigit(c);
      if (!d) return std::nullopt;
      // "a4" gives 10 * 16 + 4 = 164; a single digit such as "7" stays 7 and is printed as "07".
      value = value * 16 + *d;
    }
    bytes[count++] = static_cast<unsigned char>(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count != 6) return std::nullopt;
  bool allZero = true, allOnes = true;
  for (auto b : bytes) {
    allZero = allZero && b == 0x00;
    allOnes = allOnes && b == 0xff;
  }
  if (allZero || allOnes) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(17);
  for (std::size_t i = 0; i < 6; ++i) {
    if (i) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

// Unlike ParseIpLiteral, this accepts any zone text, even an empty one, because the zone is cut
// off unchecked.
std::optional<ip::address> TryParseIp(std::string_view text) {
  if (const auto percent = text.find('%'); percent != std::string_view::npos) text = text.substr(0, percent);
  return ParseIpLiteral(text);
}

ip::address NormalizeAddress(const ip::address& address) {
  // Rebuilding from the bytes alone drops the scope id, which would otherwise take part in address
  // comparison.
  if (address.is_v6() && address.to_v6().scope_id() != 0)
    return ip::address(ip::address_v6(address.to_v6().to_bytes()));
  return address;
}

std::vector<NeighbourEntry> ParseMacArp(std::string_view output) {
  std::vector<NeighbourEntry> entries;
  for (const auto& m : Patterns::MatchAll(Patterns::MacArpRegex, output)) {
    // The pattern admits any run of hex digits, dots and colons, so the text still has to prove
    // itself an address. It cannot contain "%", so no zone needs cutting.
    const auto address = ParseIpLiteral(m.GroupOrEmpty("ip"));
    if (!address) continue;
    entries.push_back(NeighbourEntry{*address, std::string(m.GroupOrEmpty("if")), NormalizeMac(m.GroupOrEmpty("mac"))});
  }
  return entries;
}

std::vector<NeighbourEntry> ParseNdp(std::string_view output) {
  std::vector<NeighbourEntry> entries;
  for (const auto line : Util::SplitLinesKeepCr(output)) {
    const auto tokens = Util::SplitBlanks(line);
    if (tokens.size() < 3) continue;
    const auto address = TryParseIp(tokens[0]);
    if (!address) continue;  // also the header line
    // The columns are address, MAC, interface, hence token 2 before token 1.
    entries.push_back(NeighbourEntry{*address, std::string(tokens[2]), NormalizeMac(tokens[1])});
  }
  return entries;
}

std::vector<NeighbourEntry> ParseWindowsArp(std::string_view output) {
  std::vector<NeighbourEntry> entries;
  // Rows before the first header get no interface.
  std::optional<std::string> current;
  for (const auto line : Util::SplitLinesKeepCr(output)) {
    if (const auto header = Patterns::Match(Patterns::WindowsArpHeaderRegex, line)) {
      // The index in hex, written in decimal; one too large for an
      // interface index leaves the interface unknown.
      const auto hex = header->GroupOrEmpty(1);
      std::uint32_t index = 0;
      const auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), index, 16);
      // Header "0xb" is captured as "b" and stored as "11". An unreadable index resets the value,
      // so rows below do not inherit the previous header's interface.
      current =
          (ec == std::errc{} && ptr == hex.data() + hex.size()) ? std::optional(std::to_string(index)) : std::nullopt;
      continue;
    }
    const auto tokens = Util::SplitBlanks(line);
    // Requiring a dot in the first token drops column titles and other text rows before any
    // address parsing.
    if (tokens.size() < 2 || tokens[0].find('.') == std::string_view::npos) continue;
    const auto address = TryParseIp(tokens[0]);
    if (!address) continue;
    entries.push_back(NeighbourEntry{*address, current, NormalizeMac(tokens[1])});
  }
  return entries;
}

std::vector<NeighbourEntry> ParseNetsh(std::string_view output) {
  std::vector<NeighbourEntry> entries;
  std::optional<std::string> current;
  for (const auto line : Util::SplitLinesKeepCr(output)) {
    if (const auto header = Patterns::Match(Patterns::NetshHeaderRegex, line)) {
      // This index is already decimal and is kept as text, the same form ParseWindowsArp produces.
      current = std::string(header->GroupOrEmpty(1));
      continue;
    }
    const auto tokens = Util::SplitBlanks(line);
    if (tokens.size() < 2) continue;
    const auto address = TryParseIp(tokens[0]);
    if (!address) continue;
    entries.push_back(NeighbourEntry{*address, current, NormalizeMac(tokens[1])});
  }
  return entries;
}

std::optional<std::string> FindGatewayMac(const std::vector<NeighbourEntry>& entries, const ip::address& gateway,
                                          const std::optional<std::string>& interfaceName) {
  // Both sides lose their scope id, so a gateway fe80::1 with a scope matches a row stored without
  // one.
  const auto target = NormalizeAddress(gateway);
  // These pointers refer into the caller's vector, which stays unchanged during the call.
  std::vector<const NeighbourEntry*> matching;
  for (const auto& e : entries)
    if (NormalizeAddress(e.Address) == target) matching.push_back(&e);

  // The same link-local address can belong to different routers on different links, so the
  // interface is tried first. If no matching entry names it, the search falls through to the
  // agreement test below.
  if (interfaceName) {
    for (const auto* e : matching)
      if (e->Interface && *e->Interface == *interfaceName) return e->Mac;
  }
  std::optional<std::string> found;
  for (const auto* e : matching) {
    // Entries without a MAC neither answer nor conflict.
    if (!e->Mac) continue;
    if (found && *found != *e->Mac) return std::nullopt;  // conflicting answers
    found = e->Mac;
  }
  return found;
}

}  // namespace NeighbourParsers

}  // namespace Halvorn::Client::Parsing
