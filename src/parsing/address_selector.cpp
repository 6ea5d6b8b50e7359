/*
 * Reduces a list of interface addresses to the ones worth reporting, as CIDR text in input order.
 * Select drops loopback and IPv6 link-local addresses, keeps every other IPv4 address and lets
 * IsBetter choose one IPv6 address per /64 prefix. The survivors carry their input position, which
 * restores the order after the grouping, and ToCidr writes them out. Select keeps pointers into
 * the caller's vector, which therefore has to stay unchanged during the call.
 */
#include "parsing/address_selector.h"

#include <algorithm>
#include <array>
#include <map>

#include "parsing/record_text.h"

namespace Halvorn::Client::Parsing {

namespace ip = boost::asio::ip;

std::string AddressText(const ip::address& address) {
  if (address.is_v6() && address.to_v6().scope_id() != 0) {
    const auto v6 = address.to_v6();
    // Written by hand: the library would look the interface name up.
    const ip::address_v6 plain(v6.to_bytes());
    // The scope stays a number, as in "fe80::1%4".
    return plain.to_string() + "%" + std::to_string(v6.scope_id());
  }
  return address.to_string();
}

std::string AddressCandidate::ToString() const {
  return RecordText("AddressCandidate")
      .AddRaw("Address", AddressText(Address))
      .Add("PrefixLength", PrefixLength)
      .Add("SuffixOrigin", SuffixOrigin)
      .Add("ValidLifetimeSeconds", ValidLifetimeSeconds)
      .Str();
}

std::ostream& operator<<(std::ostream& os, const AddressCandidate& value) { return os << value.ToString(); }

namespace AddressSelector {

namespace {

bool IsLoopback(const ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  const auto bytes = address.to_v6().to_bytes();
  static constexpr ip::address_v6::bytes_type kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr ip::address_v6::bytes_type kMappedLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  // Compared without the scope id: "::1%lo0" is still loopback.
  return bytes == kLoopback || bytes == kMappedLoopback;
}

bool IsIpv6LinkLocal(const ip::address& address) {
  if (!address.is_v6()) return false;
  const auto bytes = address.to_v6().to_bytes();
  // The mask keeps the top two bits of the second byte, which makes this fe80::/10: febf:: still
  // matches (0xbf & 0xc0 is 0x80), fec0:: does not.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool UsablePrefix(const AddressCandidate& c) { return c.PrefixLength >= 1 && c.PrefixLength <= 64; }

bool IsRandom(const AddressCandidate& c) { return c.SuffixOrigin && *c.SuffixOrigin == "Random"; }

}  // namespace

// Compares by usable prefix length first, then by a suffix that is not random, then by the longer
// valid lifetime. A full tie returns false, so the address seen first stays.
bool IsBetter(const AddressCandidate& candidate, const AddressCandidate& current) {
  const bool a = UsablePrefix(candidate);
  const bool b = UsablePrefix(current);
  if (a != b) return a;
  const bool ra = IsRandom(candidate);
  const bool rb = IsRandom(current);
  // Exactly one of the two is random here, so the candidate wins if that one is the current
  // address.
  if (ra != rb) return rb;
  // Without both lifetimes there is nothing to compare, and the current choice stays.
  if (!candidate.ValidLifetimeSeconds || !current.ValidLifetimeSeconds) return false;
  return *candidate.ValidLifetimeSeconds > *current.ValidLifetimeSeconds;
}

std::string ToCidr(const AddressCandidate& candidate) {
  const auto& address = candidate.Address;
  std::string text;
  int full = 32;
  if (address.is_v6()) {
    // Rebuilding from the bytes drops the scope id, which would otherwise put a "%" part before
    // the slash.
    text = ip::address_v6(address.to_v6().to_bytes()).to_string();
    full = 128;
  } else {
    text = address.to_string();
  }
  // A length of 0 or less counts as unknown and is written as a single host: /32 or /128.
  const int prefix = candidate.PrefixLength > 0 ? candidate.PrefixLength : full;
  return text + "/" + std::to_string(prefix);
}

std::vector<std::string> Select(const std::vector<AddressCandidate>& candidates) {
  struct Kept {
    std::size_t position;
    const AddressCandidate* candidate;
  };
  std::vector<Kept> v4;
  // The choice per /64 prefix, keyed by its first 8 bytes.
  std::map<std::array<unsigned char, 8>, Kept> v6;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (IsLoopback(c.Address) || IsIpv6LinkLocal(c.Address)) continue;
    if (c.Address.is_v4()) {
      v4.push_back({i, &c});
      continue;
    }
    const auto bytes = c.Address.to_v6().to_bytes();
    std::array<unsigned char, 8> prefix{};
    std::copy_n(bytes.begin(), 8, prefix.begin());
    auto [it, inserted] = v6.try_emplace(prefix, Kept{i, &c});
    // The winner brings its own position along: if the address at 3 beats the one at 1, the prefix
    // is listed at place 3.
    if (!inserted && IsBetter(c, *it->second.candidate)) it->second = Kept{i, &c};
  }
  std::vector<Kept> all = v4;
  for (const auto& [prefix, kept] : v6) all.push_back(kept);
  // The map yields prefixes in byte order and after all IPv4 entries; positions are unique, so
  // this sort gives one definite order.
  std::sort(all.begin(), all.end(), [](const Kept& x, const Kept& y) { return x.position < y.position; });
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& k : all) out.push_back(ToCidr(*k.candidate));
  return out;
}

}  // namespace AddressSelector

}  // namespace Halvorn::Client::Parsing
